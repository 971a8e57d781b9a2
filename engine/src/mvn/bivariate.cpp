// Normal functions and bivariate normal rectangle probabilities; the methods and their
// limits are described in bivariate.h.
#include "mvn/bivariate.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mvn/log_concave.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTwoPi = 6.283185307179586476925;
constexpr double kSqrtTwoPi = 2.506628274631000502416;
constexpr double kLogSqrtTwoPi = 0.9189385332046727417803;
constexpr double kInvSqrtTwoPi = 0.3989422804014326779399;
// sqrt(1/2) split into a double and the rest, for the rounding of x / sqrt(2).
constexpr double kSqrtHalf = 0.70710678118654757;
constexpr double kSqrtHalfLow = -4.8336466567264567e-17;
constexpr double kTwoOverSqrtPi = 1.128379167095512573896;
constexpr double kRatioAsymptotic = 20.0;
// Below this |x|, erf(x / sqrt 2) is smaller than the tail area 1 - Phi(|x|) (equal where
// Phi = 2/3), so interval masses are taken from erf.
constexpr double kCentralRange = 0.43;
// exp(x) is 0 in double precision below this.
constexpr double kExpUnderflow = -746.0;
// Below this Phi is computed from the asymptotic series (Phi(-37) is about 6e-300).
constexpr double kAsymptoticStart = -37.0;
constexpr int kAsymptoticTerms = 12;
// |r| from which the orthant is taken from the degenerate orthant at r = +-1.
constexpr double kNearOneCorrelation = 0.925;
// Bounds are kept within this size in the log-scaled integral (the probability is 0 in
// double precision long before, and its log of size 5e11 keeps 5 digits); a rectangle
// that lies beyond it in a tail is refused by the entries.
constexpr double kBoundLimit = kFarTailLimit;
// Range of the integral when the integrand vanishes at the start point.
constexpr double kDefaultReach = 40.0;
// Relative tolerance of the log-scaled integral (on the 10-point rule's difference).
constexpr double kTailRelativeTolerance = 1e-14;

// Gauss-Legendre nodes in (0, 1) and weights on [-1, 1]; for an even count one of each
// +-pair, for 3 points the middle node has node 0 and its weight listed once (handled
// by the caller as a pair with half weight).
constexpr double kGauss3[2][2] = {{0.77459666924148338, 0.55555555555555556}, {0.0, 0.88888888888888889}};
constexpr double kGauss6[3][2] = {{0.93246951420315203, 0.17132449237917034},
                                  {0.66120938646626451, 0.36076157304813861},
                                  {0.23861918608319691, 0.46791393457269105}};
constexpr double kGauss12[6][2] = {
    {0.98156063424671925, 0.047175336386511827}, {0.90411725637047486, 0.10693932599531843},
    {0.76990267419430469, 0.16007832854334623},  {0.58731795428661745, 0.20316742672306592},
    {0.36783149899818019, 0.23349253653835481},  {0.12523340851146892, 0.24914704581340278}};
using detail::kGaussLegendre20;

struct Rule {
  const double (*nodes)[2];
  int pairs;
};

// x / sqrt(2) as a rounded value and the remainder of that rounding.
void scaled_argument(double x, double* t, double* remainder) {
  *t = x * kSqrtHalf;
  *remainder = std::isfinite(*t) ? std::fma(x, kSqrtHalf, -*t) + x * kSqrtHalfLow : 0.0;
}

// 0.5 erfc(t + remainder) to first order in the remainder, which matters in the upper
// tail (the relative error there grows like 2 t remainder): erfc'(t) / erfc(t) =
// -(2/sqrt(pi)) e^(-t^2) / erfc(t), close to -(2t + 1/t) beyond kRatioAsymptotic.
// An underflowed value stays 0 (far out, ratio * remainder overflows: 0 * inf).
double half_erfc(double t, double remainder) {
  double value = 0.5 * std::erfc(t);
  if (t > 1.0 && t < kInf && value > 0.0) {
    double ratio = t > kRatioAsymptotic ? 2.0 * t + 1.0 / t : kTwoOverSqrtPi * std::exp(-t * t) / (2.0 * value);
    value *= 1.0 - ratio * remainder;
  }
  return value;
}

// log Phi(x) for x < kAsymptoticStart: log phi(x) - log|x| + log(1 - 1/x^2 + 3/x^4 - ...).
double log_normal_cdf_asymptotic(double x) {
  double inv_square = 1.0 / (x * x);
  double term = 1.0, sum = 1.0;
  for (int k = 1; k <= kAsymptoticTerms; ++k) {
    term *= -(2.0 * k - 1.0) * inv_square;
    sum += term;
  }
  return -0.5 * x * x - kLogSqrtTwoPi - std::log(-x) + std::log(sum);
}

// exp(x), with the arguments where it underflows to 0 answered at once (the library's
// slow path for them costs more than the rest of an orthant integral).
double exp_or_zero(double x) { return x < kExpUnderflow ? 0.0 : std::exp(x); }

// log(exp(big) - exp(small)) for big >= small.
double log_difference(double big, double small) {
  if (!(small > -kInf) || !(big > -kInf)) return big;
  return big + std::log1p(-std::exp(small - big));
}

double orthant_at_zero(double h, double k) { return normal_ccdf(h) * normal_ccdf(k); }

// One Gauss-Legendre rule laid out on the integration variable of the orthant integral
// for one r, so that the sines, square roots and weights are shared by the orthants of
// a rectangle. Theta form: node value sin(theta), scale 1 / cos^2(theta). Near-one form:
// node value x^2, scale x^2 / (1 + rho)^2, inverse 1 / rho.
// Each +-pair of nodes of the rule on [0, length]; a node at 0 (odd rules) counted once.
template <class Place>
void lay_out(const double (*nodes)[2], int pairs, double length, const Place& place, LaidOutRule* rule) {
  double half = 0.5 * length;
  rule->count = 0;
  for (int i = 0; i < pairs; ++i) {
    for (double side : {-1.0, 1.0}) {
      if (nodes[i][0] == 0.0 && side > 0.0) continue;
      int n = rule->count++;
      rule->weight[n] = nodes[i][1] * half;
      place(half * (1.0 + side * nodes[i][0]), rule, n);
    }
  }
}

OrthantRules make_rules(double r) {
  OrthantRules rules;
  double magnitude = std::fabs(r);
  if (magnitude < kNearOneCorrelation) {
    auto place = [](double theta, LaidOutRule* rule, int n) {
      double sn = std::sin(theta);
      rule->node[n] = sn;
      rule->scale[n] = 1.0 / ((1.0 - sn) * (1.0 + sn));
      rule->weight[n] /= kTwoPi;
    };
    double length = std::asin(r);
    if (magnitude < 0.3) {
      lay_out(kGauss6, 3, length, place, &rules.fine);
      lay_out(kGauss3, 2, length, place, &rules.coarse);
    } else if (magnitude < 0.75) {
      lay_out(kGauss12, 6, length, place, &rules.fine);
      lay_out(kGauss6, 3, length, place, &rules.coarse);
    } else {
      lay_out(kGaussLegendre20, 10, length, place, &rules.fine);
      lay_out(kGauss12, 6, length, place, &rules.coarse);
    }
    return rules;
  }
  rules.near_one = true;
  rules.as = (1.0 - magnitude) * (1.0 + magnitude);
  rules.a = std::sqrt(rules.as);
  auto place = [](double x, LaidOutRule* rule, int n) {
    double xs = x * x;
    double rho = std::sqrt((1.0 - x) * (1.0 + x));
    rule->node[n] = xs;
    // (1 - rho) / (1 + rho) = x^2 / (1 + rho)^2, without cancellation.
    rule->scale[n] = xs / ((1.0 + rho) * (1.0 + rho));
    rule->inverse[n] = 1.0 / rho;
  };
  lay_out(kGaussLegendre20, 10, rules.a, place, &rules.fine);
  lay_out(kGauss12, 6, rules.a, place, &rules.coarse);
  return rules;
}

// (1/2pi) int_0^asin(r) exp(-(h^2 + k^2 - 2 h k sin t) / (2 cos^2 t)) dt.
double theta_integral(double h, double k, const LaidOutRule& rule) {
  double hs = 0.5 * (h * h + k * k), hk = h * k;
  double sum = 0.0;
  for (int n = 0; n < rule.count; ++n) sum += rule.weight[n] * exp_or_zero((rule.node[n] * hk - hs) * rule.scale[n]);
  return sum;
}

// The remainder int_0^a exp(-(bs/x^2 + hk)/2) (g(x) - 1 - c x^2 - c d x^4) dx of the
// near-one form (see near_one_correction).
double remainder_integral(double hk, double bs, double c, double d, const LaidOutRule& rule) {
  double sum = 0.0;
  for (int n = 0; n < rule.count; ++n) {
    double xs = rule.node[n];
    double exponent = -0.5 * (bs / xs + hk);
    double series = 1.0 + c * xs * (1.0 + d * xs);
    // Exponents combined: hk may be large and negative.
    double g = exp_or_zero(exponent - 0.5 * hk * rule.scale[n]) * rule.inverse[n];
    sum += rule.weight[n] * (g - exp_or_zero(exponent) * series);
  }
  return sum;
}

// int_r^1 of the bivariate density in rho, for 0 < r < 1, in x = sqrt(1 - rho^2):
// (1/2pi) int_0^a exp(-(h-k)^2/(2x^2) - hk/2) g(x) dx with g = exp(-hk x^2 / (2(1+rho)^2)) / rho
// = 1 + c x^2 + c d x^4 + O(x^6), c = (4 - hk)/8, d = (12 - hk)/16. The series part is
// integrated in closed form (J0 = int_0^a e^(-bs/2x^2) = a E - b sqrt(2pi) Phi(-b/a),
// J1 = (a^3 E - bs J0)/3, J2 = (a^5 E - bs J1)/5, E = e^(-bs/2a^2)), the rest by the rule.
double near_one_correction(double h, double k, const OrthantRules& rules, double* error) {
  double as = rules.as, a = rules.a;
  double bs = (h - k) * (h - k);
  double b = std::fabs(h - k);
  double hk = h * k;
  double c = (4.0 - hk) / 8.0;
  double d = (12.0 - hk) / 16.0;
  double poly0 = 1.0 - c * bs * (1.0 - d * bs / 5.0) / 3.0;
  double closed = a * exp_or_zero(-0.5 * (bs / as + hk)) * (poly0 + c * as / 3.0 + c * d * as * as / 5.0 - c * d * bs * as / 15.0);
  if (b > 0.0) closed -= b * kSqrtTwoPi * exp_or_zero(log_normal_cdf(-b / a) - 0.5 * hk) * poly0;
  double fine = remainder_integral(hk, bs, c, d, rules.fine);
  double coarse = remainder_integral(hk, bs, c, d, rules.coarse);
  *error = std::fabs(fine - coarse) / kTwoPi;
  return (closed + fine) / kTwoPi;
}

double ordered_max(double h, double k) { return h > k ? h : k; }

// Rounding in forming a value from a few terms, relative, and the absolute floor of the
// orthant sums (terms of size up to 1 cancelling).
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
double rounding_allowance(double value) { return 8.0 * kEpsilon * value; }
constexpr double kOrthantRounding = 1e-17;

// A value formed as exp(log_value): the log's rounding, relative to it, becomes a
// relative error of the value of that many units of |log_value|.
double log_rounding_allowance(double value, double log_value) {
  if (!(value > 0.0)) return 0.0;
  return rounding_allowance(value) + 2.0 * kEpsilon * std::fabs(log_value) * value;
}

}  // namespace

double normal_pdf(double x) { return kInvSqrtTwoPi * std::exp(-0.5 * x * x); }

double normal_cdf(double x) {
  double t, remainder;
  scaled_argument(-x, &t, &remainder);
  return half_erfc(t, remainder);
}

double normal_ccdf(double x) {
  double t, remainder;
  scaled_argument(x, &t, &remainder);
  return half_erfc(t, remainder);
}

double log_normal_cdf(double x) {
  if (std::isnan(x)) return x;
  if (x < kAsymptoticStart) return log_normal_cdf_asymptotic(x);
  if (x > 0.0) return std::log1p(-normal_ccdf(x));
  return std::log(normal_cdf(x));
}

double normal_interval(double a, double b) {
  if (!(a < b)) return 0.0;
  // Straddling 0, or within the central range where erf is smaller than the tail areas:
  // the difference of erf values has no cancelling large terms.
  if ((a < 0.0 && b > 0.0) || (std::fabs(a) <= kCentralRange && std::fabs(b) <= kCentralRange)) {
    return 0.5 * (std::erf(b * kSqrtHalf) - std::erf(a * kSqrtHalf));
  }
  if (b <= 0.0) return normal_cdf(b) - normal_cdf(a);
  return normal_ccdf(a) - normal_ccdf(b);
}

double normal_interval_error(double a, double b) {
  constexpr double kTermRounding = 4.0 * std::numeric_limits<double>::epsilon();
  if (!(a < b)) return 0.0;
  if ((a < 0.0 && b > 0.0) || (std::fabs(a) <= kCentralRange && std::fabs(b) <= kCentralRange)) {
    return kTermRounding * 0.5 * (std::fabs(std::erf(b * kSqrtHalf)) + std::fabs(std::erf(a * kSqrtHalf)));
  }
  if (b <= 0.0) return kTermRounding * (normal_cdf(b) + normal_cdf(a));
  return kTermRounding * (normal_ccdf(a) + normal_ccdf(b));
}

double log_normal_interval(double a, double b) {
  if (!(a < b)) return -kInf;
  double value = normal_interval(a, b);
  if (value >= std::numeric_limits<double>::min()) return std::log(value);
  // Far in a tail, from the logs of the tail areas.
  if (b <= 0.0) return log_difference(log_normal_cdf(b), log_normal_cdf(a));
  return log_difference(log_normal_cdf(-a), log_normal_cdf(-b));
}

namespace {

double orthant(double h, double k, double r, const OrthantRules& rules, double* error) {
  *error = 0.0;
  if (h == kInf || k == kInf) return 0.0;
  if (h == -kInf) return normal_ccdf(k);
  if (k == -kInf) return normal_ccdf(h);
  if (r == 0.0) return orthant_at_zero(h, k);
  if (r >= 1.0) return normal_ccdf(ordered_max(h, k));
  if (r <= -1.0) return normal_interval(h, -k);
  double value;
  if (!rules.near_one) {
    double integral = theta_integral(h, k, rules.fine);
    *error = std::fabs(integral - theta_integral(h, k, rules.coarse));
    value = orthant_at_zero(h, k) + integral;
  } else if (r > 0.0) {
    value = normal_ccdf(ordered_max(h, k)) - near_one_correction(h, k, rules, error);
  } else {
    // L(h, k, r) = Phi(-h) - L(h, -k, -r) = P(h < X1 < -k) + the correction at (h, -k, -r).
    value = normal_interval(h, -k) + near_one_correction(h, -k, rules, error);
  }
  *error += rounding_allowance(std::fabs(value)) + kOrthantRounding;
  return std::min(1.0, std::max(0.0, value));
}

}  // namespace

double bivariate_upper_orthant(double h, double k, double r, double* error) {
  double ignored;
  return orthant(h, k, r, make_rules(r), error ? error : &ignored);
}

namespace {

struct Interval {
  double lo, hi;
};

Probability from_value(double value, double error) {
  Probability p;
  p.value = value;
  p.log_value = value > 0.0 ? std::log(value) : -kInf;
  p.error = error;
  return p;
}

Probability from_log(double log_value, double error) {
  Probability p;
  p.log_value = log_value;
  p.value = std::exp(log_value);
  p.error = error;
  return p;
}

// The error of Phi(b) - Phi(a) and its log: an interval on one side of 0 is a difference
// of two tails, each rounded to a few units of its own size, so the nearer tail's
// rounding counts (relative to the value, the ratio of that tail to the interval).
double interval_allowance(Interval x, double value, double log_value) {
  double allowance = log_rounding_allowance(value, log_value);
  if (!(x.lo >= 0.0 || x.hi <= 0.0) || !(value > 0.0)) return allowance;
  double log_near_tail = x.lo >= 0.0 ? log_normal_cdf(-x.lo) : log_normal_cdf(x.hi);
  return allowance + rounding_allowance(value) * std::exp(log_near_tail - log_value);
}

Probability interval_probability(Interval x) {
  double log_value = log_normal_interval(x.lo, x.hi);
  double value = std::exp(log_value);
  return from_log(log_value, interval_allowance(x, value, log_value));
}

// The signed sum of the four upper orthants of the rectangle.
Probability orthant_sum(Interval x, Interval y, double r, const OrthantRules& rules) {
  const double hs[2] = {x.lo, x.hi}, ks[2] = {y.lo, y.hi};
  const double signs[2][2] = {{1.0, -1.0}, {-1.0, 1.0}};
  double value = 0.0, error = 0.0;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      double term_error = 0.0;
      value += signs[i][j] * orthant(hs[i], ks[j], r, rules, &term_error);
      error += term_error;
    }
  }
  value = std::min(1.0, std::max(0.0, value));
  return from_value(value, error);
}

// Finite bounds beyond kBoundLimit are moved to it (infinite ones stay).
double clamp_bound(double x) {
  if (std::isinf(x)) return x;
  return std::max(-kBoundLimit, std::min(kBoundLimit, x));
}

// A point inside (lo, hi) from which the range of the integral is judged.
double start_point(double lo, double hi) {
  if (std::isinf(lo) && std::isinf(hi)) return 0.0;
  if (std::isinf(lo)) return std::min(0.0, hi - 1.0);
  if (std::isinf(hi)) return std::max(0.0, lo + 1.0);
  return 0.5 * (lo + hi);
}

// Relative error of P(alpha < Z < beta) from the rounding of the conditional bounds
// alpha = (lo - r t) / s, beta = (hi - r t) / s: each finite bound is off by about
// 2 eps (|bound| + |r t|) / s, and the log of the mass moves with a bound at most at the
// rate |bound| + 1 / (beta - alpha) + 1 (the density at the bound over the mass).
double conditional_bound_rounding(double lo, double hi, double r, double t, double s, double alpha, double beta) {
  double rate_of_width = std::isfinite(beta - alpha) ? 1.0 / (beta - alpha) : 0.0;
  double sensitivity = 0.0;
  if (std::isfinite(lo)) sensitivity += (std::fabs(lo) + std::fabs(r * t)) / s * (std::fabs(alpha) + rate_of_width + 1.0);
  if (std::isfinite(hi)) sensitivity += (std::fabs(hi) + std::fabs(r * t)) / s * (std::fabs(beta) + rate_of_width + 1.0);
  return 2.0 * kEpsilon * sensitivity;
}

// int over x in X of phi(x) P(Y in (y.lo - r x, y.hi - r x) / s) dx, log-scaled. The
// error figure adds the integrator's estimate, the rounding of the log integrand's
// terms (t^2 / 2 and the log of the mass, carried by exp) and, at its largest over the
// nodes, the rounding of the conditional bounds.
Probability conditional_integral(Interval x, Interval y, double r) {
  double s = std::sqrt((1.0 - r) * (1.0 + r));
  double largest_log = 0.0, largest_bound_rounding = 0.0;
  auto log_f = [&](double t) {
    double alpha = (y.lo - r * t) / s, beta = (y.hi - r * t) / s;
    double log_mass = log_normal_interval(alpha, beta);
    if (log_mass > -kInf) {
      largest_log = std::max(largest_log, 0.5 * t * t - log_mass);
      largest_bound_rounding = std::max(largest_bound_rounding, conditional_bound_rounding(y.lo, y.hi, r, t, s, alpha, beta));
    }
    return -0.5 * t * t - kLogSqrtTwoPi + log_mass;
  };
  // Outside |t| <= reach, phi(t) alone is below e^-(kTruncationDrop + 5) of the mass at a
  // point inside the interval, so the range is cut there.
  double log_start = log_f(start_point(x.lo, x.hi));
  double reach = log_start > -kInf ? std::sqrt(2.0 * (detail::kTruncationDrop + 5.0 - kLogSqrtTwoPi - log_start))
                                   : kDefaultReach;
  double lo = std::max(x.lo, -reach), hi = std::min(x.hi, reach);
  LogScaledIntegral integral = integrate_log_concave(log_f, lo, hi, kTailRelativeTolerance, 0.0);
  double value = std::exp(integral.log_value);
  double rounding = log_rounding_allowance(value, integral.log_value) +
                    (2.0 * kEpsilon * largest_log + largest_bound_rounding) * value;
  return from_log(integral.log_value, integral.relative_error * value + rounding);
}


// The rectangle for a valid r; rules for r and -r from prepared, or laid out here.
void rectangle(const double lower[2], const double upper[2], double r, const PreparedCorrelation* prepared,
               Probability* out, double tail_threshold) {
  *out = Probability{};
  out->log_value = -kInf;
  Interval x = {clamp_bound(lower[0]), clamp_bound(upper[0])};
  Interval y = {clamp_bound(lower[1]), clamp_bound(upper[1])};
  if (!(x.lo < x.hi) || !(y.lo < y.hi)) return;
  if (r == 1.0) {
    *out = interval_probability({std::max(x.lo, y.lo), std::min(x.hi, y.hi)});
    return;
  }
  if (r == -1.0) {
    *out = interval_probability({std::max(x.lo, -y.hi), std::min(x.hi, -y.lo)});
    return;
  }
  if (r == 0.0) {
    Probability px = interval_probability(x), py = interval_probability(y);
    *out = from_log(px.log_value + py.log_value, 0.0);
    out->error = px.error * py.value + py.error * px.value + log_rounding_allowance(out->value, out->log_value);
    return;
  }
  // Mirror each variable so that its interval leans to the upper tail; the orthant terms
  // at the lower bounds then carry the mass and the others are smaller.
  double sign = 1.0;
  if (x.lo + x.hi < 0.0) x = {-x.hi, -x.lo}, sign = -sign;
  if (y.lo + y.hi < 0.0) y = {-y.hi, -y.lo}, sign = -sign;
  if (prepared) {
    *out = orthant_sum(x, y, sign * r, sign > 0.0 ? prepared->same : prepared->mirrored);
  } else {
    *out = orthant_sum(x, y, sign * r, make_rules(sign * r));
  }
  if (out->value < tail_threshold) {
    // Integrate over the variable with the smaller interval probability (compared in logs
    // when both underflow).
    const double mass_x = normal_interval(x.lo, x.hi), mass_y = normal_interval(y.lo, y.hi);
    if (mass_y < mass_x ||
        (mass_y == 0.0 && mass_x == 0.0 && log_normal_interval(y.lo, y.hi) < log_normal_interval(x.lo, x.hi)))
      std::swap(x, y);
    *out = conditional_integral(x, y, sign * r);
  }
}

Status check_bounds(const double lower[2], const double upper[2]) {
  for (int i = 0; i < 2; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i])) return fault(kNonFiniteValue, "a bound is NaN");
    if (lower[i] > upper[i]) return fault(kInvalidArgument, "a lower bound is above its upper bound");
  }
  return ok_status();
}

}  // namespace

namespace {

// An interval from the limit on (or to it) counts when its other end is finite: clamped,
// it would be empty.
bool lies_beyond(const double* lower, const double* upper, int n, double limit) {
  bool beyond = false;
  for (int i = 0; i < n; ++i) {
    if (lower[i] == upper[i]) return false;
    if (lower[i] > limit || upper[i] < -limit) beyond = true;
    if ((lower[i] == limit && std::isfinite(upper[i])) || (upper[i] == -limit && std::isfinite(lower[i])))
      beyond = true;
  }
  return beyond;
}

}  // namespace

bool lies_beyond_far_tail_limit(const double* lower, const double* upper, int n) {
  return lies_beyond(lower, upper, n, kFarTailLimit);
}

bool lies_beyond_log_range(const double* lower, const double* upper, int n) {
  return lies_beyond(lower, upper, n, kLogRangeLimit);
}

PreparedCorrelation prepare_correlation(double r) {
  PreparedCorrelation prepared;
  prepared.r = r;
  prepared.same = make_rules(r);
  prepared.mirrored = make_rules(-r);
  return prepared;
}

Status bivariate_rectangle(const double lower[2], const double upper[2], double r, Probability* out,
                           double tail_threshold) {
  *out = Probability{};
  out->log_value = -kInf;
  Status status = check_bounds(lower, upper);
  if (!status.ok()) return status;
  if (std::isnan(r)) return fault(kNonFiniteValue, "the correlation is NaN");
  if (std::fabs(r) > 1.0) return fault(kInvalidArgument, "the correlation is outside [-1, 1]");
  if (lies_beyond_log_range(lower, upper, 2)) return ok_status();
  if (lies_beyond_far_tail_limit(lower, upper, 2))
    return fault(kInvalidArgument, "an interval lies beyond 1e6 in a tail: log P is out of the method's reach");
  rectangle(lower, upper, r, nullptr, out, tail_threshold);
  // An empty interval, or disjoint ones at |r| = 1, give an exact log of -inf; any other
  // rectangle has P > 0.
  const bool exact_zero = out->log_value == -kInf &&
                          (std::fabs(r) == 1.0 || lower[0] == upper[0] || lower[1] == upper[1]);
  if (out->log_value == -kInf && !exact_zero)
    return fault(kInvalidArgument, "log P underflowed: the rectangle lies out of the method's reach");
  return ok_status();
}

Status bivariate_rectangle(const double lower[2], const double upper[2], const PreparedCorrelation& prepared,
                           Probability* out, double tail_threshold) {
  *out = Probability{};
  out->log_value = -kInf;
  Status status = check_bounds(lower, upper);
  if (!status.ok()) return status;
  rectangle(lower, upper, prepared.r, &prepared, out, tail_threshold);
  return ok_status();
}

}  // namespace velmor::engine::mvn
