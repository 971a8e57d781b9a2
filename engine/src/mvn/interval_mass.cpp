// Logarithms of normal tails and interval masses; see interval_mass.h.
#include "mvn/interval_mass.h"

#include <cmath>

namespace velmor::engine::mvn {

namespace {

constexpr double kInvSqrt2 = 0.70710678118654752440;
constexpr double kLogSqrt2Pi = 0.91893853320467274178;
// Past this point the tail is taken from the asymptotic series (erfc would approach the
// subnormal range near x = 37.5).
constexpr double kSeriesStart = 35.0;
constexpr int kSeriesTerms = 8;

double upper_tail(double x) { return 0.5 * std::erfc(x * kInvSqrt2); }

// log Q(x) for x >= kSeriesStart: Q(x) = phi(x) / x * (1 - 1/x^2 + 3/x^4 - 15/x^6 ...).
double log_upper_tail_series(double x) {
  const double inv_x2 = 1.0 / (x * x);
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < kSeriesTerms; ++k) {
    term *= -(2.0 * k - 1.0) * inv_x2;
    sum += term;
  }
  return -0.5 * x * x - kLogSqrt2Pi - std::log(x) + std::log(sum);
}

// log (Q(near) - Q(far)) for 0 <= near < far.
double log_tail_difference(double near, double far) {
  if (near < kSeriesStart) {
    const double q_near = upper_tail(near);
    const double q_far = upper_tail(far);
    if (q_far <= 0.5 * q_near) return std::log(q_near - q_far);
    return std::log(q_near) + std::log(-std::expm1(std::log(q_far) - std::log(q_near)));
  }
  const double log_near = log_upper_tail_series(near);
  if (std::isinf(far)) return log_near;
  return log_near + std::log(-std::expm1(log_upper_tail_series(far) - log_near));
}

// Q(near) - Q(far) for 0 <= near < far.
double tail_difference(double near, double far) {
  const double q_near = upper_tail(near);
  const double q_far = upper_tail(far);
  if (q_far <= 0.5 * q_near) return q_near - q_far;
  return std::exp(log_tail_difference(near, far));
}

}  // namespace

double log_upper_tail(double x) {
  if (x >= kSeriesStart) return std::isinf(x) ? -INFINITY : log_upper_tail_series(x);
  if (x < 0.0) return std::log1p(-upper_tail(-x));
  return std::log(upper_tail(x));
}

double log_interval_mass(double alpha, double beta) {
  if (alpha >= 0.0) return log_tail_difference(alpha, beta);
  if (beta <= 0.0) return log_tail_difference(-beta, -alpha);
  return std::log(0.5 * (std::erf(beta * kInvSqrt2) - std::erf(alpha * kInvSqrt2)));
}

}  // namespace velmor::engine::mvn

namespace velmor::engine::mvn {

double interval_mass(double alpha, double beta) {
  if (alpha >= 0.0) return tail_difference(alpha, beta);
  if (beta <= 0.0) return tail_difference(-beta, -alpha);
  return 0.5 * (std::erf(beta * kInvSqrt2) - std::erf(alpha * kInvSqrt2));
}

}  // namespace velmor::engine::mvn
