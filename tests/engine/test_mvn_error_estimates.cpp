// The error figures of the deterministic rectangle-probability methods hold: about 370
// rectangles drawn from fixed seeds, 38 to 122 for each method the automatic choice runs
// (normal, bivariate, trivariate, factor, Markov), with correlations over the whole
// range (negative, and up to 0.999 and 0.999999 in modulus), one- and two-sided bounds,
// and probabilities from ordinary sizes down to 1e-100, each against a reference
// computed here another way, in long double:
//   n = 1     the normal mass from long double erf / erfc (an 8-point rule on the
//             density where an interval on one side of 0 would cancel its tails);
//   n = 2     int phi(x) [Phi((b2 - r x)/s) - Phi((a2 - r x)/s)] dx over (a1, b1);
//   n = 3     int phi(x) B(x) dx over (a0, b0), B the conditional bivariate reference of
//             the other two (conditioning always on the first variable);
//   factor    int phi(t) prod_i [Phi((b_i - l_i t)/s_i) - Phi((a_i - l_i t)/s_i)] dt;
//   Markov    the forward recursion f_(k+1)(y) = int f_k(x) phi((y - c x)/s)/s dx on
//             panels of at most three kernel scales (narrower away from 0), the open ends
//             cut at |x| = 12 or, where that could matter to 1e-20 of the result, further.
// The integrals are log-concave: a scan of the range (with break points at the
// conditional edges, where the integrand turns within a few conditional scales) finds
// the part within e^-50 of the largest value, which adaptive bisection with a 24-point
// Gauss-Legendre rule, made here by Newton's method, integrates to about 1e-18 relative.
// The references are checked against closed forms (orthants) first. Rows whose
// probability is below 1e-100 are left out. Per method, the actual error
// |value - reference| must exceed the returned error figure in under 1 % of the rows and
// never by more than 3 times; each method's counts are printed. About 20 s in a Release
// build, most of it the trivariate and Markov references.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mvn/probability.h"
#include "normal_reference.h"

namespace {

using velmor::engine::kOk;
using velmor::engine::Status;
using velmor::engine::mvn::rectangle_method_name;
using velmor::engine::mvn::rectangle_probability;
using velmor::engine::mvn::RectangleMethod;
using velmor::engine::mvn::RectangleOptions;
using velmor::engine::mvn::RectangleResult;
using velmor::engine::testing::normal_mass;

using Real = long double;

constexpr double kInf = INFINITY;
constexpr Real kPi = 3.141592653589793238462643383279502884L;
constexpr Real kInvSqrtTwoPi = 0.398942280401432677939946059934381868L;

// Every rectangle here has P >= 1e-100; beyond |x| = 25 a standard normal variable has
// mass 6e-138, below 1e-20 of that even when counted once per variable.
constexpr Real kReach = 25.0L;
constexpr double kSmallestProbability = 1e-100;
// The integrals are cut where the log-concave integrand is e^-kDrop below its peak.
constexpr Real kDrop = 50.0L;
constexpr int kScanIntervals = 16;
constexpr int kRuleOrder = 24;
constexpr int kMaxDepth = 30;
constexpr Real kPieceTolerance = 1e-18L;
// Pieces are also accepted below this absolute size: far below 1e-20 of every rectangle's
// probability, also where an inner integral is weighted by a density at most 1.
constexpr Real kAbsoluteFloor = 1e-130L;

// Acceptance: misses in under 1 % of the rows, none beyond 3 times the estimate.
constexpr double kMissShare = 0.01;
constexpr double kWorstRatio = 3.0;

// ---- long double quadrature ---------------------------------------------------------

struct Rule {
  std::vector<Real> node, weight;  // on [-1, 1]
};

// Gauss-Legendre nodes by Newton's method on the three-term recurrence.
Rule legendre_rule(int order) {
  Rule rule;
  for (int i = 0; i < order; ++i) {
    Real x = cosl(kPi * (i + 0.75L) / (order + 0.5L));
    Real derivative = 1.0L;
    for (int iteration = 0; iteration < 100; ++iteration) {
      Real p_previous = 1.0L, p = x;
      for (int k = 2; k <= order; ++k) {
        const Real p_next = ((2 * k - 1) * x * p - (k - 1) * p_previous) / k;
        p_previous = p;
        p = p_next;
      }
      derivative = order * (x * p - p_previous) / (x * x - 1.0L);
      const Real step = p / derivative;
      x -= step;
      if (fabsl(step) < 1e-21L) break;
    }
    rule.node.push_back(x);
    rule.weight.push_back(2.0L / ((1.0L - x * x) * derivative * derivative));
  }
  return rule;
}

const Rule& gauss_rule() {
  static const Rule rule = legendre_rule(kRuleOrder);
  return rule;
}

using Function = std::function<Real(Real)>;

Real gauss(const Function& f, Real lo, Real hi, const Rule& rule = gauss_rule()) {
  const Real half = 0.5L * (hi - lo), mid = 0.5L * (hi + lo);
  Real sum = 0.0L;
  for (std::size_t k = 0; k < rule.node.size(); ++k) sum += rule.weight[k] * f(mid + half * rule.node[k]);
  return half * sum;
}

// A piece is accepted when its halves agree with it to kPieceTolerance of the halves
// plus the size of the whole integral, or to kAbsoluteFloor.
Real bisect(const Function& f, Real lo, Real hi, Real whole, Real scale, int depth) {
  const Real mid = 0.5L * (lo + hi);
  const Real left = gauss(f, lo, mid), right = gauss(f, mid, hi);
  const Real halves = left + right;
  const Real difference = fabsl(halves - whole);
  if (depth >= kMaxDepth || difference <= kPieceTolerance * (fabsl(halves) + scale) || difference <= kAbsoluteFloor)
    return halves;
  return bisect(f, lo, mid, left, scale, depth + 1) + bisect(f, mid, hi, right, scale, depth + 1);
}

// int_lo^hi f for a log-concave f >= 0: the range (cut to +-kReach) is scanned at
// kScanIntervals equal steps and at the break points; the integral runs between the scan
// points next to the last ones within e^-kDrop of the largest value (beyond them the
// log-concave tail is below e^-kDrop of the peak), piece by piece between scan points.
Real integrate_log_concave(const Function& f, Real lo, Real hi, const std::vector<Real>& breaks) {
  lo = fmaxl(lo, -kReach);
  hi = fminl(hi, kReach);
  if (!(lo < hi)) return 0.0L;
  std::vector<Real> points;
  for (int k = 0; k <= kScanIntervals; ++k) points.push_back(lo + (hi - lo) * k / kScanIntervals);
  for (Real b : breaks) {
    if (b > lo && b < hi) points.push_back(b);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::vector<Real> values(points.size());
  std::size_t top = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    values[i] = f(points[i]);
    if (values[i] > values[top]) top = i;
  }
  if (!(values[top] > 0.0L)) return 0.0L;
  const Real level = values[top] * expl(-kDrop);
  std::size_t first = top, last = top;
  while (first > 0 && values[first] >= level) --first;
  while (last + 1 < points.size() && values[last] >= level) ++last;
  std::vector<Real> rough(last - first);
  Real scale = 0.0L;
  for (std::size_t i = first; i < last; ++i) {
    rough[i - first] = gauss(f, points[i], points[i + 1]);
    scale += rough[i - first];
  }
  Real total = 0.0L;
  for (std::size_t i = first; i < last; ++i)
    total += bisect(f, points[i], points[i + 1], rough[i - first], scale, 0);
  return total;
}

Real density(Real x) { return kInvSqrtTwoPi * expl(-0.5L * x * x); }

// P(a < Z < b), a < b: normal_mass, except for intervals on one side of 0 that hold more
// than half of their near tail, whose difference of tails would cancel: there the
// density varies by less than a factor 2 and an 8-point rule integrates it directly
// (to about 1e-25).
Real interval(Real a, Real b) {
  static const Rule short_rule = legendre_rule(8);
  const bool one_side = a >= 0.0L || b <= 0.0L;
  if (one_side && std::isfinite(static_cast<double>(a)) && std::isfinite(static_cast<double>(b))) {
    const Real near = fminl(fabsl(a), fabsl(b)), far = fmaxl(fabsl(a), fabsl(b));
    if (normal_mass(far, INFINITY) > 0.5L * normal_mass(near, INFINITY)) return gauss(density, a, b, short_rule);
  }
  return normal_mass(a, b);
}

// Points where Phi((edge - slope x) / scale) turns, when it turns faster than the scan's
// steps resolve: x = edge / slope and a few conditional scales either side.
constexpr Real kSteepEdge = 0.25L;
void add_edge_breaks(Real edge, Real slope, Real scale, std::vector<Real>* breaks) {
  if (!std::isfinite(static_cast<double>(edge)) || fabsl(slope) * kSteepEdge <= scale) return;
  const Real centre = edge / slope, unit = scale / fabsl(slope);
  for (Real offset : {-32.0L, -16.0L, -8.0L, -3.0L, -1.0L, 0.0L, 1.0L, 3.0L, 8.0L, 16.0L, 32.0L})
    breaks->push_back(centre + offset * unit);
}

// ---- references -----------------------------------------------------------------------

// P(a1 < X1 < b1, a2 < X2 < b2) for correlation |r| < 1.
Real bivariate_reference(Real a1, Real b1, Real a2, Real b2, Real r) {
  if (!(a1 < b1) || !(a2 < b2)) return 0.0L;
  if (r == 0.0L) return interval(a1, b1) * interval(a2, b2);
  const Real s = sqrtl((1.0L - r) * (1.0L + r));
  std::vector<Real> breaks;
  add_edge_breaks(a2, r, s, &breaks);
  add_edge_breaks(b2, r, s, &breaks);
  if (std::isfinite(static_cast<double>(a2)) && std::isfinite(static_cast<double>(b2)) && !breaks.empty())
    breaks.push_back(0.5L * (a2 + b2) / r);
  auto f = [&](Real x) { return density(x) * interval((a2 - r * x) / s, (b2 - r * x) / s); };
  return integrate_log_concave(f, a1, b1, breaks);
}

// P(a_i < X_i < b_i, i = 0, 1, 2) for correlations {r10, r20, r21} of a definite matrix,
// conditioning on X_0.
Real trivariate_reference(const double* lower, const double* upper, const double* r) {
  const Real r10 = r[0], r20 = r[1], r21 = r[2];
  const Real s1 = sqrtl((1.0L - r10) * (1.0L + r10)), s2 = sqrtl((1.0L - r20) * (1.0L + r20));
  const Real partial = (r21 - r10 * r20) / (s1 * s2);
  std::vector<Real> breaks;
  for (int i = 1; i <= 2; ++i) {
    const Real slope = i == 1 ? r10 : r20, scale = i == 1 ? s1 : s2;
    add_edge_breaks(lower[i], slope, scale, &breaks);
    add_edge_breaks(upper[i], slope, scale, &breaks);
  }
  auto f = [&](Real x) {
    return density(x) * bivariate_reference((lower[1] - r10 * x) / s1, (upper[1] - r10 * x) / s1,
                                            (lower[2] - r20 * x) / s2, (upper[2] - r20 * x) / s2, partial);
  };
  return integrate_log_concave(f, lower[0], upper[0], breaks);
}

// The one-factor rectangle with loadings |l_i| < 1.
Real factor_reference(const std::vector<double>& lower, const std::vector<double>& upper,
                      const std::vector<Real>& loading) {
  const std::size_t n = lower.size();
  std::vector<Real> scale(n);
  std::vector<Real> breaks;
  Real constant = 1.0L;
  for (std::size_t i = 0; i < n; ++i) {
    scale[i] = sqrtl((1.0L - loading[i]) * (1.0L + loading[i]));
    if (loading[i] == 0.0L) constant *= interval(lower[i], upper[i]);
    add_edge_breaks(lower[i], loading[i], scale[i], &breaks);
    add_edge_breaks(upper[i], loading[i], scale[i], &breaks);
  }
  auto f = [&](Real t) {
    Real product = density(t);
    for (std::size_t i = 0; i < n; ++i) {
      if (loading[i] == 0.0L) continue;
      product *= interval((lower[i] - loading[i] * t) / scale[i], (upper[i] - loading[i] * t) / scale[i]);
    }
    return product;
  };
  return constant * integrate_log_concave(f, -kReach, kReach, breaks);
}

// log P of the Markov rectangle by the forward recursion with |x_k| cut at `reach`; the
// densities are kept as logs, and for each target the terms log f(x_j) - z_j^2 / 2
// (concave in j) are summed outwards from the largest until they are e^-60 below it.
Real markov_log_recursion(const std::vector<double>& lower, const std::vector<double>& upper,
                          const std::vector<double>& neighbour, Real reach) {
  const std::size_t n = lower.size();
  const Rule& rule = gauss_rule();
  constexpr Real kTermCut = 60.0L;
  std::vector<Real> x_prev, w_prev, log_prev, x_next, w_next, log_next;
  for (std::size_t k = 0; k < n; ++k) {
    const Real lo = fmaxl(lower[k], -reach), hi = fminl(upper[k], reach);
    if (!(lo < hi)) return -INFINITY;
    Real sigma = 1.0L;
    if (k > 0) sigma = fminl(sigma, sqrtl((1.0L - neighbour[k - 1]) * (1.0L + (Real)neighbour[k - 1])));
    if (k + 1 < n && neighbour[k] != 0.0)
      sigma = fminl(sigma, sqrtl((1.0L - neighbour[k]) * (1.0L + (Real)neighbour[k])) / fabsl(neighbour[k]));
    // Panels of at most three kernel scales, and narrower where the density falls fast.
    x_next.clear();
    w_next.clear();
    for (Real a = lo; a < hi;) {
      const Real width = fminl(3.0L * sigma, 9.0L * sigma / (1.0L + fmaxl(fabsl(a), fabsl(a + 3.0L * sigma))));
      Real b = fminl(hi, a + width);
      if (hi - b < 0.1L * width) b = hi;
      const Real half = 0.5L * (b - a), mid = 0.5L * (a + b);
      for (int j = kRuleOrder - 1; j >= 0; --j) {
        x_next.push_back(mid + half * rule.node[j]);
        w_next.push_back(half * rule.weight[j]);
      }
      a = b;
    }
    log_next.assign(x_next.size(), 0.0L);
    if (k == 0) {
      for (std::size_t i = 0; i < x_next.size(); ++i) log_next[i] = -0.5L * x_next[i] * x_next[i] + logl(kInvSqrtTwoPi);
    } else {
      const Real c = neighbour[k - 1];
      const Real s = sqrtl((1.0L - c) * (1.0L + c));
      const Real log_norm = logl(kInvSqrtTwoPi / s);
      for (std::size_t i = 0; i < x_next.size(); ++i) {
        const Real y = x_next[i];
        auto term = [&](std::size_t j) {
          const Real z = (y - c * x_prev[j]) / s;
          return log_prev[j] - 0.5L * z * z;
        };
        std::size_t a = 0, b = x_prev.size() - 1;
        while (a < b) {
          const std::size_t mid = a + (b - a) / 2;
          if (term(mid + 1) > term(mid)) a = mid + 1; else b = mid;
        }
        const Real top = term(a);
        if (std::isinf(static_cast<double>(top))) {
          log_next[i] = -INFINITY;
          continue;
        }
        Real sum = w_prev[a];
        for (std::size_t j = a + 1; j < x_prev.size(); ++j) {
          const Real e = term(j) - top;
          if (e < -kTermCut) break;
          sum += w_prev[j] * expl(e);
        }
        for (std::size_t j = a; j-- > 0;) {
          const Real e = term(j) - top;
          if (e < -kTermCut) break;
          sum += w_prev[j] * expl(e);
        }
        log_next[i] = top + logl(sum) + log_norm;
      }
    }
    x_prev.swap(x_next);
    w_prev.swap(w_next);
    log_prev.swap(log_next);
  }
  Real top = -INFINITY;
  for (Real v : log_prev) top = fmaxl(top, v);
  Real total = 0.0L;
  for (std::size_t j = 0; j < log_prev.size(); ++j) total += w_prev[j] * expl(log_prev[j] - top);
  return top + logl(total);
}

// A cut at |x| = L loses at most 2 n Phi(-L) of the probability and only lowers it. The
// recursion runs cut at 12, then, while that loss could exceed 1e-20 of the result, again
// cut where it could not (Phi(-L) < phi(L) / L).
Real markov_reference(const std::vector<double>& lower, const std::vector<double>& upper,
                      const std::vector<double>& neighbour) {
  constexpr Real kRelativeLoss = 1e-20L;
  Real reach = 12.0L;
  Real log_p = markov_log_recursion(lower, upper, neighbour, reach);
  while (logl(2.0L * lower.size() * normal_mass(reach, INFINITY)) > logl(kRelativeLoss) + log_p &&
         reach < kReach) {
    reach = fminl(kReach, sqrtl(2.0L * (logl(2.0L * lower.size() / kRelativeLoss) - log_p)) + 0.5L);
    log_p = markov_log_recursion(lower, upper, neighbour, reach);
  }
  return expl(log_p);
}

// ---- the rows ---------------------------------------------------------------------------

// A fixed-seed generator (SplitMix64), the same numbers on every platform.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  double uniform() {
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<double>(z >> 11) * 0x1.0p-53;
  }
  double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
  int index(int count) { return std::min(count - 1, static_cast<int>(uniform() * count)); }

 private:
  std::uint64_t state_;
};

struct Problem {
  std::string name;
  std::vector<double> lower, upper;
  std::vector<double> matrix;  // n x n, row-major
  Real reference = 0.0L;
};

std::string text(double x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  return buffer;
}

// The kinds of bounds for one variable; `tail` sets how far out the tail kinds go.
enum class Bounds { kTwoSided, kAbove, kBelow, kNarrow, kUpperTail, kLowerTail, kNarrowTail };
constexpr int kBoundKinds = 7;

const char* bounds_name(Bounds kind) {
  switch (kind) {
    case Bounds::kTwoSided: return "two-sided";
    case Bounds::kAbove: return "above";
    case Bounds::kBelow: return "below";
    case Bounds::kNarrow: return "narrow";
    case Bounds::kUpperTail: return "upper tail";
    case Bounds::kLowerTail: return "lower tail";
    case Bounds::kNarrowTail: return "narrow tail";
  }
  return "?";
}

void draw_bounds(Bounds kind, double tail, Draws& draws, double* lo, double* hi) {
  switch (kind) {
    case Bounds::kTwoSided:
      *lo = draws.between(-3.0, 1.5);
      *hi = *lo + draws.between(0.3, 4.0);
      return;
    case Bounds::kAbove:
      *lo = draws.between(-2.5, 2.5);
      *hi = kInf;
      return;
    case Bounds::kBelow:
      *lo = -kInf;
      *hi = draws.between(-2.5, 2.5);
      return;
    case Bounds::kNarrow:
      *lo = draws.between(-2.0, 2.0);
      *hi = *lo + draws.between(1e-3, 0.2);
      return;
    case Bounds::kUpperTail:
      *lo = draws.between(0.5, 1.0) * tail;
      *hi = kInf;
      return;
    case Bounds::kLowerTail:
      *lo = -kInf;
      *hi = -draws.between(0.5, 1.0) * tail;
      return;
    case Bounds::kNarrowTail:
      *lo = draws.between(0.5, 1.0) * tail;
      *hi = *lo + draws.between(0.05, 1.0);
      return;
  }
}

std::vector<double> identity(std::size_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

void set_pair(std::vector<double>& m, std::size_t n, std::size_t i, std::size_t j, double r) {
  m[i * n + j] = r;
  m[j * n + i] = r;
}

// Correlations of the rows: over the whole range, the ends 0.999 and 0.999999, and both
// sides of the bivariate method's switch at 0.925.
const double kCorrelations[] = {-0.999999, -0.999, -0.99, -0.9, -0.6, -0.3, -0.05, 0.0, 0.1,
                                0.4,       0.7,    0.92,  0.93, 0.97, 0.99, 0.999, 0.999999};
constexpr int kCorrelationCount = sizeof kCorrelations / sizeof kCorrelations[0];

// ---- the tally --------------------------------------------------------------------------

struct Tally {
  int cases = 0;
  int misses = 0;
  double worst_ratio = 0.0;
  std::vector<double> ratios;  // actual / estimate of every row
  std::string worst_row;
  std::string missed_rows;
};

// Runs the automatic entry on a row and counts it; rows whose reference is below
// kSmallestProbability are left out (returns false).
bool run_row(const Problem& row, RectangleMethod expected, Tally* tally) {
  if (!(row.reference >= kSmallestProbability)) return false;
  const std::size_t n = row.lower.size();
  RectangleResult result;
  const Status status = rectangle_probability(n, row.lower.data(), row.upper.data(), row.matrix.data(),
                                              RectangleOptions{}, &result);
  EXPECT_EQ(status.code, kOk) << row.name << ": " << status.message;
  EXPECT_EQ(result.method, expected) << row.name << ": ran " << rectangle_method_name(result.method);
  if (status.code != kOk) return false;
  const double actual = static_cast<double>(fabsl(result.value - row.reference));
  const double ratio = actual == 0.0 ? 0.0 : actual / result.error;
  ++tally->cases;
  tally->ratios.push_back(ratio);
  const std::string line = row.name + ": value " + text(result.value) + ", reference " +
                           text(static_cast<double>(row.reference)) + ", actual error " + text(actual) +
                           ", estimate " + text(result.error) + "\n";
  if (!(actual <= result.error)) {
    ++tally->misses;
    tally->missed_rows += line;
  }
  if (!(ratio <= tally->worst_ratio)) {
    tally->worst_ratio = ratio;
    tally->worst_row = line;
  }
  return true;
}

void expect_coverage(const char* method, Tally tally, int least_cases) {
  double median = 0.0;
  if (!tally.ratios.empty()) {
    auto middle = tally.ratios.begin() + tally.ratios.size() / 2;
    std::nth_element(tally.ratios.begin(), middle, tally.ratios.end());
    median = *middle;
  }
  std::printf("%-10s %4d cases, %2d misses, worst actual / estimate %.3g, median %.3g\n", method, tally.cases,
              tally.misses, tally.worst_ratio, median);
  EXPECT_GE(tally.cases, least_cases) << method << ": too few rows kept";
  EXPECT_LT(tally.misses, kMissShare * tally.cases) << method << ": rows where the estimate misses:\n"
                                                    << tally.missed_rows;
  EXPECT_LE(tally.worst_ratio, kWorstRatio) << method << ": worst row " << tally.worst_row;
}

// ---- tests ----------------------------------------------------------------------------

TEST(MvnErrorEstimateReferences, AgreeWithClosedForms) {
  struct Row {
    std::string name;
    Real value, closed_form;
  };
  std::vector<Row> rows;
  for (double r : {-0.999999, -0.9, 0.3, 0.999, 0.999999}) {
    rows.push_back({"bivariate orthant r = " + text(r), bivariate_reference(0.0L, INFINITY, 0.0L, INFINITY, r),
                    acosl(-(Real)r) / (2.0L * kPi)});
  }
  const double triples[][3] = {{0.5, 0.5, 0.5}, {-0.3, 0.6, 0.2}, {0.999, 0.6, 0.59}, {0.999999, -0.4, -0.4}};
  for (const auto& r : triples) {
    const double lower[3] = {-kInf, -kInf, -kInf}, upper[3] = {0.0, 0.0, 0.0};
    rows.push_back({"trivariate orthant " + text(r[0]) + ", " + text(r[1]) + ", " + text(r[2]),
                    trivariate_reference(lower, upper, r),
                    0.125L + (asinl(r[0]) + asinl(r[1]) + asinl(r[2])) / (4.0L * kPi)});
  }
  for (std::size_t n : {4, 10, 50}) {
    const std::vector<double> lower(n, 0.0), upper(n, kInf);
    rows.push_back({"exchangeable 1/2 orthant n = " + std::to_string(n),
                    factor_reference(lower, upper, std::vector<Real>(n, sqrtl(0.5L))), 1.0L / (n + 1)});
  }
  const double chains[][2] = {{0.5, 0.5}, {-0.9, 0.3}, {0.999, 0.99}};
  for (const auto& c : chains) {
    const std::vector<double> lower(3, -kInf), upper(3, 0.0), neighbour = {c[0], c[1]};
    rows.push_back({"Markov orthant of three " + text(c[0]) + ", " + text(c[1]),
                    markov_reference(lower, upper, neighbour),
                    0.125L + (asinl(c[0]) + asinl(c[1]) + asinl((Real)c[0] * c[1])) / (4.0L * kPi)});
  }
  for (const Row& row : rows) {
    EXPECT_LE(fabsl(row.value - row.closed_form), 1e-18L * row.closed_form)
        << row.name << ": " << text(static_cast<double>(row.value)) << " against "
        << text(static_cast<double>(row.closed_form)) << ", difference "
        << static_cast<double>(row.value - row.closed_form);
  }
}

std::vector<Problem> normal_problems() {
  Draws draws(101);
  std::vector<Problem> problems;
  for (int row = 0; row < 60; ++row) {
    const Bounds kind = static_cast<Bounds>(row % kBoundKinds);
    Problem p;
    p.name = "normal row " + std::to_string(row) + " " + bounds_name(kind);
    p.lower.resize(1);
    p.upper.resize(1);
    draw_bounds(kind, draws.between(3.0, 21.0), draws, &p.lower[0], &p.upper[0]);
    p.name += " (" + text(p.lower[0]) + ", " + text(p.upper[0]) + ")";
    p.matrix = identity(1);
    p.reference = interval(p.lower[0], p.upper[0]);
    problems.push_back(p);
  }
  return problems;
}

TEST(MvnErrorEstimates, NormalIntervals) {
  Tally tally;
  for (const Problem& p : normal_problems()) run_row(p, RectangleMethod::kNormal, &tally);
  expect_coverage("normal", tally, 55);
}

std::vector<Problem> bivariate_problems() {
  Draws draws(202);
  std::vector<Problem> problems;
  for (int row = 0; row < 3 * kCorrelationCount * 3; ++row) {
    const double r = row < 2 * kCorrelationCount * 3 ? kCorrelations[row % kCorrelationCount]
                                                    : draws.between(-1.0, 1.0);
    const Bounds first = static_cast<Bounds>(draws.index(kBoundKinds));
    const Bounds second = static_cast<Bounds>(draws.index(kBoundKinds));
    const double tail = draws.between(2.0, 14.0);
    Problem p;
    p.lower.resize(2);
    p.upper.resize(2);
    draw_bounds(first, tail, draws, &p.lower[0], &p.upper[0]);
    draw_bounds(second, tail, draws, &p.lower[1], &p.upper[1]);
    p.name = "bivariate row " + std::to_string(row) + " r = " + text(r) + " " + bounds_name(first) + " (" +
             text(p.lower[0]) + ", " + text(p.upper[0]) + ") x " + bounds_name(second) + " (" + text(p.lower[1]) +
             ", " + text(p.upper[1]) + ")";
    p.matrix = identity(2);
    set_pair(p.matrix, 2, 0, 1, r);
    p.reference = bivariate_reference(p.lower[0], p.upper[0], p.lower[1], p.upper[1], r);
    problems.push_back(p);
  }
  return problems;
}

TEST(MvnErrorEstimates, Bivariate) {
  Tally tally;
  for (const Problem& p : bivariate_problems()) run_row(p, RectangleMethod::kBivariate, &tally);
  expect_coverage("bivariate", tally, 120);
}

std::vector<Problem> trivariate_problems() {
  Draws draws(303);
  std::vector<Problem> problems;
  for (int row = 0; row < 45; ++row) {
    // One pair's correlation from the table, a second drawn, the third drawn inside the
    // range that keeps the matrix definite (partial correlation t in (-1, 1)); the
    // pairs are then placed in a drawn order.
    const double strong = kCorrelations[row % kCorrelationCount];
    const double other = draws.between(-0.95, 0.95);
    const double t = row % 5 == 0 ? (draws.uniform() < 0.5 ? -0.999 : 0.999) : draws.between(-0.95, 0.95);
    const double third = strong * other + t * std::sqrt((1.0 - strong * strong) * (1.0 - other * other));
    double r[3] = {strong, other, third};
    const int rotation = draws.index(3);
    std::rotate(r, r + rotation, r + 3);
    Problem p;
    p.lower.resize(3);
    p.upper.resize(3);
    const double tail = draws.between(1.5, 9.0);
    p.name = "trivariate row " + std::to_string(row) + " r = " + text(r[0]) + ", " + text(r[1]) + ", " +
             text(r[2]);
    for (int i = 0; i < 3; ++i) {
      const Bounds kind = static_cast<Bounds>(draws.index(kBoundKinds));
      draw_bounds(kind, tail, draws, &p.lower[i], &p.upper[i]);
      p.name += std::string(" ") + bounds_name(kind) + " (" + text(p.lower[i]) + ", " + text(p.upper[i]) + ")";
    }
    p.matrix = identity(3);
    set_pair(p.matrix, 3, 1, 0, r[0]);
    set_pair(p.matrix, 3, 2, 0, r[1]);
    set_pair(p.matrix, 3, 2, 1, r[2]);
    // A pair's probability bounds the rectangle's: rows beyond reach are left out cheaply.
    const double* lo = p.lower.data();
    const double* hi = p.upper.data();
    const Real pair_bound = std::min({bivariate_reference(lo[0], hi[0], lo[1], hi[1], r[0]),
                                      bivariate_reference(lo[0], hi[0], lo[2], hi[2], r[1]),
                                      bivariate_reference(lo[1], hi[1], lo[2], hi[2], r[2])});
    if (!(pair_bound >= kSmallestProbability)) continue;
    p.reference = trivariate_reference(lo, hi, r);
    problems.push_back(p);
  }
  return problems;
}

TEST(MvnErrorEstimates, Trivariate) {
  Tally tally;
  for (const Problem& p : trivariate_problems()) run_row(p, RectangleMethod::kTrivariate, &tally);
  expect_coverage("trivariate", tally, 35);
}

const std::size_t kDimensions[] = {4, 5, 6, 8, 10, 15, 20, 30, 50};
constexpr int kDimensionCount = sizeof kDimensions / sizeof kDimensions[0];

// Bounds for n variables: all of one kind, alternating one-sided (probit-like), or each
// drawn; tails at `tail`.
std::string draw_rectangle(std::size_t n, int style, double tail, Draws& draws, Problem* p) {
  p->lower.resize(n);
  p->upper.resize(n);
  const Bounds common = static_cast<Bounds>(draws.index(kBoundKinds));
  for (std::size_t i = 0; i < n; ++i) {
    Bounds kind = common;
    if (style == 1) kind = i % 2 == 0 ? Bounds::kAbove : Bounds::kBelow;
    if (style == 2) kind = static_cast<Bounds>(draws.index(4));  // the ordinary kinds
    draw_bounds(kind, tail, draws, &p->lower[i], &p->upper[i]);
  }
  if (style == 1) return "probit-like";
  if (style == 2) return "mixed";
  return std::string("all ") + bounds_name(common);
}

// Bounded intervals around a common centre (variables this close move together; the
// sign alternates the centre for a negative rho), of drawn half-widths.
std::string near_one_rectangle(std::size_t n, double rho, Draws& draws, Problem* p) {
  p->lower.resize(n);
  p->upper.resize(n);
  const double centre = draws.between(-2.0, 2.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double sign = rho < 0.0 && i % 2 == 1 ? -1.0 : 1.0;
    p->lower[i] = sign * centre - draws.between(0.3, 1.0);
    p->upper[i] = sign * centre + draws.between(0.3, 1.0);
  }
  return "intervals around " + text(centre);
}

std::vector<Problem> factor_problems() {
  Draws draws(404);
  std::vector<Problem> problems;
  for (int row = 0; row < 110; ++row) {
    const std::size_t n = kDimensions[row % kDimensionCount];
    const bool exchangeable = row % 2 == 0;
    std::vector<Real> loading(n);
    Problem p;
    p.matrix = identity(n);
    if (exchangeable) {
      const double rho = std::fabs(kCorrelations[(row / 2) % kCorrelationCount]);
      if (rho == 0.0) continue;  // independent: not a one-factor integral
      for (std::size_t i = 0; i < n; ++i) loading[i] = sqrtl(static_cast<Real>(rho));
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) set_pair(p.matrix, n, i, j, rho);
      p.name = "exchangeable rho = " + text(rho);
    } else {
      // Loadings on a grid of 2^-26, so that every product l_i l_j is exact in double:
      // the matrix is exactly one-factor. Some near +-1 (correlations near 0.999999).
      for (std::size_t i = 0; i < n; ++i) {
        double l = draws.between(-0.98, 0.98);
        if (draws.uniform() < 0.15) l = (draws.uniform() < 0.5 ? -1.0 : 1.0) * (1.0 - std::ldexp(1.0, -20 + draws.index(10)));
        loading[i] = std::round(std::ldexp(l, 26)) * 0x1.0p-26;
      }
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j) set_pair(p.matrix, n, i, j, static_cast<double>(loading[i] * loading[j]));
      p.name = "one-factor";
    }
    const int style = draws.index(3);
    const double tail = draws.between(1.0, 6.0);
    p.name = "factor row " + std::to_string(row) + " n = " + std::to_string(n) + " " + p.name + " " +
             draw_rectangle(n, style, tail, draws, &p);
    p.reference = factor_reference(p.lower, p.upper, loading);
    problems.push_back(p);
  }
  return problems;
}

TEST(MvnErrorEstimates, FactorOneFactorAndExchangeable) {
  Tally tally;
  for (const Problem& p : factor_problems()) run_row(p, RectangleMethod::kFactor, &tally);
  expect_coverage("factor", tally, 70);
}

std::vector<Problem> markov_problems() {
  Draws draws(505);
  std::vector<Problem> problems;
  const double rhos[] = {-0.999, -0.9, -0.5, -0.1, 0.3, 0.6, 0.9, 0.99, 0.999, 0.999999};
  constexpr int kRhoCount = sizeof rhos / sizeof rhos[0];
  for (int row = 0; row < 80; ++row) {
    const double rho = rhos[row % kRhoCount];
    std::size_t n = kDimensions[(row / kRhoCount + row) % (kDimensionCount - 1)];
    // The recursion's cost grows as the square of the nodes: near 1, short chains.
    if (std::fabs(rho) >= 0.999999) n = 4;
    if (std::fabs(rho) >= 0.99) n = std::min<std::size_t>(n, 10);
    if (std::fabs(rho) >= 0.999) n = std::min<std::size_t>(n, 5);
    // Gaps of whole steps for a negative rho, of any length for a positive one.
    std::vector<double> neighbour(n - 1);
    for (double& c : neighbour) {
      const double gap = rho < 0.0 ? 1.0 + draws.index(3) : draws.between(0.5, 3.0);
      c = std::pow(rho, gap);
    }
    Problem p;
    p.matrix = identity(n);
    for (std::size_t i = 0; i < n; ++i) {
      double product = 1.0;
      for (std::size_t j = i + 1; j < n; ++j) {
        product *= neighbour[j - 1];
        set_pair(p.matrix, n, i, j, product);
      }
    }
    const double tail = draws.between(0.5, 1.0) * std::min(6.0, std::sqrt(300.0 / n));
    p.name = "Markov row " + std::to_string(row) + " n = " + std::to_string(n) + " rho = " + text(rho) + " ";
    if (std::fabs(rho) >= 0.999) {
      p.name += near_one_rectangle(n, rho, draws, &p);
    } else {
      p.name += draw_rectangle(n, draws.index(3), tail, draws, &p);
    }
    p.reference = markov_reference(p.lower, p.upper, neighbour);
    problems.push_back(p);
  }
  return problems;
}

TEST(MvnErrorEstimates, MarkovWithGaps) {
  Tally tally;
  for (const Problem& p : markov_problems()) run_row(p, RectangleMethod::kMarkov, &tally);
  expect_coverage("Markov", tally, 70);
}

}  // namespace
