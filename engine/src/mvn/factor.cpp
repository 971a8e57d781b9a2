// One-factor rectangle probabilities and the detection of one-factor matrices; see
// factor.h for the method and its limits.
#include "mvn/factor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "mvn/interval_mass.h"
#include "mvn/legendre_rules.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kLogSqrt2Pi = 0.91893853320467274178;
// The integration range: where the log integrand lies within this of its peak.
constexpr double kLogRange = 40.0;
// No peak or range end is sought beyond |t| = kFarT (phi(t) is e^-5e5 there), or beyond
// twice the farthest factor edge |bound / l_i| when that is farther: the peak of a
// rectangle far out lies inside its edges. Edges are taken to kFarthestT at most.
constexpr double kFarT = 1.0e3;
constexpr double kFarthestT = 1.0e300;
// Beyond log P = -kFarthestLog the rounding of the log integrand (about 4.4e-16 of its
// size) reaches 1e-2 and the quadrature no longer resolves the integrand's peak: such a
// rectangle is refused rather than given a value that may be wrong.
constexpr double kFarthestLog = 2.0e13;
constexpr int kPeakIterations = 100;
constexpr int kRangeBisections = 6;
// Panel acceptance: the two rules agree to this fraction of the integral.
constexpr double kPanelTolerance = 1e-13;
constexpr int kMaxHalvings = 30;
constexpr int kFirstPanels = 4;
constexpr int kMaxPanels = 512;
// A panel wider than this many conditional scales s_i / |l_i| is halved when factor i's
// edge lies within kEdgeReach of those scales of it.
constexpr double kEdgePanelUnits = 16.0;
constexpr double kEdgeReach = 8.0;
// Up to this many variables the working arrays live on the stack.
constexpr std::size_t kStackVariables = 64;

// Relative rounding error per factor, and per unit of |log P| once exp is taken.
constexpr double kRoundoff = 4.4e-16;
// Products of factors are kept above this (far from the subnormal range).
constexpr double kSafeFactor = 1e-280;

struct Factor {
  double lower;
  double upper;
  double loading;
  double scale;  // sqrt(1 - loading^2)
};

// The log integrand g(t) = log phi(t) + sum_i log mass_i(t) and its derivative.
struct LogIntegrand {
  const Factor* factors;
  std::size_t count;
  double constant;  // sum of the logs of factors that do not depend on t
  double far;       // peak and range ends are sought within |t| <= far

  // The factors are multiplied directly and one log taken of the product, which is
  // folded into the sum of logs before it can underflow; a factor too small to multiply
  // safely goes into the sum as its own log.
  double value(double t) const {
    double g = -0.5 * t * t - kLogSqrt2Pi + constant;
    double product = 1.0;
    for (std::size_t i = 0; i < count; ++i) {
      const Factor& f = factors[i];
      const double alpha = (f.lower - f.loading * t) / f.scale;
      const double beta = (f.upper - f.loading * t) / f.scale;
      const double mass = interval_mass(alpha, beta);
      if (mass > kSafeFactor) {
        product *= mass;
        if (product < kSafeFactor) {
          g += std::log(product);
          product = 1.0;
        }
      } else {
        g += log_interval_mass(alpha, beta);
      }
    }
    return g + std::log(product);
  }

  // Relative error of the product of the factors at t from the rounding of their bounds
  // alpha = (a - l t) / s and beta: each finite bound is off by about
  // 2 eps (|bound| + 2 |l t|) / s (its own rounding and a loading a few units off), and
  // the log of a mass moves with a bound at the rate phi(bound) / mass.
  double bound_rounding(double t) const {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const Factor& f = factors[i];
      const double alpha = (f.lower - f.loading * t) / f.scale;
      const double beta = (f.upper - f.loading * t) / f.scale;
      const double log_mass = log_interval_mass(alpha, beta);
      const double pull = 2.0 * std::fabs(f.loading * t);
      if (std::isfinite(alpha))
        sum += (std::fabs(f.lower) + pull) / f.scale * std::exp(-0.5 * alpha * alpha - kLogSqrt2Pi - log_mass);
      if (std::isfinite(beta))
        sum += (std::fabs(f.upper) + pull) / f.scale * std::exp(-0.5 * beta * beta - kLogSqrt2Pi - log_mass);
    }
    return 2.0 * std::numeric_limits<double>::epsilon() * sum;
  }

  // g'(t) = -t + sum_i (l_i / s_i) (phi(alpha_i) - phi(beta_i)) / mass_i, ratios in logs.
  double slope(double t) const {
    double d = -t;
    for (std::size_t i = 0; i < count; ++i) {
      const Factor& f = factors[i];
      const double alpha = (f.lower - f.loading * t) / f.scale;
      const double beta = (f.upper - f.loading * t) / f.scale;
      const double log_mass = log_interval_mass(alpha, beta);
      const double at_lower = std::isinf(alpha) ? 0.0 : std::exp(-0.5 * alpha * alpha - kLogSqrt2Pi - log_mass);
      const double at_upper = std::isinf(beta) ? 0.0 : std::exp(-0.5 * beta * beta - kLogSqrt2Pi - log_mass);
      d += f.loading / f.scale * (at_lower - at_upper);
    }
    return d;
  }
};

// The peak of the concave g: the zero of its decreasing slope, by regula falsi with the
// Illinois halving, after bracketing by doubling steps from 0.
double locate_peak(const LogIntegrand& g) {
  double slope0 = g.slope(0.0);
  if (slope0 == 0.0) return 0.0;
  const double direction = slope0 > 0.0 ? 1.0 : -1.0;
  double near = 0.0, near_slope = slope0;
  double far = direction, far_slope = g.slope(far);
  while (far_slope * direction > 0.0 && std::fabs(far) < g.far) {
    near = far;
    near_slope = far_slope;
    far *= 2.0;
    far_slope = g.slope(far);
  }
  if (far_slope * direction > 0.0) return far;
  double lo = near, lo_slope = near_slope, hi = far, hi_slope = far_slope;
  int last_side = 0;
  for (int it = 0; it < kPeakIterations; ++it) {
    const double width = std::fabs(hi - lo);
    if (width <= 1e-9 * (1.0 + std::fabs(lo))) break;
    double t = lo - lo_slope * (hi - lo) / (hi_slope - lo_slope);
    if (!(t > std::fmin(lo, hi) && t < std::fmax(lo, hi))) t = 0.5 * (lo + hi);
    const double st = g.slope(t);
    if (st == 0.0) return t;
    if ((st > 0.0) == (lo_slope > 0.0)) {
      lo = t;
      lo_slope = st;
      if (last_side == -1) hi_slope *= 0.5;
      last_side = -1;
    } else {
      hi = t;
      hi_slope = st;
      if (last_side == 1) lo_slope *= 0.5;
      last_side = 1;
    }
  }
  return 0.5 * (lo + hi);
}

// A point on the side `direction` of the peak where g <= peak_value - kLogRange (or
// kFarT away): doubling steps, then a few bisections keeping the outer point.
double locate_range_end(const LogIntegrand& g, double peak, double peak_value,
                        double direction) {
  const double level = peak_value - kLogRange;
  double inner = 0.0, outer = 0.5;
  while (outer < g.far && g.value(peak + direction * outer) > level) {
    inner = outer;
    outer *= 2.0;
  }
  for (int k = 0; k < kRangeBisections; ++k) {
    const double mid = 0.5 * (inner + outer);
    if (g.value(peak + direction * mid) > level) {
      inner = mid;
    } else {
      outer = mid;
    }
  }
  return peak + direction * outer;
}

template <int Order>
double legendre_panel(const LogIntegrand& g, double peak_value, double lo, double hi,
                      const LegendreNode (&rule)[Order]) {
  const double half = 0.5 * (hi - lo);
  const double mid = 0.5 * (hi + lo);
  double sum = 0.0;
  for (int k = 0; k < Order; ++k)
    sum += rule[k].weight * std::exp(g.value(mid + half * rule[k].node) - peak_value);
  return half * sum;
}

struct Panel {
  double lo;
  double hi;
  int depth;
};

FactorProbability invalid(int code, const char* message) {
  FactorProbability r;
  r.value = std::numeric_limits<double>::quiet_NaN();
  r.log_value = r.value;
  r.error = r.value;
  r.relative_error = r.value;
  r.status = fault(code, message);
  return r;
}

FactorProbability zero_probability() {
  FactorProbability r;
  r.log_value = -std::numeric_limits<double>::infinity();
  return r;
}

// Whether a factor's edge, Phi((bound - l t) / s) turning over a few units of
// s / |l| around t = bound / l, comes within kEdgeReach of those units of the panel
// while the panel is wider than kEdgePanelUnits of them: both rules could then miss the
// edge alike, so the panel is halved whatever their difference.
bool hides_steep_edge(const LogIntegrand& g, double lo, double hi) {
  for (std::size_t i = 0; i < g.count; ++i) {
    const Factor& f = g.factors[i];
    const double unit = f.scale / std::fabs(f.loading);
    if (!(hi - lo > kEdgePanelUnits * unit)) continue;
    for (double bound : {f.lower, f.upper}) {
      if (!std::isfinite(bound)) continue;
      const double edge = bound / f.loading;
      if (edge + kEdgeReach * unit > lo && edge - kEdgeReach * unit < hi) return true;
    }
  }
  return false;
}

// Integral of exp(g - peak_value) over [lo, hi] by adaptive panels, starting from
// kFirstPanels on each side of the peak; adds the accepted panels' rule differences to
// *difference and counts them.
double integrate_scaled(const LogIntegrand& g, double peak_value, double lo, double peak,
                        double hi, double* difference, int* panels) {
  struct Evaluated {
    Panel panel;
    double high;
    double low;
  };
  auto evaluate = [&](const Panel& p) {
    return Evaluated{p, legendre_panel(g, peak_value, p.lo, p.hi, kLegendreHigh),
                     legendre_panel(g, peak_value, p.lo, p.hi, kLegendreLow)};
  };
  Evaluated stack[2 * kFirstPanels + 2 * kMaxHalvings + 2];
  int top = 0;
  double scale = 0.0;
  for (int k = 0; k < kFirstPanels; ++k) {
    const double left = hi - (hi - peak) * k / kFirstPanels;
    const double right = hi - (hi - peak) * (k + 1) / kFirstPanels;
    stack[top] = evaluate(Panel{right, left, 0});
    scale += stack[top++].high;
  }
  for (int k = 0; k < kFirstPanels; ++k) {
    const double right = peak - (peak - lo) * k / kFirstPanels;
    const double left = peak - (peak - lo) * (k + 1) / kFirstPanels;
    stack[top] = evaluate(Panel{left, right, 0});
    scale += stack[top++].high;
  }
  double total = 0.0;
  *difference = 0.0;
  *panels = 0;
  while (top > 0) {
    const Evaluated e = stack[--top];
    const double diff = std::fabs(e.high - e.low);
    const bool split = (diff > kPanelTolerance * scale || hides_steep_edge(g, e.panel.lo, e.panel.hi)) &&
                       e.panel.depth < kMaxHalvings && *panels + top + 2 <= kMaxPanels &&
                       e.panel.hi > e.panel.lo;
    if (split) {
      const double mid = 0.5 * (e.panel.lo + e.panel.hi);
      stack[top++] = evaluate(Panel{mid, e.panel.hi, e.panel.depth + 1});
      stack[top++] = evaluate(Panel{e.panel.lo, mid, e.panel.depth + 1});
      continue;
    }
    total += e.high;
    *difference += diff;
    ++*panels;
  }
  return total;
}

}  // namespace

FactorProbability factor_rectangle_probability(const double* lower, const double* upper,
                                               const double* loadings, std::size_t n) {
  if (n == 0) return invalid(kInvalidArgument, "no variables");
  if (lower == nullptr || upper == nullptr || loadings == nullptr)
    return invalid(kInvalidArgument, "missing bounds or loadings");
  bool empty = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      return invalid(kNonFiniteValue, "a bound is NaN");
    if (lower[i] > upper[i]) return invalid(kInvalidArgument, "a lower bound exceeds its upper bound");
    if (!std::isfinite(loadings[i])) return invalid(kNonFiniteValue, "a loading is not finite");
    if (std::fabs(loadings[i]) >= 1.0)
      return invalid(kInvalidArgument, "a loading has modulus 1 or more");
    if (lower[i] == upper[i]) empty = true;
  }
  if (empty) return zero_probability();

  // Factors with zero loading do not depend on t: their logs go into the constant.
  Factor stack_factors[kStackVariables];
  Factor* factors = n <= kStackVariables ? stack_factors : static_cast<Factor*>(std::malloc(n * sizeof(Factor)));
  if (factors == nullptr) {
    return invalid(kOutOfMemory, "out of memory");
  }
  LogIntegrand g{factors, 0, 0.0, kFarT};
  for (std::size_t i = 0; i < n; ++i) {
    if (loadings[i] == 0.0) {
      g.constant += log_interval_mass(lower[i], upper[i]);
    } else {
      factors[g.count++] = Factor{lower[i], upper[i], loadings[i],
                                  std::sqrt((1.0 - loadings[i]) * (1.0 + loadings[i]))};
      for (double bound : {lower[i], upper[i]}) {
        if (std::isfinite(bound))
          g.far = std::fmax(g.far, std::fmin(kFarthestT, 2.0 * std::fabs(bound / loadings[i])));
      }
    }
  }

  FactorProbability r;
  if (g.count == 0) {
    r.log_value = g.constant;
    r.value = std::exp(g.constant);
    r.relative_error = kRoundoff * (static_cast<double>(n) + std::fabs(r.log_value));
  } else {
    const double peak = locate_peak(g);
    const double peak_value = g.value(peak);
    if (!std::isfinite(peak_value)) {
      if (factors != stack_factors) std::free(factors);
      // A rectangle so far out that no factor has a representable log: P is 0 in
      // double precision, and its log below what can be represented.
      if (std::isinf(peak_value) && peak_value < 0.0) return zero_probability();
      return invalid(kInvalidArgument, "the rectangle lies too far out for the integral");
    }
    if (peak_value < -kFarthestLog) {
      if (factors != stack_factors) std::free(factors);
      return invalid(kInvalidArgument,
                     "the rectangle lies too far out for the factor integral (log P below -2e13)");
    }
    const double lo = locate_range_end(g, peak, peak_value, -1.0);
    const double hi = locate_range_end(g, peak, peak_value, 1.0);
    double difference = 0.0;
    const double scaled = integrate_scaled(g, peak_value, lo, peak, hi, &difference, &r.panels);
    // Concavity: beyond each end the neglected part is below e^-kLogRange times the
    // distance from the peak over kLogRange (in units of the peak value).
    const double truncation = std::exp(-kLogRange) * (hi - lo) / kLogRange;
    r.log_value = peak_value + std::log(scaled);
    r.value = std::exp(r.log_value);
    // Rounding: each factor's mass, the log of P carried to the value by exp, and the
    // factors' bounds, taken at the peak and a third of the way to each end (where the
    // integrand has fallen by about a ninth of kLogRange), whichever is largest.
    const double bounds = std::fmax(g.bound_rounding(peak), std::fmax(g.bound_rounding(peak + (hi - peak) / 3.0),
                                                                      g.bound_rounding(peak - (peak - lo) / 3.0)));
    const double rounding = kRoundoff * (static_cast<double>(n) + std::fabs(r.log_value)) + bounds;
    r.relative_error = (difference + truncation) / scaled + rounding;
  }
  r.error = r.relative_error * r.value;
  if (factors != stack_factors) std::free(factors);
  if (std::isnan(r.log_value) || std::isnan(r.relative_error) || std::isnan(r.error))
    return invalid(kInvalidArgument, "the factor integral failed for this rectangle");
  return r;
}

FactorProbability exchangeable_rectangle_probability(const double* lower,
                                                     const double* upper, double rho,
                                                     std::size_t n) {
  if (std::isnan(rho)) return invalid(kNonFiniteValue, "the exchangeable correlation is NaN");
  if (n == 0) return invalid(kInvalidArgument, "no variables");
  if (rho < 0.0 && n > 1 && rho * (n - 1.0) < -1.0)
    return invalid(kNotPositiveSemidefinite,
                   "an exchangeable correlation below -1 / (n - 1) is not positive semi-definite");
  if (rho < 0.0)
    return invalid(kInvalidArgument, "a negative exchangeable correlation has no real loadings");
  if (!(rho < 1.0)) return invalid(kInvalidArgument, "the exchangeable correlation is 1 or more");
  const double loading = std::sqrt(rho);
  double stack_loadings[kStackVariables];
  double* loadings = n <= kStackVariables ? stack_loadings : static_cast<double*>(std::malloc(n * sizeof(double)));
  if (loadings == nullptr) {
    return invalid(kOutOfMemory, "out of memory");
  }
  for (std::size_t i = 0; i < n; ++i) loadings[i] = loading;
  FactorProbability r = factor_rectangle_probability(lower, upper, loadings, n);
  if (loadings != stack_loadings) std::free(loadings);
  return r;
}

FactorDetection detect_one_factor(const double* correlation, std::size_t n,
                                  double tolerance, double* loadings) {
  FactorDetection d;
  if (n == 0 || correlation == nullptr || loadings == nullptr) {
    d.status = fault(kInvalidArgument, "no matrix or no loadings storage");
    return d;
  }
  if (!(tolerance >= 0.0) || !std::isfinite(tolerance)) {
    d.status = fault(kInvalidArgument, "the tolerance is negative or not finite");
    return d;
  }
  auto at = [&](std::size_t i, std::size_t j) { return correlation[i * n + j]; };
  // Validity, the largest off-diagonal entry and the exchangeable check together.
  // The mean correlation is taken as the first one plus the mean deviation from it, so
  // that equal entries give exactly their value (a plain sum of many equal entries is
  // rounded, and the loading sqrt(rho) of every variable would carry its error).
  std::size_t p = 0, q = 0;
  double largest = -1.0, first = n > 1 ? at(0, 1) : 0.0, deviation_sum = 0.0;
  bool equal = true;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double r = at(i, j);
      if (!std::isfinite(r)) {
        d.status = fault(kNonFiniteValue, "a correlation is not finite");
        return d;
      }
      if (i == j) {
        if (r != 1.0) {
          d.status = fault(kInvalidArgument, "a diagonal entry is not 1");
          return d;
        }
        continue;
      }
      if (std::fabs(r - at(j, i)) > tolerance || std::fabs(r) > 1.0 + tolerance) {
        d.status = fault(kInvalidArgument, "the matrix is not a symmetric correlation matrix");
        return d;
      }
      if (j < i) continue;
      deviation_sum += r - first;
      if (std::fabs(r - first) > tolerance) equal = false;
      if (std::fabs(r) > largest) {
        largest = std::fabs(r);
        p = i;
        q = j;
      }
    }
  }
  if (n == 1) {
    loadings[0] = 0.0;
    d.structure = FactorStructure::kOneFactor;
    d.exchangeable = true;
    return d;
  }
  d.exchangeable = equal;
  if (equal) d.rho = first + deviation_sum / (0.5 * n * (n - 1.0));
  if (equal && d.rho < 0.0 && n > 2 && -d.rho > tolerance) {
    d.structure = FactorStructure::kNegativeExchangeable;
    return d;
  }

  // Loadings from the largest pair (p, q): l_p^2 = R_pq R_pr / R_qr with the third
  // variable r that best determines it; when no such r exists the pair splits evenly.
  const double r_pq = at(p, q);
  double loading_p = std::sqrt(std::fabs(r_pq));
  double best = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    if (r == p || r == q) continue;
    const double strength = std::fabs(at(p, r) * at(q, r));
    if (strength > best && std::fabs(at(q, r)) > tolerance) {
      best = strength;
      const double square = r_pq * at(p, r) / at(q, r);
      loading_p = square > 0.0 ? std::sqrt(square) : 0.0;
    }
  }
  double stack_candidate[kStackVariables];
  double* candidate = n <= kStackVariables ? stack_candidate : static_cast<double*>(std::malloc(n * sizeof(double)));
  if (candidate == nullptr) {
    d.status = fault(kOutOfMemory, "out of memory");
    return d;
  }
  bool fits = loading_p > 0.0 || largest <= tolerance;
  for (std::size_t i = 0; i < n && fits; ++i)
    candidate[i] = i == p ? loading_p : (loading_p > 0.0 ? at(i, p) / loading_p : 0.0);
  for (std::size_t i = 0; i < n && fits; ++i) {
    if (!(std::fabs(candidate[i]) < 1.0)) fits = false;
    for (std::size_t j = i + 1; j < n && fits; ++j)
      if (std::fabs(at(i, j) - candidate[i] * candidate[j]) > tolerance) fits = false;
  }
  if (fits) {
    const bool common = equal && d.rho >= 0.0;
    for (std::size_t i = 0; i < n; ++i) loadings[i] = common ? std::sqrt(d.rho) : candidate[i];
    d.structure = FactorStructure::kOneFactor;
  }
  if (candidate != stack_candidate) std::free(candidate);
  return d;
}

}  // namespace velmor::engine::mvn
