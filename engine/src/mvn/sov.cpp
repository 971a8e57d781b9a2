// Separation of variables on randomized rank-1 lattice rules (method and limits in sov.h).
#include "mvn/sov.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "mvn/lattice.h"
#include "mvn/tilting.h"
#include "velmor.h"

namespace velmor::engine::mvn {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kInvSqrt2Pi = 0.3989422804014327;  // 1 / sqrt(2 pi)
constexpr double kInvSqrt2 = 0.70710678118654752440;  // 1 / sqrt(2)

// A conditional variance at or below this is zero: the variable depends on those placed.
constexpr double kDependentVariance = 1e-10;
// A conditional variance below minus this proves the matrix is not semi-definite.
constexpr double kNegativeVariance = 1e-8;
// A dependent variable's conditional covariance with a remaining one may not exceed this
// (Cauchy-Schwarz bound sqrt(kDependentVariance * 1), with slack for rounding).
constexpr double kDependentCovariance = 2e-5;
// The variable order is searched when, after the rule kOrderSearchRule (1021 points, each
// order's run about 40 000 evaluations), the reordering rule's error is above
// kOrderSearchRatio times the tolerance: the rest of the integral then takes some 6 times
// the points run so far or more, against 3 times for trying the alternative orders.
constexpr int kOrderSearchRule = 5;
constexpr double kOrderSearchRatio = 4;
// Quantile at p = 0 or 1: beyond any double probability, finite so sums stay numbers.
constexpr double kQuantileLimit = 38.5;

double normal_density(double x) { return kInvSqrt2Pi * std::exp(-0.5 * x * x); }

// Tail areas Q(t) = 1 - Phi(t) for kTailStart <= t <= kTailEnd as phi(t) M(t), with M
// the Mills ratio, by Taylor polynomials of degree kMillsDegree about nodes kMillsStep
// apart. M' = t M - 1 gives the coefficients about a node t0 by the recursion
// (k + 1) a_(k+1) = t0 a_k + a_(k-1) - [k = 0], a_0 = M(t0), run in long double when the
// table is first used; M(t0) is erfc(t0 / sqrt 2) / (2 phi(t0)) below kMillsFraction and
// the continued fraction 1 / (t + 1 / (t + 2 / (t + ...))) above, both in long double.
// exp(-t^2 / 2) is taken of the exactly representable head of t^2 / 2 (t split into 26-
// and 27-bit halves), times a short series in the rest, so the tail keeps relative
// accuracy of a few units in the last place down to where it underflows.
constexpr double kTailStart = 1.75;  // below, the C library's erfc needs no exp
constexpr double kTailEnd = 38.5;    // beyond, Q underflows (and 1 - Q is 1)
constexpr double kMillsStep = 1.0 / 16;
constexpr int kMillsDegree = 8;  // the next term is below 6e-19 relative
constexpr int kMillsNodes = 590;  // (kTailEnd - kTailStart) / kMillsStep + 2
constexpr double kMillsFraction = 6;
constexpr int kMillsFractionTerms = 60;  // at t >= 6 the fraction has settled in long double by 30

struct MillsTable {
  double coefficient[kMillsNodes][kMillsDegree + 1];
  MillsTable()
  {
    const long double inv_sqrt2pi = 0.398942280401432677939946059934381868L;
    for (int i = 0; i < kMillsNodes; ++i) {
      const long double t0 = kTailStart + i * static_cast<long double>(kMillsStep);
      long double mills;
      if (t0 < kMillsFraction) {
        mills = 0.5L * std::erfc(t0 / std::sqrt(2.0L)) / (inv_sqrt2pi * std::exp(-0.5L * t0 * t0));
      } else {
        long double tail = t0;
        for (int k = kMillsFractionTerms; k >= 1; --k)
          tail = t0 + k / tail;
        mills = 1 / tail;
      }
      long double a[kMillsDegree + 1];
      a[0] = mills;
      a[1] = t0 * a[0] - 1;
      for (int k = 1; k < kMillsDegree; ++k)
        a[k + 1] = (t0 * a[k] + a[k - 1]) / (k + 1);
      for (int k = 0; k <= kMillsDegree; ++k)
        coefficient[i][k] = static_cast<double>(a[k]);
    }
  }
};

// Q(t) for kTailStart <= t <= kTailEnd, as described above.
double upper_tail_area(double t)
{
  static const MillsTable table;
  const int node = static_cast<int>((t - kTailStart) * (1 / kMillsStep) + 0.5);
  const double d = t - (kTailStart + node * kMillsStep);  // exact, |d| <= kMillsStep / 2
  const double* a = table.coefficient[node];
  // Estrin's scheme: pairs, then pairs of pairs, which shortens the chain of roundings'
  // waits; the terms fall by 1e-2 and more per degree, so the order of sums costs nothing.
  const double d2 = d * d, d4 = d2 * d2;
  const double low = (a[0] + a[1] * d) + (a[2] + a[3] * d) * d2;
  const double high = (a[4] + a[5] * d) + (a[6] + a[7] * d) * d2;
  const double mills = low + (high + a[8] * d4) * d4;
  // t = head + rest with head of 26 bits: head^2 / 2 is exact, and
  // t^2 / 2 = head^2 / 2 + s with s = head rest + rest^2 / 2, |s| < 2^-26 t^2.
  const double split = 134217729.0 * t;  // 2^27 + 1
  const double head = split - (split - t);
  const double rest = t - head;
  const double s = head * rest + 0.5 * rest * rest;
  const double exp_minus_s = 1 - s * (1 - s * (0.5 - s * (1.0 / 6 - s * (1.0 / 24))));
  return (kInvSqrt2Pi * mills * exp_minus_s) * std::exp(-0.5 * head * head);
}

// Phi(x): for kTailStart <= |x| <= kTailEnd from the tail area above (relative accuracy
// of a few units in the last place in the lower tail, absolute 1e-16 in the upper); else
// by the C library's erfc (|x| below kTailStart, where it needs no exp, or beyond
// kTailEnd), and 0 at -inf without a call, as one-sided bounds give it at every point.
double normal_cdf(double x)
{
  if (x == -kInf)
    return 0;
  if (x <= -kTailStart && x >= -kTailEnd)
    return upper_tail_area(-x);
  if (x >= kTailStart && x <= kTailEnd)
    return 1 - upper_tail_area(x);
  return 0.5 * std::erfc(-x * kInvSqrt2);
}

// Wichura's coefficients: central range |p - 1/2| <= kQuantileCentral, then
// r = sqrt(-log(min(p, 1-p))) in r <= 5 and r > 5.
constexpr double kQuantileCentral = 0.425;
constexpr double kQuantileA[8] = {3.3871328727963666080e0, 1.3314166789178437745e+2,
                                  1.9715909503065514427e+3, 1.3731693765509461125e+4,
                                  4.5921953931549871457e+4, 6.7265770927008700853e+4,
                                  3.3430575583588128105e+4, 2.5090809287301226727e+3};
constexpr double kQuantileB[8] = {1.0, 4.2313330701600911252e+1,
                                  6.8718700749205790830e+2, 5.3941960214247511077e+3,
                                  2.1213794301586595867e+4, 3.9307895800092710610e+4,
                                  2.8729085735721942674e+4, 5.2264952788528545610e+3};
constexpr double kQuantileC[8] = {1.42343711074968357734e0, 4.63033784615654529590e0,
                                  5.76949722146069140550e0, 3.64784832476320460504e0,
                                  1.27045825245236838258e0, 2.41780725177450611770e-1,
                                  2.27238449892691845833e-2, 7.74545014278341407640e-4};
constexpr double kQuantileD[8] = {1.0, 2.05319162663775882187e0,
                                  1.67638483018380384940e0, 6.89767334985100004550e-1,
                                  1.48103976427480074590e-1, 1.51986665636164571966e-2,
                                  5.47593808499534494600e-4, 1.05075007164441684324e-9};
constexpr double kQuantileE[8] = {6.65790464350110377720e0, 5.46378491116411436990e0,
                                  1.78482653991729133580e0, 2.96560571828504891230e-1,
                                  2.65321895265761230930e-2, 1.24266094738807843860e-3,
                                  2.71155556874348757815e-5, 2.01033439929228813265e-7};
constexpr double kQuantileF[8] = {1.0, 5.99832206555887937690e-1,
                                  1.36929880922735805310e-1, 1.48753612908506148525e-2,
                                  7.86869131145613259100e-4, 1.84631831751005468180e-5,
                                  1.42151175831644588870e-7, 2.04426310338993978564e-15};

double polynomial(const double (&c)[8], double x)
{
  double sum = c[7];
  for (int i = 6; i >= 0; --i)
    sum = sum * x + c[i];
  return sum;
}

// Mean of a standard normal truncated to (lo, hi); a finite guess when the interval is
// empty or its probability underflows.
double truncated_mean(double lo, double hi)
{
  // Reflected when it lies to the right of 0; an empty interval lo > 0 > hi is not
  // (the reflection would be reflected back without end).
  if (lo > 0 && !(hi < 0))
    return -truncated_mean(-hi, -lo);
  if (!(lo < hi))
    return std::isfinite(lo) ? lo : (std::isfinite(hi) ? hi : 0.0);
  const double width = normal_cdf(hi) - normal_cdf(lo);
  if (!(width > 0))
    return hi;
  return (normal_density(lo) - normal_density(hi)) / width;
}

// A variable of positive variance while the factor is built.
struct FactorRow {
  int variable;         // index in the caller's arrays
  double lower, upper;  // standardised bounds
  double variance;      // conditional variance given the placed variables
};

}  // namespace

double normal_quantile(double p)
{
  if (!(p > 0))
    return -kQuantileLimit;
  if (!(p < 1))
    return kQuantileLimit;
  const double q = p - 0.5;
  if (std::fabs(q) <= kQuantileCentral) {
    const double r = 0.180625 - q * q;
    return q * polynomial(kQuantileA, r) / polynomial(kQuantileB, r);
  }
  double r = std::sqrt(-std::log(q < 0 ? p : 1 - p));
  double value;
  if (r <= 5) {
    r -= 1.6;
    value = polynomial(kQuantileC, r) / polynomial(kQuantileD, r);
  } else {
    r -= 5;
    value = polynomial(kQuantileE, r) / polynomial(kQuantileF, r);
  }
  return q < 0 ? -value : value;
}

SovStatus prepare_sov(int n, const double* lower, const double* upper, const double* matrix,
                      SovProblem& problem, const int* order)
{
  problem = SovProblem();
  if (n < 1 || n > kSovMaxDimension || !lower || !upper || !matrix)
    return SovStatus::kBadSize;
  for (int i = 0; i < n; ++i) {
    if (std::isnan(lower[i]) || std::isnan(upper[i]))
      return SovStatus::kNonFinite;
    for (int j = 0; j <= i; ++j)
      if (!std::isfinite(matrix[i * n + j]))
        return SovStatus::kNonFinite;
  }
  for (int i = 0; i < n; ++i)
    if (lower[i] > upper[i])
      return SovStatus::kBoundsReversed;

  // Scale to a correlation matrix. A variable of zero variance is the constant 0: it
  // must be uncorrelated with all others and leaves a factor 1 or 0.
  std::vector<double> deviation(n);
  for (int i = 0; i < n; ++i) {
    const double variance = matrix[i * n + i];
    if (variance < 0)
      return SovStatus::kNotPsd;
    deviation[i] = std::sqrt(variance);
  }
  std::vector<FactorRow> rows;
  for (int i = 0; i < n; ++i) {
    if (deviation[i] > 0) {
      rows.push_back(FactorRow{i, lower[i] / deviation[i], upper[i] / deviation[i], 1.0});
      continue;
    }
    for (int j = 0; j < n; ++j)
      if (j != i && (j < i ? matrix[i * n + j] : matrix[j * n + i]) != 0)
        return SovStatus::kNotPsd;
    if (!(lower[i] < 0 && 0 < upper[i]))
      problem.empty = true;
  }
  const int active = static_cast<int>(rows.size());
  auto correlation = [&](int a, int b) {
    const int i = rows[a].variable, j = rows[b].variable;
    if (i == j)
      return 1.0;
    const double c = i > j ? matrix[i * n + j] : matrix[j * n + i];
    return c / (deviation[i] * deviation[j]);
  };

  // Pivoted Cholesky: factor(a, k) is the coefficient of placed variable k in row a.
  std::vector<double> factor(static_cast<std::size_t>(active) * active, 0.0);
  std::vector<double> expected;  // E[y_k] of the placed variables
  std::vector<int> level_of(active, -1);
  int rank = 0;
  // With an order, the first variable of it not yet placed (nor joined to a level) goes
  // next: position[a] is row a's place in the order.
  std::vector<int> position;
  if (order) {
    std::vector<int> place(n);
    for (int k = 0; k < n; ++k)
      place[order[k]] = k;
    for (int a = 0; a < active; ++a)
      position.push_back(place[rows[a].variable]);
  }
  for (;;) {
    int pivot = -1;
    double smallest = kInf;
    for (int a = 0; a < active; ++a) {
      if (level_of[a] >= 0)
        continue;
      if (order) {
        if (pivot < 0 || position[a] < position[pivot])
          pivot = a;
        continue;
      }
      double shift = 0;
      for (int k = 0; k < rank; ++k)
        shift += factor[a * active + k] * expected[k];
      const double sd = std::sqrt(rows[a].variance);
      const double probability =
          normal_cdf((rows[a].upper - shift) / sd) - normal_cdf((rows[a].lower - shift) / sd);
      if (pivot < 0 || probability < smallest) {
        pivot = a;
        smallest = probability;
      }
    }
    if (pivot < 0)
      break;

    const double diagonal = std::sqrt(rows[pivot].variance);
    factor[pivot * active + rank] = diagonal;
    level_of[pivot] = rank;
    for (int a = 0; a < active; ++a) {
      if (level_of[a] >= 0)
        continue;
      double c = correlation(a, pivot);
      for (int k = 0; k < rank; ++k)
        c -= factor[a * active + k] * factor[pivot * active + k];
      factor[a * active + rank] = c / diagonal;
      rows[a].variance -= factor[a * active + rank] * factor[a * active + rank];
      if (rows[a].variance < -kNegativeVariance)
        return SovStatus::kNotPsd;
    }
    // Rows left without variance depend on the placed variables: they join this level,
    // provided they are uncorrelated with every row still to be placed.
    for (int a = 0; a < active; ++a) {
      if (level_of[a] >= 0 || rows[a].variance > kDependentVariance)
        continue;
      level_of[a] = rank;
      for (int b = 0; b < active; ++b) {
        if (level_of[b] >= 0)
          continue;
        double c = correlation(a, b);
        for (int k = 0; k <= rank; ++k)
          c -= factor[a * active + k] * factor[b * active + k];
        if (std::fabs(c) > kDependentCovariance)
          return SovStatus::kNotPsd;
      }
    }
    // Expected value of the new variable over the intersection of its level's bounds.
    double lo = -kInf, hi = kInf;
    for (int a = 0; a < active; ++a) {
      if (level_of[a] != rank)
        continue;
      double shift = 0;
      for (int k = 0; k < rank; ++k)
        shift += factor[a * active + k] * expected[k];
      const double scale = factor[a * active + rank];
      double row_lo = (rows[a].lower - shift) / scale, row_hi = (rows[a].upper - shift) / scale;
      if (scale < 0)
        std::swap(row_lo, row_hi);
      lo = std::fmax(lo, row_lo);
      hi = std::fmin(hi, row_hi);
    }
    expected.push_back(truncated_mean(lo, hi));
    ++rank;
  }

  // Rows by level, each divided by its coefficient on its own level's variable.
  problem.rank = rank;
  problem.level_begin.assign(1, 0);
  for (int level = 0; level < rank; ++level) {
    for (int a = 0; a < active; ++a) {
      if (level_of[a] != level)
        continue;
      const double scale = factor[a * active + level];
      double lo = rows[a].lower / scale, hi = rows[a].upper / scale;
      if (scale < 0)
        std::swap(lo, hi);
      problem.lower.push_back(lo);
      problem.upper.push_back(hi);
      problem.variable.push_back(rows[a].variable);
      for (int k = 0; k < rank; ++k)
        problem.coefficients.push_back(k < level ? factor[a * active + k] / scale : 0.0);
    }
    problem.level_begin.push_back(static_cast<int>(problem.lower.size()));
  }
  return SovStatus::kOk;
}

double sov_integrand(const SovProblem& problem, const double* w, double* y)
{
  if (problem.empty)
    return 0;
  double value = 1;
  const int rank = problem.rank;
  for (int level = 0; level < rank; ++level) {
    double lo = -kInf, hi = kInf;
    for (int row = problem.level_begin[level]; row < problem.level_begin[level + 1]; ++row) {
      const double* c = &problem.coefficients[static_cast<std::size_t>(row) * rank];
      double shift = 0;
      for (int k = 0; k < level; ++k)
        shift += c[k] * y[k];
      lo = std::fmax(lo, problem.lower[row] - shift);
      hi = std::fmin(hi, problem.upper[row] - shift);
    }
    if (!(lo < hi))
      return 0;
    // Above zero the interval is sampled through upper tail areas, which keep their
    // relative accuracy there.
    const bool upper_tail = lo > 0;
    const double from = upper_tail ? normal_cdf(-lo) : normal_cdf(lo);
    const double to = upper_tail ? normal_cdf(-hi) : normal_cdf(hi);
    const double width = upper_tail ? from - to : to - from;
    if (!(width > 0))
      return 0;
    value *= width;
    if (level + 1 < rank) {
      if (upper_tail)
        y[level] = -normal_quantile(from - w[level] * width);
      else
        y[level] = normal_quantile(from + w[level] * width);
    }
  }
  return value;
}

namespace {

// Phi^-1 at the kLatticeBlock probabilities p, with normal_quantile's arithmetic (the same
// bits): the central range for every lane without a branch, which the compiler can
// vectorise, then the lanes in the tails one by one.
void normal_quantile_block(const double* p, double* x)
{
  constexpr int kBlock = kLatticeBlock;
  double central[kBlock];
  for (int i = 0; i < kBlock; ++i) {
    const double q = p[i] - 0.5;
    const double r = 0.180625 - q * q;
    double numerator = kQuantileA[7], denominator = kQuantileB[7];
    for (int k = 6; k >= 0; --k) {
      numerator = numerator * r + kQuantileA[k];
      denominator = denominator * r + kQuantileB[k];
    }
    central[i] = q * numerator / denominator;
  }
  for (int i = 0; i < kBlock; ++i)
    x[i] = std::fabs(p[i] - 0.5) <= kQuantileCentral ? central[i] : normal_quantile(p[i]);
}

// The integrand at the kLatticeBlock points of a block (w and values as laid out by
// lattice_integral_blocks; y holds rank rows of kLatticeBlock: level k's variable at each
// point). The same arithmetic as sov_integrand, point by point, so the same bits; the
// level's shifts c . y_<k are summed for all points at once (independent sums the
// compiler can vectorise), and the first level, whose interval is the same at every
// point, is evaluated once.
void sov_block_integrand(const SovProblem& problem, const double* w, double* values, double* y)
{
  constexpr int kBlock = kLatticeBlock;
  const int rank = problem.rank;
  double lo[kBlock], hi[kBlock], shift[kBlock];
  int term_level[kSovMaxDimension];
  for (int p = 0; p < kBlock; ++p)
    values[p] = problem.empty ? 0.0 : 1.0;
  if (problem.empty)
    return;
  for (int level = 0; level < rank; ++level) {
    for (int p = 0; p < kBlock; ++p) {
      lo[p] = -kInf;
      hi[p] = kInf;
    }
    for (int row = problem.level_begin[level]; row < problem.level_begin[level + 1]; ++row) {
      const double* c = &problem.coefficients[static_cast<std::size_t>(row) * rank];
      // c . y_<k over the nonzero coefficients (a zero adds nothing: y is finite), four
      // terms per pass over the lanes, added in the order of k as one by one.
      int terms = 0;
      for (int k = 0; k < level; ++k)
        if (c[k] != 0)
          term_level[terms++] = k;
      for (int p = 0; p < kBlock; ++p)
        shift[p] = 0;
      int t = 0;
      for (; t + 4 <= terms; t += 4) {
        const double c0 = c[term_level[t]], c1 = c[term_level[t + 1]];
        const double c2 = c[term_level[t + 2]], c3 = c[term_level[t + 3]];
        const double* y0 = &y[term_level[t] * kBlock];
        const double* y1 = &y[term_level[t + 1] * kBlock];
        const double* y2 = &y[term_level[t + 2] * kBlock];
        const double* y3 = &y[term_level[t + 3] * kBlock];
        for (int p = 0; p < kBlock; ++p)
          shift[p] = (((shift[p] + c0 * y0[p]) + c1 * y1[p]) + c2 * y2[p]) + c3 * y3[p];
      }
      for (; t < terms; ++t) {
        const double coefficient = c[term_level[t]];
        const double* y_k = &y[term_level[t] * kBlock];
        for (int p = 0; p < kBlock; ++p)
          shift[p] += coefficient * y_k[p];
      }
      const double row_lower = problem.lower[row], row_upper = problem.upper[row];
      for (int p = 0; p < kBlock; ++p) {
        const double a = row_lower - shift[p], b = row_upper - shift[p];
        lo[p] = a > lo[p] ? a : lo[p];
        hi[p] = b < hi[p] ? b : hi[p];
      }
    }
    const bool sample = level + 1 < rank;
    const double* w_level = sample ? &w[level * kBlock] : nullptr;
    double* y_level = &y[level * kBlock];
    // Above zero the interval is sampled through upper tail areas, which keep their
    // relative accuracy there. The first level's interval is the same at every point:
    // lane 0's masses serve them all.
    // A lane whose interval is empty or holds no mass (or whose value is already 0)
    // gets from = 1/2 and width = 0: its value becomes 0 and its variable 0, by the same
    // arithmetic as the others, without a branch. direction is -1 for an upper-tail
    // interval: from - w width = from + (-w) width and -Phi^-1 = direction Phi^-1 exactly.
    const int lanes = level == 0 ? 1 : kBlock;
    double from[kBlock], width[kBlock], direction[kBlock];
    for (int p = 0; p < lanes; ++p) {
      const bool upper_tail = lo[p] > 0;
      const double near_end = upper_tail ? -lo[p] : lo[p];
      const double far_end = upper_tail ? -hi[p] : hi[p];
      const double near_mass = normal_cdf(near_end);
      const double far_mass = normal_cdf(far_end);
      const double mass = upper_tail ? near_mass - far_mass : far_mass - near_mass;
      const bool live = (values[p] > 0) & (lo[p] < hi[p]) & (mass > 0);
      from[p] = live ? near_mass : 0.5;
      width[p] = live ? mass : 0.0;
      direction[p] = upper_tail ? -1.0 : 1.0;
    }
    for (int p = lanes; p < kBlock; ++p) {
      from[p] = from[0];
      width[p] = width[0];
      direction[p] = direction[0];
    }
    for (int p = 0; p < kBlock; ++p)
      values[p] *= width[p];
    if (!sample)
      continue;  // the last level has no coordinate of its own
    double argument[kBlock];
    for (int p = 0; p < kBlock; ++p)
      argument[p] = from[p] + direction[p] * w_level[p] * width[p];
    double quantile[kBlock];
    normal_quantile_block(argument, quantile);
    for (int p = 0; p < kBlock; ++p)
      y_level[p] = direction[p] * quantile[p];
  }
}

// The block integrand of one transformed problem, for a LatticeRun.
struct SovBlockIntegrand {
  const SovProblem* problem;
  double* work;  // rank rows of kLatticeBlock
  void operator()(const double* w, int, double* values) const { sov_block_integrand(*problem, w, values, work); }
};

// One variable order's integration: its transformed problem, the integrand's scratch and
// its lattice run (which points at both, so the object stays where it is made).
struct OrderedIntegration {
  OrderedIntegration(SovProblem transformed, const LatticeOptions& options)
      : problem(std::move(transformed)),
        work(static_cast<std::size_t>(problem.rank) * kLatticeBlock),
        run(problem.rank - 1, SovBlockIntegrand{&problem, work.data()}, options)
  {
  }
  OrderedIntegration(const OrderedIntegration&) = delete;
  OrderedIntegration& operator=(const OrderedIntegration&) = delete;
  SovProblem problem;
  std::vector<double> work;
  LatticeRun<SovBlockIntegrand> run;
};

// The integral of the order chosen, its rank, and the evaluations of every order tried.
struct ChosenIntegral {
  LatticeIntegral integral;
  int rank = 0;
  std::size_t points = 0;
  int orders = 0;
};

// Runs an integration through the rules up to kOrderSearchRule (or to its end).
void run_to_search_rule(OrderedIntegration& integration)
{
  while (integration.run.rules_run() <= kOrderSearchRule && integration.run.next_rule()) {
  }
}

// The orders tried beside the reordering rule's: that order reversed, and the variables
// by the normal mass of their own interval, increasing and decreasing (ties by index).
// Each is a permutation of 0..n-1.
std::vector<std::vector<int>> alternative_orders(int n, const double* lower, const double* upper,
                                                 const double* matrix, const SovProblem& problem)
{
  std::vector<int> reversed(problem.variable.rbegin(), problem.variable.rend());
  std::vector<bool> listed(n, false);
  for (int i : reversed)
    listed[i] = true;
  for (int i = 0; i < n; ++i)
    if (!listed[i])
      reversed.push_back(i);  // variables of zero variance, which no level holds
  std::vector<double> mass(n, 1.0);
  for (int i = 0; i < n; ++i) {
    const double deviation = std::sqrt(matrix[i * n + i]);
    if (deviation > 0)
      mass[i] = normal_cdf(upper[i] / deviation) - normal_cdf(lower[i] / deviation);
  }
  std::vector<int> by_mass(n);
  for (int i = 0; i < n; ++i)
    by_mass[i] = i;
  std::stable_sort(by_mass.begin(), by_mass.end(), [&](int a, int b) { return mass[a] < mass[b]; });
  std::vector<int> by_mass_decreasing(by_mass.rbegin(), by_mass.rend());
  return {reversed, by_mass, by_mass_decreasing};
}

// The integral in the reordering rule's order, or, when that order is still far from the
// tolerance after kOrderSearchRule (error above kOrderSearchRatio times it), in whichever
// of it and the alternative orders has the smallest error after that rule; the chosen
// integration goes on from there, the others' points counted with its own.
ChosenIntegral integrate_in_best_order(int n, const double* lower, const double* upper,
                                       const double* matrix, SovProblem problem,
                                       const LatticeOptions& options)
{
  std::vector<std::unique_ptr<OrderedIntegration>> tried;
  tried.push_back(std::make_unique<OrderedIntegration>(std::move(problem), options));
  OrderedIntegration* best = tried[0].get();
  run_to_search_rule(*best);
  const LatticeIntegral& first = best->run.result();
  const double tolerance = std::fmax(options.abseps, options.releps * std::fabs(first.value));
  // Each order tried costs about what the first one has run; one is tried only while
  // the point cap leaves room for it and as much again after it.
  const std::size_t trial_points = first.points;
  std::size_t used = trial_points;
  if (!best->run.done() && first.error > kOrderSearchRatio * tolerance) {
    for (const std::vector<int>& order : alternative_orders(n, lower, upper, matrix, best->problem)) {
      if (options.max_points - used < 2 * trial_points)
        break;
      SovProblem other;
      if (prepare_sov(n, lower, upper, matrix, other, order.data()) != SovStatus::kOk ||
          other.rank != best->problem.rank || other.empty)
        continue;
      LatticeOptions capped = options;
      capped.max_points = options.max_points - used;
      tried.push_back(std::make_unique<OrderedIntegration>(std::move(other), capped));
      OrderedIntegration& candidate = *tried.back();
      run_to_search_rule(candidate);
      const LatticeIntegral& reached = candidate.run.result();
      used += reached.points;
      if (reached.met) {
        best = &candidate;
        break;
      }
      if (reached.error < best->run.result().error)
        best = &candidate;
    }
  }
  const std::size_t others = used - best->run.result().points;  // the orders not chosen
  best->run.set_max_points(options.max_points > others ? options.max_points - others : 0);
  while (best->run.next_rule()) {
  }
  ChosenIntegral chosen;
  chosen.integral = best->run.result();
  chosen.rank = best->problem.rank;
  chosen.points = chosen.integral.points + others;
  chosen.orders = static_cast<int>(tried.size());
  return chosen;
}

}  // namespace

SovResult sov_probability(int n, const double* lower, const double* upper, const double* matrix,
                          const SovOptions& options)
{
  SovResult result;
  result.value = kNaN;
  result.error = kNaN;
  result.log_value = kNaN;
  if (!(options.abseps >= 0) || !(options.releps >= 0) || options.max_points == 0) {
    result.status = SovStatus::kBadOption;
    return result;
  }
  SovProblem problem;
  result.status = prepare_sov(n, lower, upper, matrix, problem);
  if (result.status != SovStatus::kOk)
    return result;
  result.rank = problem.rank;
  const int dimensions = problem.rank - 1;
  std::vector<double> y(problem.rank > 0 ? problem.rank : 1);
  if (dimensions <= 0 || problem.empty) {
    result.value = sov_integrand(problem, nullptr, y.data());
    result.log_value = std::log(result.value);
    result.error = 0;
    result.points = 1;
    return result;
  }
  SaddlePoint saddle;
  if (tilting_pays(problem, options, &saddle)) {
    const TiltedResult tilted = tilted_sov_probability(problem, saddle, options);
    result.value = tilted.value;
    result.log_value = tilted.log_value;
    result.error = tilted.error;
    result.points = tilted.points;
    result.tilted = true;
    if (tilted.status != TiltedResult::Status::kOk)
      result.status = SovStatus::kPointCap;
    return result;
  }

  LatticeOptions lattice;
  lattice.abseps = options.abseps;
  lattice.releps = options.releps;
  lattice.seed = options.seed;
  lattice.max_points = options.max_points;
  const ChosenIntegral chosen = integrate_in_best_order(n, lower, upper, matrix, std::move(problem), lattice);
  const LatticeIntegral& integral = chosen.integral;
  result.rank = chosen.rank;
  result.value = integral.value;
  result.log_value = std::log(integral.value);
  result.error = integral.error;
  result.points = chosen.points;
  result.orders = chosen.orders;
  if (!integral.met)
    result.status = SovStatus::kPointCap;
  return result;
}

void normal_quantile_lanes(const double* p, double* x) { normal_quantile_block(p, x); }

}  // namespace velmor::engine::mvn
