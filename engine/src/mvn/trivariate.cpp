// Trivariate normal rectangle probabilities by conditioning on one variable; the method
// and its limits are described in trivariate.h.
#include "mvn/trivariate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mvn/log_concave.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLogSqrtTwoPi = 0.9189385332046727417803;
// Past this, phi alone is below e^-(drop + 5) of the integrand's value at a point inside.
constexpr double kReachMargin = 5.0;
// Range of the integral when the integrand vanishes at the start point.
constexpr double kDefaultReach = 40.0;

// A point inside (lo, hi) from which the range of the integral is judged.
double start_point(double lo, double hi) {
  if (std::isinf(lo) && std::isinf(hi)) return 0.0;
  if (std::isinf(lo)) return std::min(0.0, hi - 1.0);
  if (std::isinf(hi)) return std::max(0.0, lo + 1.0);
  return 0.5 * (lo + hi);
}
constexpr double kRounding = 8.0 * std::numeric_limits<double>::epsilon();
// Tolerances of the integral over x_k (on the 10-point rule's difference): the fast pass
// with bivariate terms accurate to about 1e-16 absolute, and the relative pass.
constexpr double kRelativeTolerance = 1e-13;
constexpr double kAbsoluteTolerance = 1e-15;
constexpr double kTailRelativeTolerance = 1e-12;

struct Conditional {
  int k, i, j;            // conditioning variable and the other two
  double slope_i, slope_j;  // r_ik, r_jk
  double scale_i, scale_j;  // sqrt(1 - r_ik^2), sqrt(1 - r_jk^2)
  double correlation;     // partial correlation of i and j given k
};

struct Inner {
  double max_absolute = 0.0;  // largest error of a bivariate term
  double max_relative = 0.0;  // largest error relative to its term
};

Probability zero_probability() {
  Probability p;
  p.log_value = -kInf;
  return p;
}

// The integral over x_k of phi(x) B(x), B in the given bivariate mode.
Probability conditional_integral(const double lower[3], const double upper[3], const Conditional& c,
                                 double tail_threshold, double relative_tolerance, double absolute_tolerance) {
  Inner inner;
  PreparedCorrelation prepared = prepare_correlation(c.correlation);
  auto log_f = [&](double x) {
    double lo[2] = {(lower[c.i] - c.slope_i * x) / c.scale_i, (lower[c.j] - c.slope_j * x) / c.scale_j};
    double hi[2] = {(upper[c.i] - c.slope_i * x) / c.scale_i, (upper[c.j] - c.slope_j * x) / c.scale_j};
    Probability b;
    bivariate_rectangle(lo, hi, prepared, &b, tail_threshold);
    inner.max_absolute = std::max(inner.max_absolute, b.error);
    if (b.value > 0.0) inner.max_relative = std::max(inner.max_relative, b.error / b.value);
    return -0.5 * x * x - kLogSqrtTwoPi + b.log_value;
  };
  double log_start = log_f(start_point(lower[c.k], upper[c.k]));
  double reach = log_start > -kInf
                     ? std::sqrt(2.0 * (detail::kTruncationDrop + kReachMargin - kLogSqrtTwoPi - log_start))
                     : kDefaultReach;
  double lo = std::max(lower[c.k], -reach), hi = std::min(upper[c.k], reach);
  LogScaledIntegral integral = integrate_log_concave(log_f, lo, hi, relative_tolerance, absolute_tolerance);

  Probability p;
  p.log_value = integral.log_value;
  p.value = std::exp(integral.log_value);
  // The bivariate errors integrated against phi: at most the largest absolute one times
  // the mass of X_k's interval, and at most the largest relative one times the result.
  double inner_error = std::min(inner.max_absolute * normal_interval(lower[c.k], upper[c.k]),
                                inner.max_relative * p.value);
  p.error = integral.relative_error * p.value + inner_error + kRounding * p.value;
  return p;
}

}  // namespace

Status trivariate_rectangle(const double lower[3], const double upper[3], const double correlations[3],
                            Probability* out) {
  *out = zero_probability();
  for (int v = 0; v < 3; ++v) {
    if (std::isnan(lower[v]) || std::isnan(upper[v])) return fault(kNonFiniteValue, "a bound is NaN");
    if (lower[v] > upper[v]) return fault(kInvalidArgument, "a lower bound is above its upper bound");
    if (std::isnan(correlations[v])) return fault(kNonFiniteValue, "a correlation is NaN");
    if (std::fabs(correlations[v]) > 1.0) return fault(kInvalidArgument, "a correlation is outside [-1, 1]");
  }
  double r[3][3] = {{1.0, correlations[0], correlations[1]},
                    {correlations[0], 1.0, correlations[2]},
                    {correlations[1], correlations[2], 1.0}};
  double determinant = 1.0 + 2.0 * r[1][0] * r[2][0] * r[2][1] - r[1][0] * r[1][0] - r[2][0] * r[2][0] -
                       r[2][1] * r[2][1];
  if (determinant < -kSemidefiniteTolerance) {
    return fault(kNotPositiveSemidefinite, "the correlation matrix is not positive semi-definite");
  }
  if (lies_beyond_log_range(lower, upper, 3)) return ok_status();
  if (lies_beyond_far_tail_limit(lower, upper, 3))
    return fault(kInvalidArgument, "an interval lies beyond 1e6 in a tail: log P is out of the method's reach");
  for (int v = 0; v < 3; ++v) {
    if (!(lower[v] < upper[v])) return ok_status();
  }

  // A pair with |r| = 1 is one variable: X_j = sign X_i.
  for (int i = 0; i < 3; ++i) {
    for (int j = i + 1; j < 3; ++j) {
      if (std::fabs(r[i][j]) < 1.0) continue;
      int m = 3 - i - j;
      double sign = r[i][j];
      double lo_j = sign > 0.0 ? lower[j] : -upper[j], hi_j = sign > 0.0 ? upper[j] : -lower[j];
      double lo[2] = {std::max(lower[i], lo_j), lower[m]};
      double hi[2] = {std::min(upper[i], hi_j), upper[m]};
      if (!(lo[0] < hi[0])) return ok_status();
      return bivariate_rectangle(lo, hi, r[i][m], out);
    }
  }

  // Condition on the variable with the smallest interval probability.
  Conditional c;
  c.k = 0;
  double smallest = 2.0;
  for (int v = 0; v < 3; ++v) {
    double mass = normal_interval(lower[v], upper[v]);
    if (mass < smallest) smallest = mass, c.k = v;
  }
  c.i = c.k == 0 ? 1 : 0;
  c.j = c.k == 2 ? 1 : 2;
  c.slope_i = r[c.i][c.k];
  c.slope_j = r[c.j][c.k];
  c.scale_i = std::sqrt((1.0 - c.slope_i) * (1.0 + c.slope_i));
  c.scale_j = std::sqrt((1.0 - c.slope_j) * (1.0 + c.slope_j));
  double partial = (r[c.i][c.j] - c.slope_i * c.slope_j) / (c.scale_i * c.scale_j);
  c.correlation = std::max(-1.0, std::min(1.0, partial));

  *out = conditional_integral(lower, upper, c, 0.0, kRelativeTolerance, kAbsoluteTolerance);
  if (out->value < kTrivariateTailThreshold) {
    *out = conditional_integral(lower, upper, c, kBivariateTailThreshold, kTailRelativeTolerance, 0.0);
  }
  // The bivariate terms clamp their conditional bounds: a log below -kFarTailLog may
  // have been raised by that (a log of -inf is left: a singular matrix can make P = 0).
  if (out->log_value < -kFarTailLog && std::isfinite(out->log_value)) {
    *out = zero_probability();
    return fault(kInvalidArgument, "log P lies below -1e11, out of the method's reach");
  }
  return ok_status();
}

}  // namespace velmor::engine::mvn
