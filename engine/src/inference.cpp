// Observed information, model-based and sandwich covariances, delta method, Wald tables
// and information criteria at an optimum; see inference.h for the methods.
#include "inference.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace velmor::engine {
namespace {

// Two-sided 95 % interval: wald_table leaves 2.5 % in each tail, hence the 0.975 quantile.
constexpr double kNormalQuantile975 = 1.959963984540054;  // Phi^-1(0.975)
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// An empty vector counts as finite, so callers that need a given length check it separately.
bool all_finite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// A negative p is refused before the cast, where it would wrap to a huge size. p = 0 matches an
// empty matrix.
bool square_of(const std::vector<double>& matrix, int p) {
  return p >= 0 && matrix.size() == static_cast<size_t>(p) * static_cast<size_t>(p);
}

Status wrong_length(const std::string& what) { return fault(kInferenceWrongLength, what); }

// Central difference of the gradient along parameter j with step h: (g(+h) - g(-h)) / (up - down).
Status difference(const GradientFunction& gradient, const std::vector<double>& theta, size_t j, double h,
                  std::vector<double>& column) {
  std::vector<double> moved = theta;
  std::vector<double> g_up;
  std::vector<double> g_down;
  // The divisor below is up - down, not 2h: theta[j] + h and theta[j] - h are rounded when stored,
  // and dividing by the distance between the stored points keeps that rounding out of the
  // quotient.
  const double up = theta[j] + h;
  const double down = theta[j] - h;
  moved[j] = up;
  Status status = gradient(moved, g_up);
  if (!status.ok()) return status;
  moved[j] = down;
  status = gradient(moved, g_down);
  if (!status.ok()) return status;
  // The lengths are checked before the loop indexes both gradients by theta's size. column is
  // written only after every check has passed, so a fault leaves it as it was.
  if (g_up.size() != theta.size() || g_down.size() != theta.size()) {
    return wrong_length("the gradient has " + std::to_string(g_up.size()) + " entries for " +
                        std::to_string(theta.size()) + " parameters");
  }
  if (!all_finite(g_up) || !all_finite(g_down)) {
    return fault(kInferenceNonFinite, "the gradient is NaN or infinite at a step of " + std::to_string(h) +
                                          " from the optimum along parameter " + std::to_string(j + 1));
  }
  column.resize(theta.size());
  for (size_t i = 0; i < theta.size(); ++i) column[i] = (g_up[i] - g_down[i]) / (up - down);
  return ok_status();
}

}  // namespace

Status observed_information(const GradientFunction& gradient, const std::vector<double>& theta,
                            const InformationOptions& options, ObservedInformation& information) {
  // The conditions are written as negated comparisons so that a NaN step or tolerance is refused
  // too.
  if (!(options.relative_step > 0.0 && options.relative_step < 1.0) || !(options.stability_tolerance >= 0.0)) {
    return fault(kInferenceInvalidArgument, "the relative step must lie in (0, 1) and the stability tolerance be >= 0");
  }
  if (!all_finite(theta)) return fault(kInferenceNonFinite, "the optimum has an entry that is NaN or infinite");
  const size_t p = theta.size();
  std::vector<double> fine(p * p);    // R(h), column j at fine[i * p + j]
  std::vector<double> coarse(p * p);  // R(2h)
  std::vector<double> d_double, d_single, d_half;
  for (size_t j = 0; j < p; ++j) {
    // The step is relative for large parameters and absolute for small ones: with a relative step
    // of 1e-3, theta_j = 50 gives h = 0.05, while theta_j = 0.2 gives h = 1e-3. Without the floor
    // of 1 a parameter at 0 would get a step of 0 and a division by zero.
    const double h = options.relative_step * std::fmax(std::fabs(theta[j]), 1.0);
    Status status = difference(gradient, theta, j, 2.0 * h, d_double);
    if (status.ok()) status = difference(gradient, theta, j, h, d_single);
    if (status.ok()) status = difference(gradient, theta, j, 0.5 * h, d_half);
    if (!status.ok()) return status;
    for (size_t i = 0; i < p; ++i) {
      // A central difference errs by about c h^2, and this combination cancels that term. With a
      // true value of 2 and c h^2 = 0.04, D(h) = 2.04 and D(h/2) = 2.01, so (8.04 - 2.04) / 3 = 2.
      // D(h) serves both estimates, so three differences per column are enough for the value and
      // its check.
      fine[i * p + j] = (4.0 * d_half[i] - d_single[i]) / 3.0;
      coarse[i * p + j] = (4.0 * d_single[i] - d_double[i]) / 3.0;
    }
  }
  // Built locally and moved out at the end, so a fault on the way leaves the caller's information
  // untouched.
  ObservedInformation result;
  result.matrix.resize(p * p);
  for (size_t i = 0; i < p; ++i) {
    // Entries (i, j) and (j, i) come from differences along different parameters and agree only up
    // to their errors; the mean makes the matrix exactly symmetric.
    for (size_t j = 0; j < p; ++j) result.matrix[i * p + j] = 0.5 * (fine[i * p + j] + fine[j * p + i]);
  }
  // Scale of entry (i, j): sqrt(|H_ii H_jj|), or the largest diagonal entry where that is 0.
  double largest_diagonal = 0.0;
  for (size_t i = 0; i < p; ++i) largest_diagonal = std::fmax(largest_diagonal, std::fabs(result.matrix[i * p + i]));
  double instability = 0.0;
  for (size_t i = 0; i < p; ++i) {
    for (size_t j = 0; j < p; ++j) {
      // Dividing by the curvatures makes the gap free of the parameters' units. With H_ii = 400,
      // H_jj = 1 and a gap of 0.01 the scale is 20 and the scaled gap 0.0005, within the default
      // tolerance of 1e-3.
      double scale = std::sqrt(std::fabs(result.matrix[i * p + i] * result.matrix[j * p + j]));
      if (!(scale > 0.0)) scale = largest_diagonal;
      const double gap = std::fabs(fine[i * p + j] - coarse[i * p + j]);
      // A zero gap is passed over, so an all-zero matrix gives an instability of 0 instead of 0 /
      // 0. A positive gap with no diagonal entry to scale it counts as infinite and makes the
      // result unstable.
      if (gap > 0.0) {
        instability = std::fmax(instability, scale > 0.0 ? gap / scale : std::numeric_limits<double>::infinity());
      }
    }
  }
  result.instability = instability;
  // Exceeding the tolerance is not a fault: the matrix is still returned, and infer turns the flag
  // into a message.
  result.stable = instability <= options.stability_tolerance;
  information = std::move(result);
  return ok_status();
}

// Works row by row and takes only the lower triangle into the factor, so the caller must pass a
// symmetric matrix: a differing upper triangle would go unnoticed. The upper part of the factor
// stays 0.
Status cholesky_factor(const std::vector<double>& matrix, int p, std::vector<double>& factor) {
  if (!square_of(matrix, p)) return wrong_length("the matrix is not " + std::to_string(p) + " x " + std::to_string(p));
  if (!all_finite(matrix)) return fault(kInferenceNonFinite, "the matrix has an entry that is NaN or infinite");
  const double singular = p * std::numeric_limits<double>::epsilon();
  std::vector<double> l(static_cast<size_t>(p) * p, 0.0);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = matrix[i * p + j];
      for (int k = 0; k < j; ++k) sum -= l[i * p + k] * l[j * p + k];
      if (i == j) {
        // The pivot is what remains of the diagonal entry after the earlier columns are taken out,
        // and it is judged relative to that entry, so rescaling a parameter does not change the
        // verdict. For the 2 x 2 matrix of ones the second pivot is 1 - 1 = 0, which fails as
        // pivot 2 of 2. The negated comparison also stops a NaN before the square root.
        if (!(sum > singular * std::fabs(matrix[i * p + i]))) {
          return fault(kNotPositiveDefinite, "not positive definite (pivot " + std::to_string(i + 1) + " of " +
                                                 std::to_string(p) + ")");
        }
        l[i * p + i] = std::sqrt(sum);
      } else {
        // Here j < i, so l[j * p + j] was set in an earlier row and is positive, having passed the
        // pivot test.
        l[i * p + j] = sum / l[j * p + j];
      }
    }
  }
  factor = std::move(l);
  return ok_status();
}

Status inverse_positive_definite(const std::vector<double>& matrix, int p, std::vector<double>& inverse) {
  std::vector<double> l;
  Status status = cholesky_factor(matrix, p, l);
  if (!status.ok()) return status;
  // A^-1 = L^-T L^-1: invert L column by column (forward substitution), then multiply.
  std::vector<double> li(static_cast<size_t>(p) * p, 0.0);
  // L^-1 is lower triangular too, so column j starts at row j and the inner sum at k = j. For the
  // matrix (4 2; 2 2), L = (2 0; 1 1) and L^-1 = (0.5 0; -0.5 1).
  for (int j = 0; j < p; ++j) {
    for (int i = j; i < p; ++i) {
      double sum = (i == j) ? 1.0 : 0.0;
      for (int k = j; k < i; ++k) sum -= l[i * p + k] * li[k * p + j];
      li[i * p + j] = sum / l[i * p + i];
    }
  }
  std::vector<double> result(static_cast<size_t>(p) * p);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      // Rows k < i of column i of L^-1 are 0, so the sum may start at i. Continuing the example,
      // the inverse is (0.5 -0.5; -0.5 1). Each sum is stored on both sides of the diagonal, which
      // makes the result exactly symmetric.
      for (int k = i; k < p; ++k) sum += li[k * p + i] * li[k * p + j];
      result[i * p + j] = sum;
      result[j * p + i] = sum;
    }
  }
  inverse = std::move(result);
  return ok_status();
}

// Checks the scores and their multiplicities, sums them into the meat and leaves the two matrix
// products to sandwich_of_meat.
Status sandwich_covariance(const std::vector<double>& bread, int p, const std::vector<double>& scores,
                           const std::vector<double>& multiplicities, std::vector<double>& covariance) {
  if (!square_of(bread, p)) return wrong_length("the bread is not " + std::to_string(p) + " x " + std::to_string(p));
  const size_t clusters = multiplicities.size();
  if (scores.size() != clusters * static_cast<size_t>(p)) {
    return wrong_length("the scores hold " + std::to_string(scores.size()) + " entries, not " +
                        std::to_string(p) + " for each of " + std::to_string(clusters) + " clusters");
  }
  if (!all_finite(bread) || !all_finite(scores)) {
    return fault(kInferenceNonFinite, "a score or an entry of the bread is NaN or infinite");
  }
  for (size_t c = 0; c < clusters; ++c) {
    // The first test refuses negative values and NaN, the second infinity. A multiplicity of 0 is
    // allowed and simply drops its row.
    if (!(multiplicities[c] >= 0.0) || !std::isfinite(multiplicities[c])) {
      return fault(kInferenceInvalidArgument, "the multiplicity of cluster " + std::to_string(c + 1) +
                                                  " is not a finite number >= 0");
    }
  }
  std::vector<double> meat(static_cast<size_t>(p) * p, 0.0);
  for (size_t c = 0; c < clusters; ++c) {
    const double* s = scores.data() + c * p;
    for (int i = 0; i < p; ++i) {
      // A row that stands for m equal clusters adds m s s' at once: s = (1, 2) with m = 3 adds (3
      // 6; 6 12), the same as three separate rows.
      for (int j = 0; j < p; ++j) meat[i * p + j] += multiplicities[c] * s[i] * s[j];
    }
  }
  return sandwich_of_meat(bread, p, meat, covariance);
}

Status sandwich_of_meat(const std::vector<double>& bread, int p, const std::vector<double>& meat,
                        std::vector<double>& covariance) {
  if (!square_of(bread, p) || !square_of(meat, p)) {
    return wrong_length("the bread and the meat must be " + std::to_string(p) + " x " + std::to_string(p));
  }
  if (!all_finite(bread) || !all_finite(meat)) {
    return fault(kInferenceNonFinite, "an entry of the meat or of the bread is NaN or infinite");
  }
  // The right factor is bread itself and not its transpose, so the result is a sandwich only for a
  // symmetric bread, as inverse_positive_definite returns it.
  std::vector<double> left(static_cast<size_t>(p) * p, 0.0);  // bread * meat
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < p; ++k) sum += bread[i * p + k] * meat[k * p + j];
      left[i * p + j] = sum;
    }
  }
  std::vector<double> result(static_cast<size_t>(p) * p);
  for (int i = 0; i < p; ++i) {
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < p; ++k) sum += left[i * p + k] * bread[k * p + j];
      result[i * p + j] = sum;
    }
  }
  // The triangles are summed from differently rounded products and can differ in the last digits;
  // both take their mean.
  for (int i = 0; i < p; ++i) {  // exact symmetry against rounding
    for (int j = 0; j < i; ++j) {
      const double mean = 0.5 * (result[i * p + j] + result[j * p + i]);
      result[i * p + j] = mean;
      result[j * p + i] = mean;
    }
  }
  covariance = std::move(result);
  return ok_status();
}

// With p = q = 1, J = 2 and C = 0.25 the result is 1, so a standard error of 0.5 in theta becomes
// 1 on the natural scale.
Status delta_method(const std::vector<double>& covariance, int p, const std::vector<double>& jacobian, int q,
                    std::vector<double>& result) {
  if (!square_of(covariance, p) || q < 0 || jacobian.size() != static_cast<size_t>(q) * static_cast<size_t>(p)) {
    return wrong_length("the covariance must be p x p and the Jacobian q x p");
  }
  if (!all_finite(covariance) || !all_finite(jacobian)) {
    return fault(kInferenceNonFinite, "an entry of the covariance or of the Jacobian is NaN or infinite");
  }
  std::vector<double> jc(static_cast<size_t>(q) * p, 0.0);  // J C
  for (int i = 0; i < q; ++i) {
    for (int j = 0; j < p; ++j) {
      double sum = 0.0;
      for (int k = 0; k < p; ++k) sum += jacobian[i * p + k] * covariance[k * p + j];
      jc[i * p + j] = sum;
    }
  }
  std::vector<double> out(static_cast<size_t>(q) * q);
  for (int i = 0; i < q; ++i) {
    // Only the lower triangle is computed and then mirrored, which gives exact symmetry without a
    // second pass.
    for (int j = 0; j <= i; ++j) {
      double sum = 0.0;
      for (int k = 0; k < p; ++k) sum += jc[i * p + k] * jacobian[j * p + k];
      out[i * q + j] = sum;
      out[j * q + i] = sum;
    }
  }
  result = std::move(out);
  return ok_status();
}

std::vector<WaldRow> wald_table(const std::vector<double>& estimates, const std::vector<double>& covariance) {
  const size_t p = estimates.size();
  std::vector<WaldRow> rows(p);
  // A covariance of another size, such as the empty one infer passes when it gives no standard
  // errors, is not a fault: the estimates are kept and every other column becomes NaN.
  const bool have = covariance.size() == p * p;
  for (size_t i = 0; i < p; ++i) {
    WaldRow& row = rows[i];
    row.estimate = estimates[i];
    const double variance = have ? covariance[i * p + i] : kNaN;
    // A negative or NaN variance fails the comparison and yields NaN, which carries through z, the
    // p-value and the interval.
    row.se = variance >= 0.0 ? std::sqrt(variance) : kNaN;
    row.z = row.estimate / row.se;
    // erfc(|z| / sqrt 2) equals 2 (1 - Phi(|z|)), about 0.05 at z = 1.96. Taking the tail directly
    // keeps tiny p-values that 1 - Phi would round to 0.
    row.p_value = std::erfc(std::fabs(row.z) / std::sqrt(2.0));
    row.lower = row.estimate - kNormalQuantile975 * row.se;
    row.upper = row.estimate + kNormalQuantile975 * row.se;
  }
  return rows;
}

InformationCriteria information_criteria(double nll, int parameters, long observations) {
  InformationCriteria criteria;
  criteria.log_likelihood = -nll;
  // With nll = 100, 3 parameters and 50 observations, AIC is 206 and BIC is 200 + 3 log 50, about
  // 211.7.
  criteria.aic = 2.0 * nll + 2.0 * parameters;
  criteria.bic = observations > 0 ? 2.0 * nll + parameters * std::log(static_cast<double>(observations)) : kNaN;
  return criteria;
}

InferenceResult infer(const InferenceInput& input) {
  InferenceResult result;
  const int p = static_cast<int>(input.theta.size());
  result.parameters = p;
  result.observations = input.observations;
  // Common exit for every fault. It clears both covariances first, so a failure in the robust part
  // also withdraws the model-based errors, and then builds the table from the empty covariance:
  // estimates with NaN errors. Criteria and information already stored in result are kept.
  auto no_errors = [&](Status status) {
    result.status = std::move(status);
    result.standard_errors = false;
    result.covariance.clear();
    result.robust_covariance.clear();
    result.model = wald_table(input.natural, result.covariance);
    result.robust.clear();
    return result;
  };
  if (input.natural.size() != input.theta.size() || !square_of(input.jacobian, p)) {
    return no_errors(wrong_length("the natural estimates and the Jacobian must match the " + std::to_string(p) +
                                  " parameters"));
  }
  if (!std::isfinite(input.nll) || !all_finite(input.natural)) {
    return no_errors(fault(kInferenceNonFinite, "the nll or a natural estimate is NaN or infinite"));
  }
  if (input.observations < 1) {
    return no_errors(fault(kInferenceInvalidArgument, "the number of observations must be at least 1"));
  }
  // Set before any step that can fail numerically, so the log-likelihood, AIC and BIC are reported
  // even when the information turns out not to be positive definite.
  result.criteria = information_criteria(input.nll, p, input.observations);
  // The gradient is required even when the caller supplies the information and it would not be
  // called.
  if (!input.gradient) return no_errors(fault(kInferenceInvalidArgument, "no gradient function was given"));

  Status status;
  if (input.information) {
    // Taken over with its own stability flag; input.options plays no part on this path.
    result.information = *input.information;
  } else {
    status = observed_information(input.gradient, input.theta, input.options, result.information);
    if (!status.ok()) return no_errors(status);
  }
  std::vector<double> bread;
  status = inverse_positive_definite(result.information.matrix, p, bread);
  if (!status.ok()) {
    // Only this code gets the longer explanation, built around the pivot message of
    // cholesky_factor; other faults pass unchanged.
    if (status.code == kNotPositiveDefinite) {
      status.message = "the observed information is " + status.message +
                       ": the optimum is not a regular maximum of the likelihood; no standard errors are given";
    }
    return no_errors(status);
  }
  // The inverse information is itself the model-based covariance in theta, so the Jacobian is all
  // that is needed to reach the natural scale.
  status = delta_method(bread, p, input.jacobian, p, result.covariance);
  if (!status.ok()) return no_errors(status);
  // Any one of the three asks for the sandwich, so scores given without multiplicities end in a
  // length fault instead of a silently absent robust table.
  if (!input.meat.empty() || !input.scores.empty() || !input.multiplicities.empty()) {
    std::vector<double> robust_theta;
    // A meat takes precedence, and scores passed beside it are not read. The sandwich is formed in
    // theta, where the scores live, and only then carried to the natural scale.
    status = input.meat.empty() ? sandwich_covariance(bread, p, input.scores, input.multiplicities, robust_theta)
                                : sandwich_of_meat(bread, p, input.meat, robust_theta);
    if (status.ok()) status = delta_method(robust_theta, p, input.jacobian, p, result.robust_covariance);
    if (!status.ok()) return no_errors(status);
    result.robust = wald_table(input.natural, result.robust_covariance);
  }
  // Reached only once each requested covariance has been formed.
  result.standard_errors = true;
  result.model = wald_table(input.natural, result.covariance);
  // A warning, not a failure: only the message is set, and the standard errors stay in the result.
  // Callers must read the message even when standard_errors is true.
  if (!result.information.stable) {
    result.status.message = "the observed information changes with the difference step (scaled difference " +
                            std::to_string(result.information.instability) + "): the standard errors are uncertain";
  }
  return result;
}

}  // namespace velmor::engine
