// Inference: the observed information of a Gaussian log-likelihood against its closed-form
// Hessian and of a probit regression against the Hessian written out in the test;
// model-based and sandwich standard errors against closed forms (equal when the fourth
// moment of the data is that of the normal, as for the three-point data -sqrt 3, 0,
// sqrt 3 with weights 1/6, 2/3, 1/6); a saddle, a singular and a concave point give no
// standard errors; a noisy gradient is reported unstable; inverses, the delta method,
// p-values (references from 30-digit arbitrary-precision arithmetic) and information
// criteria against known values.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "inference.h"
#include "probit_reference.h"

namespace {

using velmor::engine::GradientFunction;
using velmor::engine::InferenceInput;
using velmor::engine::InferenceResult;
using velmor::engine::ObservedInformation;
using velmor::engine::Status;
namespace engine = velmor::engine;

// Gaussian sample with multiplicities, theta = (mu, log sigma):
//   nll = sum_c m_c [log sigma + (x_c - mu)^2 / (2 sigma^2)],
//   gradient_c = (-(x - mu) / sigma^2, 1 - (x - mu)^2 / sigma^2),
//   Hessian = [[N / s2, 2 S1 / s2], [2 S1 / s2, 2 S2 / s2]], S1 = sum m (x - mu), S2 = sum m (x - mu)^2.
struct Sample {
  // One observation or pattern per entry; m must have the same length, because the loops below run
  // over x.size() and index m unchecked.
  std::vector<double> x;
  std::vector<double> m;
};

// Gradient of the nll of a single observation, not yet multiplied by its multiplicity. The second
// entry is a derivative in log sigma, so an observation one sigma above mu gives (-1 / sigma, 0).
std::vector<double> gaussian_score(double x, const std::vector<double>& theta) {
  const double s2 = std::exp(2.0 * theta[1]);
  const double r = x - theta[0];
  return {-r / s2, 1.0 - r * r / s2};
}

// The returned function holds its own copy of the sample, so it stays valid after the argument is
// gone. Its gradient is the multiplicity-weighted sum of gaussian_score.
GradientFunction gaussian_gradient(const Sample& sample) {
  return [sample](const std::vector<double>& theta, std::vector<double>& gradient) {
    // The sum below accumulates, so the output must be sized and zeroed on entry; values left from
    // an earlier evaluation would otherwise be added in.
    gradient.assign(2, 0.0);
    for (size_t c = 0; c < sample.x.size(); ++c) {
      const std::vector<double> s = gaussian_score(sample.x[c], theta);
      gradient[0] += sample.m[c] * s[0];
      gradient[1] += sample.m[c] * s[1];
    }
    return Status{};
  };
}

// Second derivatives in (mu, log sigma), stored row by row. At the optimum S1 = 0 and S2 / s2 = N,
// so the matrix reduces to diag(N / s2, 2 N), the form the standard error test relies on.
std::vector<double> gaussian_hessian(const Sample& sample, const std::vector<double>& theta) {
  const double s2 = std::exp(2.0 * theta[1]);
  double n = 0.0, s1 = 0.0, sq = 0.0;
  for (size_t c = 0; c < sample.x.size(); ++c) {
    const double r = sample.x[c] - theta[0];
    n += sample.m[c];
    s1 += sample.m[c] * r;
    sq += sample.m[c] * r * r;
  }
  return {n / s2, 2.0 * s1 / s2, 2.0 * s1 / s2, 2.0 * sq / s2};
}

// The maximum likelihood estimate: weighted mean and log of the root mean squared deviation.
std::vector<double> gaussian_optimum(const Sample& sample) {
  double n = 0.0, sum = 0.0;
  for (size_t c = 0; c < sample.x.size(); ++c) {
    n += sample.m[c];
    sum += sample.m[c] * sample.x[c];
  }
  // The mean has to be complete before the second pass, since the deviations are taken about it.
  const double mean = sum / n;
  double sq = 0.0;
  for (size_t c = 0; c < sample.x.size(); ++c) sq += sample.m[c] * (sample.x[c] - mean) * (sample.x[c] - mean);
  // Half the log of the variance is log sigma. For -3, -1, 1, 3 with weights 1, 3, 3, 1: n = 8,
  // mean 0, sq = 24, so the result is (0, 0.5 log 3). The data must not all be equal, or the log
  // of zero gives minus infinity.
  return {mean, 0.5 * std::log(sq / n)};
}

const double kSqrt3 = std::sqrt(3.0);

// Compares the information matrix built from gradients with exact second derivatives, both at a
// zero of the gradient and away from one, so the result may not depend on the gradient vanishing.
TEST(Inference, ObservedInformationMatchesClosedFormHessians) {
  struct Row {
    const char* name;
    Sample sample;
    std::vector<double> theta;  // empty: at the optimum
  };
  const Row rows[] = {
      {"Gaussian at its optimum", {{1.0, 2.5, -0.5, 4.0, 3.0}, {1, 1, 1, 1, 1}}, {}},
      {"Gaussian away from its optimum", {{1.0, 2.5, -0.5, 4.0, 3.0}, {1, 1, 1, 1, 1}}, {0.5, 0.7}},
      {"Gaussian with multiplicities, large mean", {{100.0, 103.0, 98.0}, {4, 2, 7}}, {}},
      {"Gaussian, small scale", {{1e-3, 2e-3, 4e-3}, {1, 1, 1}}, {}},
  };
  for (const Row& row : rows) {
    const std::vector<double> theta = row.theta.empty() ? gaussian_optimum(row.sample) : row.theta;
    ObservedInformation information;
    const Status status =
        engine::observed_information(gaussian_gradient(row.sample), theta, engine::InformationOptions{}, information);
    // A fatal assertion, because the matrix is indexed right after it and may not be filled when
    // the call fails.
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    const std::vector<double> reference = gaussian_hessian(row.sample, theta);
    // The geometric mean of the two diagonal entries sets the tolerance. At the optimum the
    // off-diagonal entries are zero up to rounding, so an error relative to the entry itself would
    // have no meaning there.
    const double scale = std::sqrt(reference[0] * reference[3]);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(information.matrix[k], reference[k], 1e-9 * scale) << row.name << ", entry " << k;
    }
    EXPECT_TRUE(information.stable) << row.name << ": " << information.instability;
  }

  // Probit regression: the Hessian of the nll written out in the test.
  const probit_reference::Data data = probit_reference::simulate(300, 77);
  const std::vector<double> optimum = probit_reference::newton_optimum(data);
  // Captures data by reference, which holds because data lives to the end of the test. The
  // gradient is computed by the reference code, so the difference under test comes from the
  // engine's differentiation.
  const GradientFunction gradient = [&](const std::vector<double>& beta, std::vector<double>& g) {
    g = probit_reference::gradient(data, beta);
    return Status{};
  };
  // The second point is not a solution of the likelihood equations; its gradient is in general not
  // zero.
  const std::vector<double> points[] = {optimum, {0.2, -0.1, 0.4}};
  for (const std::vector<double>& point : points) {
    ObservedInformation information;
    ASSERT_TRUE(engine::observed_information(gradient, point, engine::InformationOptions{}, information).ok());
    const std::vector<double> reference = probit_reference::hessian(data, point);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // Scaling by the roots of both diagonal entries makes the tolerance independent of the
        // units of the coefficients. On the diagonal it is a plain relative error; the roots need
        // positive diagonal entries in the reference.
        const double scale = std::sqrt(reference[i * 3 + i] * reference[j * 3 + j]);
        EXPECT_NEAR(information.matrix[i * 3 + j], reference[i * 3 + j], 1e-9 * scale)
            << "probit at (" << point[0] << ", ...), entry " << i << ", " << j;
      }
    }
  }
}

// Feeds the engine the same sample in two forms: as a summed gradient, from which the Hessian
// comes, and as single scores with multiplicities, from which the middle of the sandwich comes.
TEST(Inference, ModelBasedAndSandwichStandardErrorsMatchClosedForms) {
  // Natural scale (mu, sigma), Jacobian diag(1, sigma). With N = sum m and z the
  // standardised data: model-based variances sigma^2 / N and sigma^2 / (2 N); sandwich
  // sigma^2 / N and sigma^2 sum m (z^2 - 1)^2 / (4 N^2); the covariances are 0 for data
  // symmetric about their mean.
  struct Row {
    const char* name;
    Sample sample;
    // The mean of (z^2 - 1)^2 is the fourth moment minus 1, hence 2 for normal moments. For the
    // three-point data z^2 = 3, 0, 3 with multiplicities 1, 4, 1: (4 + 4 + 4) / 12 = 1.
    double robust_factor;  // sum m (z^2 - 1)^2 / (2 N): 1 when the fourth moment is 3
  };
  const double mu = 2.0, sigma = 1.5;
  const Row rows[] = {
      {"three-point normal moments", {{mu - sigma * kSqrt3, mu, mu + sigma * kSqrt3}, {1, 4, 1}}, 1.0},
      {"three-point normal moments, rows repeated",
       {{mu, mu - sigma * kSqrt3, mu, mu + sigma * kSqrt3, mu, mu}, {1, 1, 1, 1, 1, 1}}, 1.0},
      // -3, -1, 1, 3 with weights 1, 3, 3, 1: variance 3, z^2 = 3 or 1/3: (4 + 3 * 4/9 * 2 + 4) / 16.
      {"heavier tails", {{-3.0, -1.0, 1.0, 3.0}, {1, 3, 3, 1}}, (2.0 * 4.0 + 6.0 * 4.0 / 9.0) / 16.0},
  };
  for (const Row& row : rows) {
    InferenceInput input;
    input.gradient = gaussian_gradient(row.sample);
    input.theta = gaussian_optimum(row.sample);
    const double s = std::exp(input.theta[1]);
    // The fit is in (mu, log sigma) but the results are wanted for (mu, sigma), so the estimates
    // are given already transformed, with the matching Jacobian.
    input.natural = {input.theta[0], s};
    // Row by row, derivatives of (mu, sigma) by (mu, log sigma); the last entry is s because the
    // derivative of exp is itself.
    input.jacobian = {1.0, 0.0, 0.0, s};
    double n = 0.0;
    for (size_t c = 0; c < row.sample.x.size(); ++c) {
      // Scores are laid out one after another, two numbers per pattern, in the order of the
      // multiplicities. They stay unweighted: the multiplicity goes in separately, and multiplying
      // here as well would count it twice.
      const std::vector<double> score = gaussian_score(row.sample.x[c], input.theta);
      input.scores.insert(input.scores.end(), score.begin(), score.end());
      input.multiplicities.push_back(row.sample.m[c]);
      n += row.sample.m[c];
    }
    // The multiplicities are whole numbers with small sums (6, 6 and 8), so the cast loses
    // nothing.
    input.observations = static_cast<long>(n);
    input.nll = n * input.theta[1] + 0.5 * n;  // at the optimum sum (x - mu)^2 / sigma^2 = N
    const InferenceResult result = engine::infer(input);
    ASSERT_TRUE(result.status.ok()) << row.name << ": " << result.status.message;
    ASSERT_TRUE(result.standard_errors) << row.name;
    // Inverse of diag(N / s^2, 2 N) carried through the Jacobian: the variance 1 / (2 N) of log
    // sigma is multiplied by s^2.
    const double model[4] = {s * s / n, 0.0, 0.0, s * s / (2.0 * n)};
    const double robust[4] = {s * s / n, 0.0, 0.0, s * s / (2.0 * n) * row.robust_factor};
    for (int k = 0; k < 4; ++k) {
      // The tolerance is relative to the variance of mu for the zero covariances too, which have
      // no size of their own to compare with.
      EXPECT_NEAR(result.covariance[k], model[k], 1e-9 * s * s / n) << row.name << ", model entry " << k;
      EXPECT_NEAR(result.robust_covariance[k], robust[k], 1e-9 * s * s / n) << row.name << ", robust entry " << k;
    }
    // Guards the indexing of rows 0 and 1 below.
    ASSERT_EQ(result.model.size(), 2u) << row.name;
    EXPECT_NEAR(result.model[1].se, s / std::sqrt(2.0 * n), 1e-9 * s) << row.name;
    // The factor applies to a variance, so it enters the standard error under the root. With the
    // last row's factor of 2/3, swapping the two covariance matrices would be noticed; with a
    // factor of 1 it would not.
    EXPECT_NEAR(result.robust[1].se, s * std::sqrt(row.robust_factor / (2.0 * n)), 1e-9 * s) << row.name;
    // Exact equality: the estimate has to be passed through from natural without arithmetic.
    EXPECT_EQ(result.model[0].estimate, input.theta[0]) << row.name;
    // The 4 is twice the two parameters.
    EXPECT_DOUBLE_EQ(result.criteria.aic, 2.0 * input.nll + 4.0) << row.name;
  }
}

// Repeats the comparison with three correlated coefficients, where the inverse and the sandwich
// have off-diagonal terms that the diagonal Gaussian case leaves at zero.
TEST(Inference, ProbitStandardErrorsFromTheInverseHessian) {
  const probit_reference::Data data = probit_reference::simulate(400, 5);
  const std::vector<double> optimum = probit_reference::newton_optimum(data);
  InferenceInput input;
  input.gradient = [&](const std::vector<double>& beta, std::vector<double>& g) {
    g = probit_reference::gradient(data, beta);
    return Status{};
  };
  input.theta = optimum;
  input.natural = optimum;
  // The identity, since the coefficients are reported on the scale on which they were fitted.
  input.jacobian = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  input.nll = probit_reference::nll(data, optimum);
  input.observations = data.rows;
  // Every observation its own cluster: sandwich H^-1 (sum g_i g_i') H^-1, written out here.
  std::vector<double> meat(9, 0.0);
  // One pass fills both the engine's input and the reference matrix, so the two rest on identical
  // scores taken at the same optimum.
  for (int i = 0; i < data.rows; ++i) {
    const std::vector<double> g = probit_reference::observation_gradient(data, i, optimum);
    input.scores.insert(input.scores.end(), g.begin(), g.end());
    input.multiplicities.push_back(1.0);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) meat[a * 3 + b] += g[a] * g[b];
    }
  }
  // Inverse of the analytic Hessian, not of the engine's numerical one, so errors of the
  // differentiation show up in the comparison.
  const std::vector<double> bread = probit_reference::inverse(probit_reference::hessian(data, optimum), 3);
  std::vector<double> sandwich(9, 0.0);
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      for (int k = 0; k < 3; ++k) {
        // Entry (a, b) of the product bread, meat, bread, summed over both inner indices.
        for (int l = 0; l < 3; ++l) sandwich[a * 3 + b] += bread[a * 3 + k] * meat[k * 3 + l] * bread[l * 3 + b];
      }
    }
  }
  const InferenceResult result = engine::infer(input);
  ASSERT_TRUE(result.status.ok()) << result.status.message;
  for (int j = 0; j < 3; ++j) {
    const double se = std::sqrt(bread[j * 3 + j]);
    EXPECT_NEAR(result.model[j].se, se, 1e-8 * se) << "coefficient " << j;
    EXPECT_NEAR(result.robust[j].se, std::sqrt(sandwich[j * 3 + j]), 1e-8 * se) << "coefficient " << j;
    // z is compared with the quotient by the reported standard error, not by the reference one, so
    // the small error of the numerical Hessian cancels and near-exact equality can be asked for.
    EXPECT_DOUBLE_EQ(result.model[j].z, optimum[j] / result.model[j].se) << "coefficient " << j;
  }
  // Three coefficients and the 400 simulated rows; the natural logarithm is used.
  EXPECT_DOUBLE_EQ(result.criteria.bic, 2.0 * input.nll + 3.0 * std::log(400.0));
}

// The gradient is zero at the origin in these cases, so the point looks like a solution and the
// curvature alone has to give it away.
TEST(Inference, NoStandardErrorsWithoutAPositiveDefiniteInformation) {
  struct Row {
    const char* name;
    GradientFunction gradient;
  };
  const Row rows[] = {
      {"saddle x^2 - y^2",
       [](const std::vector<double>& t, std::vector<double>& g) {
         // Hessian diag(2, -2): one direction curves down.
         g = {2.0 * t[0], -2.0 * t[1]};
         return Status{};
       }},
      {"singular (x + y)^2",
       [](const std::vector<double>& t, std::vector<double>& g) {
         // Hessian with 2 in all four places: determinant 0, eigenvalues 4 and 0. Both diagonal
         // entries are positive, so looking at the diagonal would not find this fault.
         g = {2.0 * (t[0] + t[1]), 2.0 * (t[0] + t[1])};
         return Status{};
       }},
      {"a maximum -(x^2 + y^2)",
       [](const std::vector<double>& t, std::vector<double>& g) {
         g = {-2.0 * t[0], -2.0 * t[1]};
         return Status{};
       }},
      {"flat in y",
       [](const std::vector<double>& t, std::vector<double>& g) {
         // Hessian diag(2, 0): the second parameter is not identified at all.
         g = {2.0 * t[0], 0.0};
         return Status{};
       }},
  };
  for (const Row& row : rows) {
    InferenceInput input;
    input.gradient = row.gradient;
    input.theta = {0.0, 0.0};
    input.natural = {0.0, 0.0};
    input.jacobian = {1, 0, 0, 1};
    // One score row is supplied so that the empty robust results below follow from the curvature
    // and not from absent scores.
    input.scores = {1.0, 1.0};
    input.multiplicities = {1.0};
    input.observations = 10;
    const InferenceResult result = engine::infer(input);
    EXPECT_EQ(result.status.code, engine::kNotPositiveDefinite) << row.name;
    EXPECT_NE(result.status.message.find("not positive definite"), std::string::npos) << row.name;
    EXPECT_FALSE(result.standard_errors) << row.name;
    EXPECT_TRUE(result.covariance.empty()) << row.name;
    EXPECT_TRUE(result.robust_covariance.empty()) << row.name;
    EXPECT_TRUE(result.robust.empty()) << row.name;
    // The model table keeps a row per parameter even on this failure, so a caller can still list
    // the estimates.
    ASSERT_EQ(result.model.size(), 2u) << row.name;
    for (const engine::WaldRow& wald : result.model) {
      // The missing values must be NaN; a zero standard error or p-value could be mistaken for a
      // result.
      EXPECT_TRUE(std::isnan(wald.se) && std::isnan(wald.p_value) && std::isnan(wald.lower)) << row.name;
    }
    EXPECT_EQ(result.information.matrix.size(), 4u) << row.name;  // still reported
  }
}

// Instability is a warning and not a failure: the status stays ok and standard errors are given,
// but the message is filled.
TEST(Inference, ANoisyGradientIsReportedUnstable) {
  // 2 x + 1e-4 sin(1e4 x): the difference quotients of the ripple change with the step.
  const GradientFunction noisy = [](const std::vector<double>& t, std::vector<double>& g) {
    // The ripple is tiny in the gradient yet its derivative is cos(1e4 x), of size up to 1 beside
    // the true curvature term 2. Steps short against its period of about 6e-4 follow it, longer
    // ones average over it.
    g = {2.0 * t[0] + 1e-4 * std::sin(1e4 * t[0])};
    return Status{};
  };
  InferenceInput input;
  input.gradient = noisy;
  input.theta = {0.3};
  input.natural = {0.3};
  input.jacobian = {1.0};
  // No scores are set here, and the ok status below shows that they are optional.
  input.observations = 5;
  const InferenceResult result = engine::infer(input);
  EXPECT_TRUE(result.status.ok());
  EXPECT_FALSE(result.information.stable);
  EXPECT_GT(result.information.instability, 1e-3);
  EXPECT_NE(result.status.message.find("difference step"), std::string::npos) << result.status.message;
  EXPECT_TRUE(result.standard_errors);

  // A smooth gradient is stable.
  input.gradient = [](const std::vector<double>& t, std::vector<double>& g) {
    g = {2.0 * t[0] + std::sin(t[0])};
    return Status{};
  };
  // The same input with the gradient replaced, so the different outcome is due to the gradient
  // alone.
  const InferenceResult smooth = engine::infer(input);
  EXPECT_TRUE(smooth.information.stable) << smooth.information.instability;
  EXPECT_TRUE(smooth.status.message.empty());
  // The derivative of 2 x + sin x at 0.3 is 2 + cos 0.3 = 2.9553, so the standard error is about
  // 0.5817.
  EXPECT_NEAR(smooth.model[0].se, 1.0 / std::sqrt(2.0 + std::cos(0.3)), 1e-10);
}

// Starts from a common input and spoils one part of it per row, so that the expected code can be
// traced to that part.
TEST(Inference, FaultsOfTheInputAreReported) {
  const GradientFunction quadratic = [](const std::vector<double>& t, std::vector<double>& g) {
    g = {2.0 * t[0], 2.0 * t[1]};
    return Status{};
  };
  // Returns a fresh input by value, so a change made for one row does not reach the next.
  auto base = [&]() {
    InferenceInput input;
    input.gradient = quadratic;
    input.theta = {0.0, 0.0};
    input.natural = {0.0, 0.0};
    input.jacobian = {1, 0, 0, 1};
    input.observations = 10;
    return input;
  };
  struct Row {
    const char* name;
    InferenceInput input;
    int code;
  };
  std::vector<Row> rows;
  rows.push_back({"short Jacobian", base(), engine::kInferenceWrongLength});
  // Two natural and two fitted parameters need four entries.
  rows.back().input.jacobian = {1.0};
  rows.push_back({"scores of the wrong length", base(), engine::kInferenceWrongLength});
  // One multiplicity with two parameters calls for two scores, so three do not fit.
  rows.back().input.scores = {1.0, 2.0, 3.0};
  rows.back().input.multiplicities = {1.0};
  rows.push_back({"negative multiplicity", base(), engine::kInferenceInvalidArgument});
  // The lengths agree here, which leaves the sign as the fault to find; the NaN row below is built
  // the same way.
  rows.back().input.scores = {1.0, 2.0};
  rows.back().input.multiplicities = {-1.0};
  rows.push_back({"NaN score", base(), engine::kInferenceNonFinite});
  rows.back().input.scores = {NAN, 2.0};
  rows.back().input.multiplicities = {1.0};
  rows.push_back({"no observations", base(), engine::kInferenceInvalidArgument});
  rows.back().input.observations = 0;
  rows.push_back({"NaN nll", base(), engine::kInferenceNonFinite});
  rows.back().input.nll = NAN;
  rows.push_back({"gradient NaN near the optimum", base(), engine::kInferenceNonFinite});
  rows.back().input.gradient = [](const std::vector<double>& t, std::vector<double>& g) {
    // At the starting point itself t[0] is 0 and the gradient is finite. NaN appears when the
    // first parameter is moved upwards, so the values at the displaced points have to be checked
    // too.
    g = {t[0] > 0.0 ? NAN : 2.0 * t[0], 2.0 * t[1]};
    return Status{};
  };
  rows.push_back({"gradient fault passed on", base(), 42});
  rows.back().input.gradient = [](const std::vector<double>&, std::vector<double>&) {
    // 42 is a code of this test's own; the engine must hand it back unchanged and not replace it
    // with one of its own.
    return Status{42, "cluster 3 failed"};
  };
  rows.push_back({"no gradient", base(), engine::kInferenceInvalidArgument});
  // An empty function has to be recognised before the first call.
  rows.back().input.gradient = nullptr;
  for (const Row& row : rows) {
    const InferenceResult result = engine::infer(row.input);
    EXPECT_EQ(result.status.code, row.code) << row.name << ": " << result.status.message;
    EXPECT_FALSE(result.status.message.empty()) << row.name;
    EXPECT_FALSE(result.standard_errors) << row.name;
  }
}

TEST(Inference, InversesAndTheDeltaMethodMatchKnownValues) {
  struct InverseRow {
    const char* name;
    std::vector<double> matrix;
    std::vector<double> inverse;
  };
  const InverseRow inverses[] = {
      {"2 x 2", {4, 2, 2, 3}, {3.0 / 8, -2.0 / 8, -2.0 / 8, 4.0 / 8}},
      {"Hilbert 3 x 3", {1, 1.0 / 2, 1.0 / 3, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 3, 1.0 / 4, 1.0 / 5},
       {9, -36, 30, -36, 192, -180, 30, -180, 180}},
      {"1 x 1", {0.25}, {4.0}},
  };
  for (const InverseRow& row : inverses) {
    // Recovers the side from the number of entries, 9 giving 3. Rounding, not truncating, keeps a
    // root that lands just below a whole number from losing one.
    const int p = static_cast<int>(std::lround(std::sqrt(static_cast<double>(row.matrix.size()))));
    std::vector<double> inverse;
    ASSERT_TRUE(engine::inverse_positive_definite(row.matrix, p, inverse).ok()) << row.name;
    for (size_t k = 0; k < inverse.size(); ++k) {
      // Absolute for entries up to 1 and relative above: the 192 of the Hilbert inverse is allowed
      // an error of 1.92e-10.
      EXPECT_NEAR(inverse[k], row.inverse[k], 1e-12 * std::fmax(1.0, std::fabs(row.inverse[k])))
          << row.name << ", " << k;
    }
  }
  std::vector<double> inverse;
  // Determinant 1 - 4 = -3, so one eigenvalue is negative although the diagonal is positive.
  EXPECT_EQ(engine::inverse_positive_definite({1, 2, 2, 1}, 2, inverse).code, engine::kNotPositiveDefinite);
  EXPECT_EQ(engine::inverse_positive_definite({1, 0, 0, NAN}, 2, inverse).code, engine::kInferenceNonFinite);
  // Three entries cannot form a 2 x 2 matrix; the length has to be tested before the entries are
  // read.
  EXPECT_EQ(engine::inverse_positive_definite({1, 0, 0}, 2, inverse).code, engine::kInferenceWrongLength);

  struct DeltaRow {
    const char* name;
    std::vector<double> covariance;  // p x p
    int p;
    std::vector<double> jacobian;  // q x p
    int q;
    std::vector<double> result;
  };
  // Logistic map at t = 0: slope rho (1 - rho) = 1/4; tanh at atanh(0.6): slope 1 - 0.36.
  const DeltaRow deltas[] = {
      {"logistic at 0", {0.2}, 1, {0.25}, 1, {0.2 / 16}},
      {"tanh at atanh 0.6", {0.5}, 1, {0.64}, 1, {0.5 * 0.64 * 0.64}},
      // var(a x + b y) = a^2 C11 + 2 a b C12 + b^2 C22 = 4 * 2 + 2 * 2 * (-1) * 0.5 + 1 * 3.
      {"linear combination", {2.0, 0.5, 0.5, 3.0}, 2, {2.0, -1.0}, 1, {9.0}},
      {"diagonal scaling", {2.0, 0.5, 0.5, 3.0}, 2, {3.0, 0.0, 0.0, -2.0}, 2, {18.0, -3.0, -3.0, 12.0}},
  };
  for (const DeltaRow& row : deltas) {
    std::vector<double> result;
    // The result is J C J', of size q x q. For the diagonal scaling: 9 * 2 = 18, 3 * (-2) * 0.5 =
    // -3 and 4 * 3 = 12, the negative slope turning the sign of the covariance.
    ASSERT_TRUE(engine::delta_method(row.covariance, row.p, row.jacobian, row.q, result).ok()) << row.name;
    // Comes before the loop because the expected values are indexed by the size of the computed
    // ones.
    ASSERT_EQ(result.size(), row.result.size()) << row.name;
    for (size_t k = 0; k < result.size(); ++k) EXPECT_NEAR(result[k], row.result[k], 1e-14) << row.name << ", " << k;
  }
}

TEST(Inference, WaldRowsAndInformationCriteriaMatchKnownValues) {
  struct WaldCase {
    double estimate;
    double se;
    double p_value;  // 2 (1 - Phi(|z|)), 30-digit arithmetic
  };
  const double quantile = 1.95996398454005423552459443052;  // Phi^-1(0.975)
  const WaldCase rows[] = {
      {1.0, 1.0, 0.317310507862914102829534908736},
      {-2.0, 1.0, 0.0455002638963584144005652743331},
      {0.6, 0.2, 0.00269979606326018905330362953519},
      {-0.25, 0.5, 0.617075077451973792724590778783},
      {5e-3, 1e-3, 5.7330314375838782334750466575e-7},
      {1.959963984540054, 1.0, 0.0500000000000000275305027245888},
      {0.0, 2.0, 1.0},
  };
  std::vector<double> estimates;
  // The cases share one diagonal matrix, so a single call covers them; a step of 8 entries leads
  // from one variance to the next.
  std::vector<double> covariance(7 * 7, 0.0);
  for (int i = 0; i < 7; ++i) {
    estimates.push_back(rows[i].estimate);
    covariance[i * 7 + i] = rows[i].se * rows[i].se;
  }
  const std::vector<engine::WaldRow> table = engine::wald_table(estimates, covariance);
  for (int i = 0; i < 7; ++i) {
    // The tolerance is below the spacing of doubles, so this asks for exact equality. It can be
    // met because the root of a correctly rounded square returns the original number.
    EXPECT_NEAR(table[i].se, rows[i].se, 1e-16 * rows[i].se) << "row " << i;
    // z keeps the sign of the estimate, as in the row with -2; the p-value depends on its size
    // alone.
    EXPECT_NEAR(table[i].z, rows[i].estimate / rows[i].se, 1e-15) << "row " << i;
    // A relative bound, needed because the values go down to 5.7e-7. Subtracting a rounded Phi
    // from 1 would leave only about ten correct digits there, so the tail has to be computed
    // directly.
    EXPECT_NEAR(table[i].p_value, rows[i].p_value, 1e-13 * rows[i].p_value) << "row " << i;
    // The limits use the full normal quantile; the rounded 1.96 would miss this tolerance by far.
    EXPECT_NEAR(table[i].lower, rows[i].estimate - quantile * rows[i].se, 1e-15) << "row " << i;
    EXPECT_NEAR(table[i].upper, rows[i].estimate + quantile * rows[i].se, 1e-15) << "row " << i;
  }

  struct CriteriaRow {
    double nll;
    int parameters;
    long observations;
    double aic;
    double bic;
  };
  const CriteriaRow criteria[] = {
      {100.0, 3, 50, 206.0, 200.0 + 3.0 * 3.91202300542814605861875078791},  // log 50
      {0.5, 0, 1, 1.0, 1.0},
      {-12.25, 7, 1000, -24.5 + 14.0, -24.5 + 7.0 * 6.90775527898213705205397436406},  // log 1000
  };
  for (const CriteriaRow& row : criteria) {
    const engine::InformationCriteria c = engine::information_criteria(row.nll, row.parameters, row.observations);
    // Changing the sign is exact in floating point, so no tolerance is needed.
    EXPECT_EQ(c.log_likelihood, -row.nll) << row.nll;
    // Twice the nll plus twice the parameter count: 200 + 6 = 206 in the first row. With no
    // parameters the penalty vanishes and 2 * 0.5 = 1 remains.
    EXPECT_NEAR(c.aic, row.aic, 1e-13) << row.nll;
    // The penalty is the parameter count times log n. A negative nll is valid, as densities may
    // exceed 1, and must keep its sign.
    EXPECT_NEAR(c.bic, row.bic, 1e-12) << row.nll;
  }
}

}  // namespace
