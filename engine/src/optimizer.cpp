// BFGS minimiser with a strong-Wolfe line search, and central-difference gradients; see
// optimizer.h for the method, the convergence tests and the end codes.
#include "optimizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <utility>

namespace velmor::engine {
namespace {

constexpr double kSufficientDecrease = 1e-4;  // c1 of the Wolfe conditions
constexpr double kCurvature = 0.9;            // c2 of the strong Wolfe conditions
constexpr int kMaxLineSearchTrials = 60;      // objective calls of one line search
constexpr double kStepGrowth = 2.0;           // bracketing: the next trial step is this multiple
constexpr double kInterpolationGuard = 0.1;   // zoom trials stay this fraction of the bracket inside it
constexpr double kCurvatureSkip = 1e-10;      // update only when s'y > this * |s| |y|

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

double largest_magnitude(const std::vector<double>& v) {
  double largest = 0.0;
  // fmax drops a NaN operand, so a NaN entry would not show in the result. Gradients passed here
  // have already been through all_finite in evaluate.
  for (double x : v) largest = std::fmax(largest, std::fabs(x));
  return largest;
}

bool all_finite(const std::vector<double>& v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// The three members belong together: value and gradient are those of the objective at x, so they
// are moved, copied and swapped as one.
struct Point {
  std::vector<double> x;
  double value = 0.0;
  std::vector<double> gradient;
};

// A point of the line search: step, value and slope along the direction.
struct Trial {
  double step = 0.0;
  double value = 0.0;
  double slope = 0.0;
  // False marks a trial whose value or gradient was not finite; value and slope are then
  // placeholders that must not be interpolated.
  bool finite = true;
};

// Minimiser of the cubic through two trials (values and slopes), or NaN when it has none.
double cubic_minimiser(const Trial& a, const Trial& b) {
  // For (step - 1)^2 with trials at 0 (value 1, slope -2) and 3 (value 4, slope 4), d1 is -1, the
  // discriminant 9 and d2 3, which gives 3 - 3 * 8 / 12 = 1, the true minimum.
  const double d1 = a.slope + b.slope - 3.0 * (a.value - b.value) / (a.step - b.step);
  const double discriminant = d1 * d1 - a.slope * b.slope;
  // The negated test also catches a NaN discriminant; line_search then falls back to the midpoint.
  if (!(discriminant >= 0.0)) return std::numeric_limits<double>::quiet_NaN();
  const double d2 = std::copysign(std::sqrt(discriminant), b.step - a.step);
  return b.step - (b.step - a.step) * (b.slope + d2 - d1) / (b.slope - a.slope + 2.0 * d2);
}

enum class Evaluated { usable, unusable, limit, fault };
// accepted promises sufficient decrease but not the curvature condition, because a search that
// runs out of trials or room hands back its best point so far.
enum class Search { accepted, no_decrease, non_finite, limit, fault };

// Wraps the objective for one minimisation. It holds references only, so the objective, options
// and result must outlive it, and it counts calls directly in the result so that all line searches
// share one budget.
class Run {
 public:
  Run(const Objective& objective, const OptimizerOptions& options, OptimizerResult& result)
      : objective_(objective), options_(options), result_(result) {}

  Evaluated evaluate(const std::vector<double>& x, double& value, std::vector<double>& gradient) {
    // The limit is tested before the call and before the count, so evaluations never exceeds
    // max_evaluations.
    if (result_.evaluations >= options_.max_evaluations) return Evaluated::limit;
    ++result_.evaluations;
    Status status;
    // The gradient is sized and zeroed first, so an objective may write its entries by index.
    gradient.assign(x.size(), 0.0);
    try {
      // Exceptions are turned into a fault status here, so a throwing objective ends the run
      // through the same path as one that reports an error.
      status = objective_(x, value, gradient);
    } catch (const std::exception& error) {
      status = fault(kInvalidArgument, std::string("the objective threw: ") + error.what());
    } catch (...) {
      status = fault(kInvalidArgument, "the objective threw");
    }
    // The size must be checked before the gradient is used, because dot indexes its second
    // argument by the length of the first.
    if (status.ok() && gradient.size() != x.size()) {
      status = fault(kInvalidArgument, "the objective returned " + std::to_string(gradient.size()) +
                                           " gradient entries for " + std::to_string(x.size()) + " parameters");
    }
    if (!status.ok()) {
      fault_message_ = "the objective failed (code " + std::to_string(status.code) + "): " + status.message;
      return Evaluated::fault;
    }
    return (std::isfinite(value) && all_finite(gradient)) ? Evaluated::usable : Evaluated::unusable;
  }

  // Strong-Wolfe line search from current along direction (slope0 = gradient . direction < 0).
  Search line_search(const Point& current, const std::vector<double>& direction, double slope0,
                     double initial_step, Point& next) {
    // The search first doubles the step until an interval must hold an acceptable point, then
    // shrinks that interval. next is written only when the result is accepted, so after any other
    // outcome the caller can retry from the same current point.
    const size_t n = current.x.size();
    Point trial_point;
    trial_point.x.resize(n);
    // Moves the trial point; false when the step is lost to rounding (the point is current).
    auto move_to = [&](double step) {
      bool moved = false;
      for (size_t i = 0; i < n; ++i) {
        trial_point.x[i] = current.x[i] + step * direction[i];
        // Comparing coordinates rather than the step detects a move too small to change any
        // parameter; evaluating there would only repeat the current point.
        moved = moved || trial_point.x[i] != current.x[i];
      }
      return moved;
    };
    // With value 10, slope0 -4 and step 1, the trial value must be at most 10 - 0.0004 = 9.9996.
    auto sufficient = [&](const Trial& t) { return t.value <= current.value + kSufficientDecrease * t.step * slope0; };
    // slope0 is negative, so the bound is positive: with slope0 -4, a trial slope between -3.6 and
    // 3.6 passes.
    auto curvature = [&](const Trial& t) { return std::fabs(t.slope) <= -kCurvature * slope0; };

    Trial lo{0.0, current.value, slope0, true};  // best point that satisfies sufficient decrease
    Point lo_point;                              // its point, once lo.step > 0
    Trial hi;
    Trial previous = lo;
    // Both phases draw on this one count, so a long bracketing phase leaves fewer trials for the
    // zoom.
    int trials = 0;
    double step = initial_step;
    bool bracketed = false;

    // Bracketing: grow the step until the interval (previous, step) holds an acceptable point.
    while (!bracketed) {
      if (trials == kMaxLineSearchTrials || !move_to(step)) break;
      ++trials;
      Evaluated e = evaluate(trial_point.x, trial_point.value, trial_point.gradient);
      if (e == Evaluated::limit) return Search::limit;
      if (e == Evaluated::fault) return Search::fault;
      if (e == Evaluated::unusable) {
        // An unusable point closes the bracket from above. Its zero value and slope are never
        // read, because finite is false and the zoom bisects instead.
        hi = Trial{step, 0.0, 0.0, false};
        bracketed = true;
        break;
      }
      const Trial t{step, trial_point.value, dot(trial_point.gradient, direction), true};
      // Either the decrease is too small or the value has stopped falling since the last trial, so
      // a minimum lies between previous and t. On the first trial previous is the start, which the
      // sufficient decrease test already covers.
      if (!sufficient(t) || (trials > 1 && t.value >= previous.value)) {
        hi = t;
        bracketed = true;
        break;
      }
      if (curvature(t)) {
        next = std::move(trial_point);
        return Search::accepted;
      }
      if (t.slope >= 0.0) {
        // The slope has turned upward, so the minimum lies behind t. The ends are now reversed,
        // with hi at the smaller step, which is why the zoom sorts them into left and right.
        hi = previous;
        lo = t;
        lo_point = trial_point;
        bracketed = true;
        break;
      }
      lo = t;
      lo_point = trial_point;
      // previous and lo agree while bracketing goes on, so lo is the lower end when a later trial
      // closes the bracket.
      previous = t;
      step *= kStepGrowth;
    }

    // Zoom: shrink the bracket (lo, hi), lo always the lower of the two ends.
    while (bracketed && trials < kMaxLineSearchTrials) {
      const double left = std::fmin(lo.step, hi.step);
      const double right = std::fmax(lo.step, hi.step);
      const double width = right - left;
      double candidate = 0.5 * (lo.step + hi.step);
      if (hi.finite) {
        const double cubic = cubic_minimiser(lo, hi);
        if (std::isfinite(cubic)) {
          const double guard = kInterpolationGuard * width;
          // Keeping trials off the ends guarantees that the bracket shrinks noticeably. For a
          // bracket from 0 to 1, a cubic minimiser at 0.02 is moved to 0.1.
          candidate = std::fmin(std::fmax(cubic, left + guard), right - guard);
        }
      }
      // The bracket is exhausted in floating point.
      if (!(candidate > left && candidate < right) || !move_to(candidate)) break;
      ++trials;
      Evaluated e = evaluate(trial_point.x, trial_point.value, trial_point.gradient);
      if (e == Evaluated::limit) return Search::limit;
      if (e == Evaluated::fault) return Search::fault;
      if (e == Evaluated::unusable) {
        // Only the far end moves; lo keeps its usable point, and the next candidate is the
        // midpoint of the shorter interval.
        hi = Trial{candidate, 0.0, 0.0, false};
        continue;
      }
      const Trial t{candidate, trial_point.value, dot(trial_point.gradient, direction), true};
      // A trial no better than lo cannot replace it, so it becomes the far end even if it meets
      // sufficient decrease.
      if (!sufficient(t) || t.value >= lo.value) {
        hi = t;
        continue;
      }
      if (curvature(t)) {
        next = std::move(trial_point);
        return Search::accepted;
      }
      // lo is about to become t. If the value rises from t towards hi, the minimum lies on the
      // side of the old lo, so that becomes the far end. This must happen before lo is
      // overwritten.
      if (t.slope * (hi.step - lo.step) >= 0.0) hi = lo;
      lo = t;
      lo_point = trial_point;
    }
    // Out of trials or of room: the best point with sufficient decrease, if there is one.
    if (lo.step > 0.0) {
      next = std::move(lo_point);
      return Search::accepted;
    }
    return (bracketed && !hi.finite) ? Search::non_finite : Search::no_decrease;
  }

  const std::string& fault_message() const { return fault_message_; }

 private:
  const Objective& objective_;
  const OptimizerOptions& options_;
  OptimizerResult& result_;
  std::string fault_message_;
};

// Codes that always arrive with their own message, such as an objective fault, are not listed and
// would give an empty string.
const char* end_message(int code) {
  switch (code) {
    case kEndGradient: return "converged: the gradient norm is within tolerance";
    case kEndValueChange: return "converged: the relative change of the value is within tolerance";
    case kEndIterationLimit: return "stopped at the iteration limit";
    case kEndEvaluationLimit: return "stopped at the limit on objective evaluations";
    case kEndLineSearch: return "no step along the search direction lowers the value";
    case kEndNonFinite: return "the objective is NaN or infinite however short the step";
    case kEndCancelled: return "cancelled by the progress callback";
    case kEndStartNotFinite: return "the value or gradient at the start point is NaN or infinite";
  }
  return "";
}

bool valid_tolerance(double t) { return t >= 0.0; }  // false for NaN

void minimize(const Objective& objective, const std::vector<double>& start, const OptimizerOptions& options,
              OptimizerResult& result) {
  const size_t n = start.size();
  result.estimates = start;
  // Every way out of minimize passes through here, which keeps end_code, converged and message
  // consistent. An empty message selects the standard text for the code.
  auto finish = [&](int code, std::string message = std::string()) {
    result.end_code = code;
    result.converged = (code == kEndGradient || code == kEndValueChange);
    result.message = message.empty() ? end_message(code) : std::move(message);
  };
  if (options.max_iterations < 0 || options.max_evaluations < 1 || !valid_tolerance(options.gradient_tolerance) ||
      !valid_tolerance(options.relative_gradient_tolerance) || !valid_tolerance(options.value_tolerance)) {
    finish(kEndInvalidArgument, "the limits must be max_iterations >= 0, max_evaluations >= 1 and the "
                                "tolerances >= 0");
    return;
  }
  if (!all_finite(start)) {
    finish(kEndInvalidArgument, "the start point has an entry that is NaN or infinite");
    return;
  }

  Run run(objective, options, result);
  Point current;
  current.x = start;
  const Evaluated first = run.evaluate(current.x, current.value, current.gradient);
  if (first == Evaluated::fault) return finish(kEndObjectiveFault, run.fault_message());
  // Stored before the usability test, so a run that ends at a non-finite start still reports the
  // values it found there.
  result.value = current.value;
  result.gradient = current.gradient;
  if (first != Evaluated::usable) return finish(kEndStartNotFinite);

  auto gradient_converged = [&](const Point& p, double norm) {
    // The second test matters for large values: with value 1e6 and relative tolerance 1e-10, a
    // norm of 1e-4 is enough.
    return norm <= options.gradient_tolerance || norm <= options.relative_gradient_tolerance * std::fabs(p.value);
  };
  // A callback that throws cancels the run, with what it threw as the message.
  std::string cancel_message;
  auto report = [&](int iteration, const Point& p, double norm) {
    if (!options.progress) return false;
    try {
      return options.progress(iteration, p.value, norm);
    } catch (const std::exception& error) {
      cancel_message = std::string("cancelled: the progress callback threw: ") + error.what();
    } catch (...) {
      cancel_message = "cancelled: the progress callback threw";
    }
    return true;
  };
  double norm = largest_magnitude(current.gradient);
  result.gradient_norm = norm;
  if (gradient_converged(current, norm)) {
    // The callback's answer is ignored here because convergence takes precedence over
    // cancellation, as it does in the main loop.
    report(0, current, norm);
    return finish(kEndGradient);
  }
  if (report(0, current, norm)) return finish(kEndCancelled, cancel_message);

  // Inverse Hessian approximation, row-major; fresh = the (scaled) identity, not yet updated.
  std::vector<double> inverse(n * n, 0.0);
  double identity_scale = 1.0;
  bool scaled = false;  // identity_scale comes from a measured curvature
  bool fresh = true;
  // Discards the learned curvature but keeps identity_scale, so a restart still uses the last
  // measured scale.
  auto reset = [&]() {
    std::fill(inverse.begin(), inverse.end(), 0.0);
    for (size_t i = 0; i < n; ++i) inverse[i * n + i] = identity_scale;
    fresh = true;
  };
  reset();

  std::vector<double> direction(n), s(n), y(n), v(n);
  Point next;
  while (true) {
    if (result.iterations >= options.max_iterations) return finish(kEndIterationLimit);
    for (size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (size_t j = 0; j < n; ++j) sum += inverse[i * n + j] * current.gradient[j];
      direction[i] = -sum;
    }
    double slope = dot(current.gradient, direction);
    // Written as a negation so that a NaN slope also counts as not downhill. A fresh matrix has
    // nothing left to reset, and ending then keeps this retry from looping forever.
    if (!(slope < 0.0)) {
      if (fresh) return finish(kEndLineSearch);
      reset();
      continue;
    }
    // Unscaled steepest descent moves no parameter by more than 1 on its first trial.
    const double initial_step = (fresh && !scaled) ? std::fmin(1.0, 1.0 / largest_magnitude(direction)) : 1.0;
    const Search outcome = run.line_search(current, direction, slope, initial_step, next);
    if (outcome == Search::limit) return finish(kEndEvaluationLimit);
    if (outcome == Search::fault) return finish(kEndObjectiveFault, run.fault_message());
    if (outcome != Search::accepted) {
      // Near the optimum the value stops resolving decreases; if the step tried promised
      // no more than the value tolerance, the optimum is reached to that precision.
      if (outcome == Search::no_decrease &&
          -slope * initial_step <= options.value_tolerance * std::fabs(current.value)) {
        return finish(kEndValueChange, "converged: a step along the search direction would change the value by "
                                       "less than the value tolerance");
      }
      // The accumulated matrix may be what spoiled the direction, so the same point is tried once
      // more with the scaled identity. This retry does not count as an iteration.
      if (!fresh) {
        reset();
        continue;
      }
      return finish(outcome == Search::non_finite ? kEndNonFinite : kEndLineSearch);
    }

    ++result.iterations;
    for (size_t i = 0; i < n; ++i) {
      // s and y must be taken before current and next are swapped below.
      s[i] = next.x[i] - current.x[i];
      y[i] = next.gradient[i] - current.gradient[i];
    }
    const double sy = dot(s, y);
    const double yy = dot(y, y);
    // A positive s'y keeps the inverse Hessian positive definite and so its directions downhill.
    // The strict test also fails when y is zero, which protects the divisions by yy and sy; the
    // old matrix then stays in use.
    if (sy > kCurvatureSkip * std::sqrt(dot(s, s) * yy)) {
      if (fresh) {
        // Scale the identity by the measured curvature s'y / y'y before the first update.
        identity_scale = sy / yy;
        scaled = true;
        reset();
      }
      for (size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (size_t j = 0; j < n; ++j) sum += inverse[i * n + j] * y[j];
        v[i] = sum;
      }
      // The update makes the new matrix map y to s. In one dimension with inverse 1, s 0.5 and y
      // 2: sy is 1, v is 2, factor is 5, and 1 + 5 * 0.25 - 2 gives 0.25, which is s / y.
      const double factor = (1.0 + dot(y, v) / sy) / sy;
      for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
          inverse[i * n + j] += factor * s[i] * s[j] - (v[i] * s[j] + s[i] * v[j]) / sy;
        }
      }
      fresh = false;
    }
    const double previous_value = current.value;
    // The swap avoids copying; the old point left in next is replaced before next is read again.
    std::swap(current, next);
    result.estimates = current.x;
    result.value = current.value;
    result.gradient = current.gradient;
    norm = largest_magnitude(current.gradient);
    result.gradient_norm = norm;

    int converged_code = -1;
    if (gradient_converged(current, norm)) {
      converged_code = kEndGradient;
    } else if (std::fabs(previous_value - current.value) <=
               options.value_tolerance * std::fmax(std::fabs(previous_value), std::fabs(current.value))) {
      converged_code = kEndValueChange;
    }
    // Called before either exit, so the callback also sees the final iteration of a converged run.
    const bool cancel = report(result.iterations, current, norm);
    if (converged_code >= 0) return finish(converged_code);
    if (cancel) return finish(kEndCancelled, cancel_message);
  }
}

}  // namespace

OptimizerResult minimize_bfgs(const Objective& objective, const std::vector<double>& start,
                              const OptimizerOptions& options) {
  // A steady clock cannot jump when the system time is adjusted.
  const auto began = std::chrono::steady_clock::now();
  OptimizerResult result;
  try {
    minimize(objective, start, options, result);
  } catch (const std::bad_alloc&) {
    // Whatever minimize stored before the allocation failed remains in the result. The n by n
    // matrix dominates memory: 10000 parameters need about 800 MB for it.
    result.converged = false;
    result.end_code = kEndInvalidArgument;
    result.message = "out of memory for a problem of " + std::to_string(start.size()) + " parameters";
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return result;
}

Status central_difference_gradient(const ValueFunction& function, const std::vector<double>& theta,
                                   std::vector<double>& gradient, double step_scale) {
  if (!(step_scale > 0.0 && step_scale < 1.0)) {
    return fault(kInvalidArgument, "the difference step scale must lie in (0, 1)");
  }
  std::vector<double> moved = theta;
  std::vector<double> result(theta.size());
  for (size_t i = 0; i < theta.size(); ++i) {
    const double h = step_scale * std::fmax(std::fabs(theta[i]), 1.0);
    // For theta 200 and scale 1e-5, h is 0.002 and the two points are 200.002 and 199.998.
    // Dividing by up - down below uses the distance after rounding instead of the nominal 2 h.
    const double up = theta[i] + h;
    const double down = theta[i] - h;
    double f_up = 0.0;
    double f_down = 0.0;
    moved[i] = up;
    Status status = function(moved, f_up);
    if (!status.ok()) return status;
    moved[i] = down;
    status = function(moved, f_down);
    if (!status.ok()) return status;
    // Restored from theta itself, so no rounding carries over into the next parameter's
    // differences.
    moved[i] = theta[i];
    result[i] = (std::isfinite(f_up) && std::isfinite(f_down)) ? (f_up - f_down) / (up - down)
                                                               : std::numeric_limits<double>::quiet_NaN();
  }
  // The caller's gradient is replaced only after every parameter has succeeded; a fault returns
  // earlier and leaves it untouched.
  gradient = std::move(result);
  return ok_status();
}

Objective with_central_differences(ValueFunction function, double step_scale) {
  // The returned objective owns its copy of the function. One call of it costs 2 n + 1 function
  // calls, 21 for 10 parameters, yet counts once towards max_evaluations. A step_scale outside its
  // range is reported only when a gradient is first computed.
  return [function = std::move(function), step_scale](const std::vector<double>& theta, double& value,
                                                      std::vector<double>& gradient) -> Status {
    Status status = function(theta, value);
    if (!status.ok()) return status;
    if (!std::isfinite(value)) {
      // Differencing around an unusable point would waste 2 n calls. The NaN gradient has the
      // right length, so evaluate marks the point unusable instead of reporting a size fault.
      gradient.assign(theta.size(), std::numeric_limits<double>::quiet_NaN());
      return ok_status();
    }
    return central_difference_gradient(function, theta, gradient, step_scale);
  };
}

}  // namespace velmor::engine
