// Minimiser: exact minimisers of quadratics, Rosenbrock's valley, a probit regression
// against its Newton's-method optimum, the convergence tests, the limits on iterations
// and evaluations, cancellation from the progress callback, objectives that are NaN or
// infinite in places or fail, invalid arguments; central-difference gradients against
// closed-form derivatives.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "optimizer.h"
#include "probit_reference.h"

namespace {

using velmor::engine::Objective;
using velmor::engine::OptimizerOptions;
using velmor::engine::OptimizerResult;
using velmor::engine::Status;
namespace engine = velmor::engine;

// The maximum norm, which the first test compares bit for bit with the minimiser's reported
// gradient_norm. An empty vector gives 0. fmax returns its other argument when one is NaN, so a
// NaN entry is skipped rather than passed on.
double largest_magnitude(const std::vector<double>& v) {
  double largest = 0.0;
  for (double x : v) largest = std::fmax(largest, std::fabs(x));
  return largest;
}

// f = 0.5 (x - m)' A (x - m) + c.
Objective quadratic(std::vector<double> a, std::vector<double> minimiser, double c) {
  // The matrix is row-major and must be symmetric: the gradient is taken as A (x - m), which is
  // the derivative of the form only then. The captures are copies, so the objective outlives the
  // braced lists it was built from. For a = {4}, m = {2.5}, c = -1 at x = -10, row = 4 * -12.5 =
  // -50 and the value is -1 + 0.5 * -12.5 * -50 = 311.5.
  return [a, minimiser, c](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    const size_t n = x.size();
    value = c;
    for (size_t i = 0; i < n; ++i) {
      double row = 0.0;
      for (size_t j = 0; j < n; ++j) row += a[i * n + j] * (x[j] - minimiser[j]);
      gradient[i] = row;
      value += 0.5 * (x[i] - minimiser[i]) * row;
    }
    return Status{};
  };
}

// Each term couples neighbouring coordinates. At (-1.2, 1), r = 1 - 1.44 = -0.44, so the value is
// 19.36 + 4.84 = 24.2 and the gradient is (-215.6, -88). With fewer than two coordinates the loop
// does not run and the value is 0.
Status rosenbrock(const std::vector<double>& x, double& value, std::vector<double>& gradient) {
  // sum_i 100 (x_(i+1) - x_i^2)^2 + (1 - x_i)^2, minimum 0 at (1, ..., 1).
  value = 0.0;
  // The terms add into the gradient, and an inner coordinate receives parts from two of them, so
  // whatever the vector held from an earlier evaluation has to be cleared first.
  for (double& g : gradient) g = 0.0;
  for (size_t i = 0; i + 1 < x.size(); ++i) {
    const double r = x[i + 1] - x[i] * x[i];
    value += 100.0 * r * r + (1.0 - x[i]) * (1.0 - x[i]);
    gradient[i] += -400.0 * x[i] * r - 2.0 * (1.0 - x[i]);
    gradient[i + 1] += 200.0 * r;
  }
  return Status{};
}

struct MinimumRow {
  const char* name;
  Objective objective;
  std::vector<double> start;
  std::vector<double> minimiser;
  double minimum;
  double tolerance;  // on each coordinate of the minimiser
};

// The tolerances follow from the gradient bound of 1e-10 divided by the smallest curvature. The
// diagonal case has curvature 1e-2, which gives 1e-8 against the 2e-8 allowed; the correlated case
// has smallest eigenvalue 2.0 - 1.9 = 0.1, which gives 1e-9.
TEST(Optimizer, FindsKnownMinimisers) {
  OptimizerOptions options;
  options.gradient_tolerance = 1e-10;
  // Zero takes the relative gradient test out of play, so an end on the gradient has to mean the
  // absolute 1e-10 that is checked again below.
  options.relative_gradient_tolerance = 0.0;
  const MinimumRow rows[] = {
      {"1-d quadratic", quadratic({4.0}, {2.5}, -1.0), {-10.0}, {2.5}, -1.0, 1e-12},
      {"diagonal, condition 1e4", quadratic({1e-2, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1e2}, {1.0, -2.0, 3.0}, 0.0),
       {0.0, 0.0, 0.0}, {1.0, -2.0, 3.0}, 0.0, 2e-8},
      {"correlated 2-d", quadratic({2.0, 1.9, 1.9, 2.0}, {-1.0, 4.0}, 5.0), {3.0, 3.0}, {-1.0, 4.0}, 5.0, 1e-9},
      {"dense 4-d",
       quadratic({4.0, 1.0, 0.5, 0.0, 1.0, 3.0, 0.2, 0.1, 0.5, 0.2, 2.0, 0.3, 0.0, 0.1, 0.3, 1.0},
                 {0.1, -0.2, 0.3, -0.4}, 0.0),
       {5.0, 5.0, -5.0, 5.0}, {0.1, -0.2, 0.3, -0.4}, 0.0, 1e-9},
      {"start at the minimiser", quadratic({1.0}, {3.0}, 0.0), {3.0}, {3.0}, 0.0, 0.0},
      {"Rosenbrock from (-1.2, 1)", rosenbrock, {-1.2, 1.0}, {1.0, 1.0}, 0.0, 1e-7},
      {"Rosenbrock 4-d from (-1, 2, -1, 2)", rosenbrock, {-1.0, 2.0, -1.0, 2.0}, {1.0, 1.0, 1.0, 1.0}, 0.0, 1e-7},
  };
  for (const MinimumRow& row : rows) {
    const OptimizerResult result = engine::minimize_bfgs(row.objective, row.start, options);
    EXPECT_TRUE(result.converged) << row.name << ": " << result.message;
    EXPECT_EQ(result.end_code, engine::kEndGradient) << row.name << ": " << result.message;
    // The loop below indexes the estimates by the row's length, so a wrong size must end the test
    // here.
    ASSERT_EQ(result.estimates.size(), row.minimiser.size()) << row.name;
    for (size_t i = 0; i < row.minimiser.size(); ++i) {
      // The row that starts at its minimiser has tolerance 0, which demands the start back
      // unchanged; its gradient there is exactly zero.
      EXPECT_NEAR(result.estimates[i], row.minimiser[i], row.tolerance) << row.name << ", parameter " << i;
    }
    EXPECT_NEAR(result.value, row.minimum, 1e-12) << row.name;
    // The reported gradient and its norm are those of the estimates.
    double value = 0.0;
    std::vector<double> gradient(row.start.size());
    row.objective(result.estimates, value, gradient);
    // Exact equality is intended: the objectives are deterministic, so evaluating again at the
    // estimates gives the same bits unless the reported value or gradient belongs to another trial
    // point.
    EXPECT_EQ(result.value, value) << row.name;
    EXPECT_EQ(result.gradient, gradient) << row.name;
    EXPECT_EQ(result.gradient_norm, largest_magnitude(gradient)) << row.name;
    EXPECT_LE(result.gradient_norm, 1e-10) << row.name;
    EXPECT_GE(result.seconds, 0.0) << row.name;
  }
}

TEST(Optimizer, ProbitRegressionReachesTheNewtonOptimum) {
  const probit_reference::Data data = probit_reference::simulate(500, 2024);
  const std::vector<double> optimum = probit_reference::newton_optimum(data);
  int calls = 0;
  const Objective objective = [&](const std::vector<double>& beta, double& value, std::vector<double>& gradient) {
    // Counted by reference, so the number can be compared with result.evaluations after each run.
    ++calls;
    value = probit_reference::nll(data, beta);
    gradient = probit_reference::gradient(data, beta);
    return Status{};
  };
  // The value rounds at about 1e-13 near the optimum (nll 219.26), so a gradient much below
  // 1e-7 cannot be resolved by a line search; an estimate is within |gradient| / 70 of the
  // optimum (the smallest eigenvalue of the Hessian is about 70).
  struct Row {
    const char* name;
    OptimizerOptions options;
    int end_code;
    double tolerance;
  };
  OptimizerOptions absolute;
  // With the eigenvalue of about 70, a gradient of 1e-6 leaves an error of about 1.4e-8, inside
  // the row's 2e-8.
  absolute.gradient_tolerance = 1e-6;
  absolute.relative_gradient_tolerance = 0.0;
  absolute.value_tolerance = 0.0;
  OptimizerOptions relative;
  relative.gradient_tolerance = 0.0;
  // 5e-9 of 219.26 is a gradient of about 1.1e-6, so this row stops at nearly the same place as
  // the absolute one and shares its tolerance of 2e-8.
  relative.relative_gradient_tolerance = 5e-9;  // of the nll
  relative.value_tolerance = 0.0;
  // value_tolerance keeps its default here, while both gradient tolerances become 0, so the run is
  // expected to end on the change of the value.
  OptimizerOptions value_only;
  value_only.gradient_tolerance = 0.0;
  value_only.relative_gradient_tolerance = 0.0;
  const Row rows[] = {{"absolute gradient tolerance", absolute, engine::kEndGradient, 2e-8},
                      {"relative gradient tolerance", relative, engine::kEndGradient, 2e-8},
                      {"value tolerance only", value_only, engine::kEndValueChange, 1e-8}};
  for (const Row& row : rows) {
    // The rows share one objective and therefore one counter, while result.evaluations covers a
    // single run.
    calls = 0;
    const OptimizerResult result = engine::minimize_bfgs(objective, {0.0, 0.0, 0.0}, row.options);
    EXPECT_TRUE(result.converged) << row.name << ": " << result.message;
    EXPECT_EQ(result.end_code, row.end_code) << row.name << ": " << result.message;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(result.estimates[j], optimum[j], row.tolerance) << row.name << ", " << j;
    EXPECT_NEAR(result.value, probit_reference::nll(data, optimum), 1e-10) << row.name;
    EXPECT_EQ(result.evaluations, calls) << row.name;
    EXPECT_GT(result.iterations, 0) << row.name;
  }
  // The same optimum from a value-only objective with central-difference gradients.
  const Objective differenced = engine::with_central_differences(
      [&](const std::vector<double>& beta, double& value) {
        value = probit_reference::nll(data, beta);
        return Status{};
      });
  // Both the gradient and the optimum now carry differencing error, so the estimates are held to
  // 1e-6 instead of 2e-8. The count of evaluations is not compared, because one gradient takes
  // several calls of the value function.
  OptimizerOptions options;
  options.gradient_tolerance = 1e-6;
  const OptimizerResult result = engine::minimize_bfgs(differenced, {0.0, 0.0, 0.0}, options);
  EXPECT_TRUE(result.converged) << result.message;
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(result.estimates[j], optimum[j], 1e-6) << "differenced, " << j;
}

// The second derivative vanishes at the minimum, so a value close to 1 says little about x: a
// value within 1e-10 of 1 still allows |x| up to about 3.2e-3. That is why the estimate is held
// only to 1e-2.
TEST(Optimizer, ConvergesOnTheRelativeChangeOfTheValue) {
  // x^4 + 1: the gradient shrinks slowly, the value settles on 1.
  const Objective quartic = [](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    value = x[0] * x[0] * x[0] * x[0] + 1.0;
    gradient[0] = 4.0 * x[0] * x[0] * x[0];
    return Status{};
  };
  OptimizerOptions options;
  // With both gradient tolerances at 0 the slowly shrinking gradient cannot end the run before the
  // value test does.
  options.gradient_tolerance = 0.0;
  options.relative_gradient_tolerance = 0.0;
  options.value_tolerance = 1e-12;
  const OptimizerResult result = engine::minimize_bfgs(quartic, {2.0}, options);
  EXPECT_TRUE(result.converged) << result.message;
  EXPECT_EQ(result.end_code, engine::kEndValueChange) << result.message;
  EXPECT_LT(std::fabs(result.estimates[0]), 1e-2);
  EXPECT_NEAR(result.value, 1.0, 1e-10);
}

TEST(Optimizer, StopsAtTheLimitsAndOnCancellation) {
  struct Row {
    const char* name;
    int max_iterations;
    int max_evaluations;
    int cancel_at;  // iteration at which the callback asks to stop; -1 never
    int end_code;
  };
  // The smallest limits are the edge cases. Iteration limit 0 must stop with no iteration taken,
  // and evaluation limit 1 leaves room for the start alone. Both must still return estimates with
  // a matching value.
  const Row rows[] = {
      {"iteration limit 5", 5, 5000, -1, engine::kEndIterationLimit},
      {"iteration limit 0", 0, 5000, -1, engine::kEndIterationLimit},
      {"evaluation limit 12", 500, 12, -1, engine::kEndEvaluationLimit},
      {"evaluation limit 1", 500, 1, -1, engine::kEndEvaluationLimit},
      {"cancel at the start", 500, 5000, 0, engine::kEndCancelled},
      {"cancel after 3 iterations", 500, 5000, 3, engine::kEndCancelled},
  };
  const std::vector<double> start = {-1.2, 1.0};
  double start_value = 0.0;
  std::vector<double> start_gradient(2);
  // The value at the start, 24.2, is the ceiling for every result below, including runs that are
  // stopped before their first step.
  rosenbrock(start, start_value, start_gradient);
  for (const Row& row : rows) {
    OptimizerOptions options;
    options.max_iterations = row.max_iterations;
    options.max_evaluations = row.max_evaluations;
    std::vector<int> iterations_seen;
    std::vector<double> values_seen;
    // Returning true asks the minimiser to stop. Iterations count from 0, so a cancel_at of -1
    // never matches. The lambda holds references to this pass's vectors and row, which live as
    // long as the options that carry it.
    options.progress = [&](int iteration, double value, double gradient_norm) {
      iterations_seen.push_back(iteration);
      values_seen.push_back(value);
      EXPECT_GT(gradient_norm, 0.0) << row.name;
      return iteration == row.cancel_at;
    };
    int calls = 0;
    const Objective counted = [&](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
      ++calls;
      // The status is forwarded unchanged, so counting does not alter what the minimiser sees.
      return rosenbrock(x, value, gradient);
    };
    const OptimizerResult result = engine::minimize_bfgs(counted, start, options);
    EXPECT_FALSE(result.converged) << row.name;
    EXPECT_EQ(result.end_code, row.end_code) << row.name << ": " << result.message;
    EXPECT_FALSE(result.message.empty()) << row.name;
    EXPECT_EQ(result.evaluations, calls) << row.name;
    // Checked for every row: the limit bounds evaluations made inside a line search too, not just
    // those at accepted points.
    EXPECT_LE(result.evaluations, row.max_evaluations) << row.name;
    if (row.end_code == engine::kEndIterationLimit) {
      EXPECT_EQ(result.iterations, row.max_iterations) << row.name;
    }
    if (row.end_code == engine::kEndEvaluationLimit) {
      EXPECT_EQ(result.evaluations, row.max_evaluations) << row.name;
    }
    if (row.end_code == engine::kEndCancelled) {
      EXPECT_EQ(result.iterations, row.cancel_at) << row.name;
      // back() on an empty vector is undefined, so the test must stop here if no progress was
      // reported.
      ASSERT_FALSE(iterations_seen.empty()) << row.name;
      EXPECT_EQ(iterations_seen.back(), row.cancel_at) << row.name;
    }
    // Progress comes once per iteration, from 0, with values that never rise.
    for (size_t k = 0; k < iterations_seen.size(); ++k) {
      // Equality with the index catches a skipped, repeated or late first report in one check.
      EXPECT_EQ(iterations_seen[k], static_cast<int>(k)) << row.name;
      if (k > 0) {
        EXPECT_LE(values_seen[k], values_seen[k - 1]) << row.name;
      }
    }
    // The estimates are the last accepted point, with its value.
    EXPECT_LE(result.value, start_value) << row.name;
    double value = 0.0;
    std::vector<double> gradient(2);
    // Calls rosenbrock directly rather than the counting wrapper. An exact match shows that a run
    // cut off in the middle of a search returns an estimate and value from the same point.
    rosenbrock(result.estimates, value, gradient);
    EXPECT_EQ(result.value, value) << row.name;
  }
  // A callback that throws cancels the run; nothing escapes.
  OptimizerOptions options;
  options.progress = [](int iteration, double, double) -> bool {
    // Iterations 0 and 1 return false and let the run go on. The throw at 2 must end it like a
    // cancellation at 2, with the exception's text kept in the message.
    if (iteration == 2) throw std::runtime_error("display closed");
    return false;
  };
  const OptimizerResult result = engine::minimize_bfgs(rosenbrock, start, options);
  EXPECT_EQ(result.end_code, engine::kEndCancelled);
  EXPECT_EQ(result.iterations, 2);
  EXPECT_NE(result.message.find("display closed"), std::string::npos) << result.message;
}

// exp(x) - 2 x has its minimum at log 2; beyond the wall at x = 1 the objective is not finite.
Objective walled(double beyond_wall, bool gradient_only) {
  // The minimum at log 2, about 0.693, lies inside the wall, so a run can always step back to
  // finite ground.
  return [=](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    value = std::exp(x[0]) - 2.0 * x[0];
    gradient[0] = std::exp(x[0]) - 2.0;
    if (x[0] > 1.0) {
      gradient[0] = beyond_wall;
      // With gradient_only the value beyond the wall stays finite and can look attractive: at x =
      // 1.2 it is about 0.92, against about 12 at the start of -6. A search that tested only the
      // value would accept such a point and carry a NaN gradient onwards.
      if (!gradient_only) value = beyond_wall;
    }
    return Status{};
  };
}

TEST(Optimizer, StepsBackFromPointsThatAreNotFinite) {
  struct Row {
    const char* name;
    Objective objective;
    std::vector<double> start;
  };
  // From -6 the curvature is exp(-6): the first quasi-Newton step lands far beyond the wall.
  const Row rows[] = {
      {"NaN beyond the wall", walled(NAN, false), {-6.0}},
      {"infinite beyond the wall", walled(INFINITY, false), {-6.0}},
      {"NaN gradient beyond the wall", walled(NAN, true), {-6.0}},
  };
  OptimizerOptions options;
  // The second derivative at log 2 is 2, so a gradient of 1e-10 places the estimate within 5e-11
  // of the minimum, well inside the 1e-9 checked below.
  options.gradient_tolerance = 1e-10;
  for (const Row& row : rows) {
    const OptimizerResult result = engine::minimize_bfgs(row.objective, row.start, options);
    EXPECT_TRUE(result.converged) << row.name << ": " << result.message;
    EXPECT_NEAR(result.estimates[0], std::log(2.0), 1e-9) << row.name;
  }
}

TEST(Optimizer, EndsWithACodeOnObjectivesItCannotUse) {
  struct Row {
    const char* name;
    Objective objective;
    std::vector<double> start;
    OptimizerOptions options;
    int end_code;
    // Text the message must contain, so that the end is explained as well as coded.
    const char* message_part;
  };
  const Objective finite_only_at_start = [](const std::vector<double>& x, double& value,
                                            std::vector<double>& gradient) {
    // The comparison is exact, so every trial point other than the start is NaN however short the
    // step. The constant gradient of 1 keeps the run from converging at the start.
    value = x[0] == 1.0 ? 1.0 : NAN;
    gradient[0] = 1.0;
    return Status{};
  };
  const Objective nan_start = [](const std::vector<double>&, double& value, std::vector<double>& gradient) {
    value = NAN;
    // A zero gradient would pass a gradient test, so this case fails if convergence is tested
    // before the value is checked for NaN.
    gradient[0] = 0.0;
    return Status{};
  };
  const Objective infinite_gradient_at_start = [](const std::vector<double>&, double& value,
                                                  std::vector<double>& gradient) {
    value = 0.0;
    // The value is finite here, so the start has to be rejected on its gradient alone.
    gradient[0] = -INFINITY;
    return Status{};
  };
  const Objective failing_later = [](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    value = x[0] * x[0];
    gradient[0] = 2.0 * x[0];
    // The value and gradient are filled in before the failure, so the status alone must stop the
    // run. Starting from 3 the first evaluation succeeds and a later one fails; starting from 1
    // the very first one fails.
    if (x[0] != 3.0) return Status{42, "cluster 7 could not be evaluated"};
    return Status{};
  };
  const Objective throwing = [](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    value = x[0] * x[0];
    gradient[0] = 2.0 * x[0];
    // The counterpart of the returned status: the exception must come back as an objective fault
    // carrying its text, not escape from minimize_bfgs.
    if (x[0] != 3.0) throw std::runtime_error("boom");
    return Status{};
  };
  const Objective short_gradient = [](const std::vector<double>&, double& value, std::vector<double>& gradient) {
    value = 0.0;
    // Replaces the vector it was handed by one of length 1. The row starts from two parameters, so
    // the length no longer matches and has to be noticed before the gradient is indexed.
    gradient.assign(1, 1.0);
    return Status{};
  };
  // Linear: no minimum; the bracketing doubles the step until its trials run out, and the
  // next first trial step of 1 is lost to rounding at a point near 2^60.
  const Objective unbounded = [](const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    // Doubles at 2^60 are 256 apart, so adding a step of 1 gives back the same point and the value
    // cannot fall. The run therefore ends in the line search.
    value = -x[0];
    gradient[0] = -1.0;
    return Status{};
  };
  OptimizerOptions defaults;
  OptimizerOptions negative_iterations;
  negative_iterations.max_iterations = -1;
  OptimizerOptions nan_tolerance;
  // Every ordered comparison with NaN is false, so a check for a negative tolerance alone would
  // let it through.
  nan_tolerance.value_tolerance = NAN;
  OptimizerOptions few_evaluations;  // and no tests relative to the huge values
  few_evaluations.max_evaluations = 200;
  few_evaluations.relative_gradient_tolerance = 0.0;
  few_evaluations.value_tolerance = 0.0;
  const Row rows[] = {
      {"finite only at the start", finite_only_at_start, {1.0}, defaults, engine::kEndNonFinite, "NaN"},
      {"NaN at the start", nan_start, {0.0}, defaults, engine::kEndStartNotFinite, "start"},
      {"infinite gradient at the start", infinite_gradient_at_start, {0.0}, defaults, engine::kEndStartNotFinite,
       "start"},
      {"objective fault", failing_later, {3.0}, defaults, engine::kEndObjectiveFault, "cluster 7"},
      {"objective throws", throwing, {3.0}, defaults, engine::kEndObjectiveFault, "boom"},
      {"gradient of the wrong length", short_gradient, {0.0, 0.0}, defaults, engine::kEndObjectiveFault, "gradient"},
      {"fault at the start", failing_later, {1.0}, defaults, engine::kEndObjectiveFault, "cluster 7"},
      {"NaN start point", quadratic({1.0}, {0.0}, 0.0), {NAN}, defaults, engine::kEndInvalidArgument, "start"},
      {"negative iteration limit", quadratic({1.0}, {0.0}, 0.0), {1.0}, negative_iterations,
       engine::kEndInvalidArgument, "max_iterations"},
      {"NaN tolerance", quadratic({1.0}, {0.0}, 0.0), {1.0}, nan_tolerance, engine::kEndInvalidArgument, "tolerance"},
      {"unbounded below", unbounded, {0.0}, few_evaluations, engine::kEndLineSearch, "lowers"},
  };
  for (const Row& row : rows) {
    const OptimizerResult result = engine::minimize_bfgs(row.objective, row.start, row.options);
    EXPECT_FALSE(result.converged) << row.name;
    EXPECT_EQ(result.end_code, row.end_code) << row.name << ": " << result.message;
    EXPECT_NE(result.message.find(row.message_part), std::string::npos) << row.name << ": " << result.message;
    // Holds for each kind of end, invalid arguments included, and guards the indexing below.
    ASSERT_EQ(result.estimates.size(), row.start.size()) << row.name;
    for (size_t i = 0; i < row.start.size(); ++i) {
      // The unbounded case does move away from 0 before its search fails. In the other rows no
      // step is ever accepted, so the estimates must still be the start.
      if (row.end_code != engine::kEndLineSearch) {
        // NaN does not equal itself, so the row with a NaN start has to be excused from the
        // comparison.
        EXPECT_TRUE(std::isnan(row.start[i]) || result.estimates[i] == row.start[i])
            << row.name << ": the estimates are not the start";
      }
    }
  }
}

// The largest magnitude of an empty gradient is 0, which counts as converged on the gradient. One
// evaluation is still needed to report the value.
TEST(Optimizer, NoParametersIsConvergedAtOnce) {
  int calls = 0;
  const Objective constant = [&](const std::vector<double>&, double& value, std::vector<double>&) {
    ++calls;
    value = 3.5;
    return Status{};
  };
  const OptimizerResult result = engine::minimize_bfgs(constant, {}, OptimizerOptions{});
  EXPECT_TRUE(result.converged) << result.message;
  EXPECT_EQ(result.end_code, engine::kEndGradient);
  EXPECT_EQ(result.value, 3.5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.iterations, 0);
}

TEST(Optimizer, CentralDifferencesMatchClosedFormDerivatives) {
  struct Row {
    const char* name;
    std::function<double(const std::vector<double>&)> f;
    std::vector<double> x;
    std::vector<double> derivative;
    double relative_tolerance;
    // Rows that list five values take this default; the ripple row is the one that sets its own.
    double step_scale = engine::kDefaultDifferenceScale;
  };
  const Row rows[] = {
      {"sin(x) exp(y)", [](const std::vector<double>& v) { return std::sin(v[0]) * std::exp(v[1]); }, {0.7, -0.3},
       {std::cos(0.7) * std::exp(-0.3), std::sin(0.7) * std::exp(-0.3)}, 1e-9},
      {"log x at 1e6, step scaled to the parameter", [](const std::vector<double>& v) { return std::log(v[0]); },
       {1e6}, {1e-6}, 1e-9},
      {"x^2 at 1e-8", [](const std::vector<double>& v) { return v[0] * v[0] + v[0]; }, {1e-8}, {1.0 + 2e-8}, 1e-10},
      {"quadratic form",
       [](const std::vector<double>& v) { return 3.0 * v[0] * v[0] - v[0] * v[1] + 0.5 * v[1] * v[1]; },
       {2.0, -4.0}, {16.0, -6.0}, 1e-10},
      // A value accurate to 1e-9 only: a step of 1e-3 keeps the error near 1e-9 / 1e-3 + e h^2 / 6.
      {"exp x with a ripple of 1e-9, step scale 1e-3",
       [](const std::vector<double>& v) { return std::exp(v[0]) + 1e-9 * std::sin(1e9 * v[0]); }, {1.0},
       {std::exp(1.0)}, 2e-6, 1e-3},
  };
  // The log row needs a step that grows with the parameter. The value near 13.8 rounds at about
  // 2e-15, so a fixed step of 1e-5 would leave an error around 1e-10, while the row allows 1e-9 *
  // 1e-6 = 1e-15.
  for (const Row& row : rows) {
    // Passed in empty, so the function has to size it to the number of parameters.
    std::vector<double> gradient;
    const Status status = engine::central_difference_gradient(
        [&](const std::vector<double>& x, double& value) {
          value = row.f(x);
          return Status{};
        },
        row.x, gradient, row.step_scale);
    ASSERT_TRUE(status.ok()) << row.name;
    ASSERT_EQ(gradient.size(), row.derivative.size()) << row.name;
    for (size_t i = 0; i < gradient.size(); ++i) {
      // The bound is relative to the derivative. For the ripple row it is 2e-6 * 2.718 = 5.4e-6,
      // against an expected error of about 1e-6 from the ripple plus 4.5e-7 from the step. A
      // derivative of exactly 0 would demand an exact match; no row has one.
      EXPECT_NEAR(gradient[i], row.derivative[i], row.relative_tolerance * std::fabs(row.derivative[i]))
          << row.name << ", parameter " << i;
    }
  }
  // A fault of the function is passed on; a non-finite side gives NaN; a step scale outside
  // (0, 1) is refused.
  std::vector<double> gradient = {7.0};
  const engine::ValueFunction identity = [](const std::vector<double>& x, double& value) {
    value = x[0];
    return Status{};
  };
  // A scale of 0 would give no distance between the two sides and a division by zero. NaN is tried
  // separately because it passes a test written as "too small or too large".
  EXPECT_EQ(engine::central_difference_gradient(identity, {0.0}, gradient, 0.0).code, engine::kInvalidArgument);
  EXPECT_EQ(engine::central_difference_gradient(identity, {0.0}, gradient, NAN).code, engine::kInvalidArgument);
  Status status = engine::central_difference_gradient(
      [](const std::vector<double>&, double&) { return Status{11, "no value"}; }, {0.0}, gradient);
  EXPECT_EQ(status.code, 11);
  // The 7 set beforehand has survived both refused scales and the fault, so a failed call leaves
  // the caller's gradient untouched.
  EXPECT_EQ(gradient, std::vector<double>{7.0});
  status = engine::central_difference_gradient(
      [](const std::vector<double>& x, double& value) {
        // Only the upper side is infinite. Plain arithmetic would give (infinity - 0) / 2h =
        // infinity, but the result must be NaN with an ok status: the slope is unknown, yet the
        // function itself did not fail. The case also needs a step that is not zero at x = 0.
        value = x[0] > 0.0 ? INFINITY : 0.0;
        return Status{};
      },
      {0.0}, gradient);
  EXPECT_TRUE(status.ok());
  EXPECT_TRUE(std::isnan(gradient[0]));
}

}  // namespace
