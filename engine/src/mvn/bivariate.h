// Normal distribution functions and bivariate normal rectangle probabilities.
//
// normal_cdf, normal_ccdf: Phi(x) and 1 - Phi(x) from std::erfc, with the rounding of
// x / sqrt(2) corrected to first order, so both tails keep full relative accuracy down to
// the smallest subnormal. log_normal_cdf: log Phi(x), from erfc where Phi is a normal
// double and from the asymptotic series of the Mills ratio below x = -37, so it stays
// accurate (about 1e-16 relative to |log Phi|) where Phi underflows. The interval
// functions give Phi(b) - Phi(a) and its log without cancelling tails.
//
// bivariate_rectangle: P(a1 < X1 < b1, a2 < X2 < b2) for a standard bivariate normal
// pair with correlation r in [-1, 1], bounds +-inf allowed. r = 0 and |r| = 1 are closed
// forms (products and intervals). Otherwise the rectangle is the signed sum of upper
// orthants L(h, k, r) = P(X1 > h, X2 > k), each an integral over the correlation of the
// bivariate density (its derivative in r): for |r| < 0.925 over theta = asin(rho) from
// 0 to asin(r) on top of the independent product, by Gauss-Legendre with 6, 12 or 20
// points as |r| grows; for |r| >= 0.925 from the degenerate orthant at r = +-1, in the
// variable x = sqrt(1 - rho^2), which removes the singularity at |rho| = 1, with the
// first terms of the integrand's series in x^2 integrated in closed form and the smooth
// remainder by 20-point Gauss-Legendre. Absolute accuracy about 1e-16; the error figure
// is the difference from the next smaller rule. When that value is below
// kBivariateTailThreshold, which costs relative accuracy, the probability is recomputed
// as the one-dimensional integral of phi(x1) times the conditional interval probability
// of X2, a log-concave integrand integrated in log-scaled form by adaptive
// Gauss-Legendre around its peak: relative accuracy about 1e-14 and a log value that
// stays accurate when the probability underflows (bounds up to about 1e6 in size). Its
// error figure adds to the integrator's estimate the rounding that exp carries from the
// log integrand (units of its largest size) and, at its largest over the nodes, that of
// the conditional bounds (y - r x) / s times the rate at which the log of the
// conditional mass moves with them (a narrow interval far out loses most). Values formed
// as exp of a log (r = 0 products, intervals at |r| = 1) count the log's rounding too, and
// an interval on one side of 0 the rounding of the nearer tail it is taken from.
//
// Every function here is pure: no module state, safe from any thread.
#pragma once

#include "status.h"

namespace velmor::engine::mvn {

double normal_pdf(double x);
double normal_cdf(double x);
double normal_ccdf(double x);
double log_normal_cdf(double x);

// Phi(b) - Phi(a) and its log for a <= b (0 and -inf for a >= b); infinite ends allowed.
double normal_interval(double a, double b);
double log_normal_interval(double a, double b);
// A bound on the rounding error of normal_interval(a, b): a few units of the terms it
// subtracts (the nearer tail for an interval on one side of 0, which may far exceed the
// interval itself when it is narrow).
double normal_interval_error(double a, double b);

// A probability with its log (accurate also when value underflows to 0) and an estimate
// of the absolute error of value.
struct Probability {
  double value = 0.0;
  double log_value = 0.0;
  double error = 0.0;
};

// Below this the orthant sum hands over to the log-scaled integral.
constexpr double kBivariateTailThreshold = 1e-6;

// Bounds beyond this are moved to it inside the integrals of the bivariate and
// trivariate methods, which therefore refuse a rectangle with an interval lying wholly
// beyond it in a tail (log P below -5e11, out of their reach)...
constexpr double kFarTailLimit = 1e6;
// Trivariate results with log P below -kFarTailLog are refused too: the bivariate terms
// clamp their conditional bounds (scaled by 1 / sqrt(1 - r^2)), which could have raised
// them.
constexpr double kFarTailLog = 1e11;
// ...unless the interval lies beyond this, where log Q(x) < -x^2 / 2 is below -DBL_MAX:
// P is then 0 and log P -inf in double precision.
constexpr double kLogRangeLimit = 1.9e154;

// Whether some interval i < n lies wholly beyond kLogRangeLimit in a tail while none
// is empty: P = 0, log P = -inf.
bool lies_beyond_log_range(const double* lower, const double* upper, int n);

// Whether some interval i < n lies wholly beyond kFarTailLimit in a tail
// (lower > kFarTailLimit or upper < -kFarTailLimit) while none is empty (lower = upper,
// which makes P = 0 exactly).
bool lies_beyond_far_tail_limit(const double* lower, const double* upper, int n);

// P(lower[i] < X[i] < upper[i], i = 0, 1) for correlation r. Faults: kNonFiniteValue for
// a NaN bound or r, kInvalidArgument for lower > upper or |r| > 1 (out is then zeroed), an
// interval wholly beyond kFarTailLimit in a tail (beyond kLogRangeLimit: P = 0, log -inf),
// or a log P of -inf for a rectangle of positive probability (it underflowed).
// tail_threshold: results below it are recomputed by the log-scaled integral (0 keeps
// the orthant sum, the fast choice of callers that need absolute accuracy only).
Status bivariate_rectangle(const double lower[2], const double upper[2], double r, Probability* out,
                           double tail_threshold = kBivariateTailThreshold);

// The rules of the orthant integral laid out for one correlation (nodes, weights and
// their sines or roots), so that many rectangles of one correlation share them.
constexpr int kMaxOrthantNodes = 20;

struct LaidOutRule {
  int count = 0;
  double weight[kMaxOrthantNodes], node[kMaxOrthantNodes], scale[kMaxOrthantNodes], inverse[kMaxOrthantNodes];
};

struct OrthantRules {
  bool near_one = false;     // |r| >= 0.925: the form from r = +-1
  double as = 0.0, a = 0.0;  // 1 - r^2 and its root, in that form
  LaidOutRule fine, coarse;  // the rule and the next smaller one (for the error figure)
};

// A correlation r in [-1, 1] with its rules for r and -r (rectangles are mirrored into
// the upper tail, which may negate r).
struct PreparedCorrelation {
  double r = 0.0;
  OrthantRules same, mirrored;
};

PreparedCorrelation prepare_correlation(double r);

// As above, for a prepared correlation (checked by whoever prepared it): the same bits.
Status bivariate_rectangle(const double lower[2], const double upper[2], const PreparedCorrelation& prepared,
                           Probability* out, double tail_threshold = kBivariateTailThreshold);

// The upper orthant P(X1 > h, X2 > k) by the integral over the correlation (absolute
// accuracy about 1e-16); *error, when given, receives the rule-difference estimate.
double bivariate_upper_orthant(double h, double k, double r, double* error = nullptr);

}  // namespace velmor::engine::mvn
