// Normal functions, bivariate and trivariate rectangle probabilities against values
// computed here another way: long double erfc for Phi and a long double continued
// fraction of the Mills ratio for log Phi in the far tail; the closed forms of the
// orthants (1/4 + asin(r)/2pi, 1/8 + sum asin(r_ij)/4pi), products at r = 0 and
// intervals at |r| = 1; for general bivariate rectangles the one-dimensional integral
// int phi(x) [Phi((b2 - r x)/s) - Phi((a2 - r x)/s)] dx by adaptive long double
// Gauss-Legendre from break points at the conditional edges; for trivariate rectangles
// of one-factor matrices (R_ij = l_i l_j) the factor integral in long double. Also
// symmetry identities, small probabilities in relative terms (down to 1e-100, and logs
// where the value underflows), and the faults for bad input. Each row also checks
// that the returned error figure covers the actual error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "mvn/bivariate.h"
#include "mvn/trivariate.h"

namespace {

using namespace velmor::engine;
using namespace velmor::engine::mvn;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr long double kPi = 3.141592653589793238462643383279502884L;

// ---- references -------------------------------------------------------------------

long double phi_ld(long double x) { return expl(-0.5L * x * x) / sqrtl(2.0L * kPi); }
// Calling this with -x gives the upper tail directly. erfc keeps its relative digits for large
// positive arguments, whereas 1 - cdf_ld(x) would already round to zero at x = 37.
long double cdf_ld(long double x) { return 0.5L * erfcl(-x / sqrtl(2.0L)); }
// Chooses the form of Phi(b) - Phi(a) that loses the fewest digits. An interval inside (-1, 1)
// uses erf, so -1e-3..1e-3 is not a difference of two numbers near 1/2. An interval on one side of
// zero is a difference of two small tails, the upper side being mirrored first. One that straddles
// zero and reaches 1 or beyond is one minus its two outer tails.
long double interval_ld(long double a, long double b) {
  // Written as a negation so that equal bounds, reversed bounds and NaN give 0. The references
  // rely on this when an intersection of two intervals is empty.
  if (!(a < b)) return 0.0L;
  if (a > -1.0L && b < 1.0L) return 0.5L * (erfl(b / sqrtl(2.0L)) - erfl(a / sqrtl(2.0L)));
  if (b <= 0.0L) return cdf_ld(b) - cdf_ld(a);
  if (a >= 0.0L) return cdf_ld(-a) - cdf_ld(-b);
  return 1.0L - cdf_ld(a) - cdf_ld(-b);
}

// log Phi(x) for x << 0 from the continued fraction of the Mills ratio:
// Phi(x) = phi(x) / (|x| + 1/(|x| + 2/(|x| + 3/(|x| + ...)))).
long double log_cdf_continued_fraction(long double x) {
  // Evaluated from the inside out: tail starts as z at the cut-off level, becomes z + 200/z, and
  // after k = 1 holds the whole denominator. The sum of logs below does not form Phi(x) itself, so
  // it holds at x = -1e5, where the result is about -5e9.
  long double z = -x, tail = z;
  for (int k = 200; k >= 1; --k) tail = z + k / tail;
  return -0.5L * x * x - 0.5L * logl(2.0L * kPi) - logl(tail);
}

// The positive half of a symmetric 20-point rule on [-1, 1], as {node, weight}. The ten weights
// add up to 1, so a constant integrand gives 2 * half = hi - lo in gauss20.
const long double kNodes20[10][2] = {
    {0.99312859918509492478612238847132L, 0.01761400713915211831186196235186L},
    {0.96397192727791379126766613119728L, 0.04060142980038694133103995227493L},
    {0.91223442825132590586775244120330L, 0.06267204833410906356950653518704L},
    {0.83911697182221882339452906170152L, 0.08327674157670474872475814322204L},
    {0.74633190646015079261430507035564L, 0.10193011981724043503675013548035L},
    {0.63605368072651502545283669622629L, 0.11819453196151841731237737771138L},
    {0.51086700195082709800436405095525L, 0.13168863844917662689849449974816L},
    {0.37370608871541956067254817702493L, 0.14209610931838205132929832506716L},
    {0.22778585114164507808049619536857L, 0.14917298647260374678782873700197L},
    {0.07652652113349733375464040939884L, 0.15275338713072585069808433195510L}};

// One fixed rule on lo..hi, with no error estimate of its own. adaptive gets its estimate by
// comparing this value with the sum over the two halves.
template <class F>
long double gauss20(const F& f, long double lo, long double hi) {
  long double half = 0.5L * (hi - lo), mid = 0.5L * (hi + lo), sum = 0.0L;
  for (const auto& node : kNodes20) sum += node[1] * (f(mid - half * node[0]) + f(mid + half * node[0]));
  return sum * half;
}

// Adaptive bisection: a piece is accepted when its two halves agree with it to 1e-18
// of the piece's size plus the size of the whole integral.
template <class F>
long double adaptive(const F& f, long double lo, long double hi, long double whole, long double scale, int depth) {
  // The caller passes in whole, the rule's value on lo..hi, and each half's value is handed down
  // as the next level's whole. The rule is thus evaluated once per interval.
  long double mid = 0.5L * (lo + hi);
  long double left = gauss20(f, lo, mid), right = gauss20(f, mid, hi);
  long double halves = left + right;
  // The scale term lets a piece with a negligible share of the integral pass at once, where a
  // purely relative test would keep bisecting it. The depth limit ends the recursion at a jump or
  // at rounding noise; the halves are then returned without having agreed.
  if (depth >= 24 || fabsl(halves - whole) <= 1e-18L * (fabsl(halves) + scale)) return halves;
  return adaptive(f, lo, mid, left, scale, depth + 1) + adaptive(f, mid, hi, right, scale, depth + 1);
}

// int over sorted break points (pieces of at most one unit to start with).
// floor: an absolute size below which the pieces need no relative accuracy.
template <class F>
long double integrate(const F& f, std::vector<long double> breaks, long double floor = 0.0L) {
  // Callers append break points in whatever order they find them, and the loop below needs
  // neighbours to be adjacent.
  std::sort(breaks.begin(), breaks.end());
  std::vector<long double> starts, ends, firsts;
  long double rough = 0.0L;
  for (std::size_t i = 0; i + 1 < breaks.size(); ++i) {
    long double lo = breaks[i], hi = breaks[i + 1];
    // Coinciding break points would give a piece of zero width. If the whole range is empty, as
    // for bounds 1..1, no piece is stored and the integral is 0.
    if (!(hi > lo)) continue;
    // A gap of 2.5 is cut into 3 pieces of 0.83 each, and a gap shorter than one unit stays whole.
    int pieces = static_cast<int>(ceill(hi - lo));
    for (int p = 0; p < pieces; ++p) {
      starts.push_back(lo + (hi - lo) * p / pieces);
      ends.push_back(lo + (hi - lo) * (p + 1) / pieces);
      firsts.push_back(gauss20(f, starts.back(), ends.back()));
      // rough has to be complete before any piece is refined, because it sets the scale that the
      // acceptance test uses for all of them. Hence the two separate passes.
      rough += firsts.back();
    }
  }
  long double total = 0.0L;
  for (std::size_t i = 0; i < starts.size(); ++i) total += adaptive(f, starts[i], ends[i], firsts[i], fabsl(rough) + floor, 0);
  return total;
}

// Turns an infinite bound into the end of the integration range and leaves a finite bound inside
// the range as it is.
long double clip(long double x, long double lo, long double hi) { return fmaxl(lo, fminl(hi, x)); }

// The bivariate rectangle as an integral over x1 (|r| < 1).
long double bivariate_reference(double a1, double b1, double a2, double b2, double r, long double floor = 0.0L) {
  // The factored form keeps s accurate near |r| = 1, where squaring r first would round away part
  // of the small difference. For r = 0.999999, s is about 0.0014. At |r| = 1 it would be 0 and the
  // divisions below would break down, so those cases need a closed form.
  long double rr = r, s = sqrtl((1.0L - rr) * (1.0L + rr));
  // Given X1 = x, X2 is normal with mean r x and standard deviation s, so its bounds are
  // standardised with these before the interval probability is taken.
  auto f = [&](long double x) { return phi_ld(x) * interval_ld((a2 - rr * x) / s, (b2 - rr * x) / s); };
  // phi(x) is below e^-800 of the integrand's size beyond 40 past every finite bound.
  long double reach = 40.0L;
  // With a1 = 100 a fixed reach of 40 would clip both ends to 40 and return 0. Here the reach
  // becomes 140 and the range 100..140. The bounds of X2 count too, since a correlated tail can
  // pull the mass in x1 far out.
  for (double bound : {a1, b1, a2, b2}) {
    if (std::isfinite(bound)) reach = fmaxl(reach, 40.0L + fabsl(bound));
  }
  long double lo = clip(a1, -reach, reach), hi = clip(b1, -reach, reach);
  std::vector<long double> breaks = {lo, hi};
  // As a function of x, the inner probability rises or falls around x = edge / r over a width of
  // about s / |r|. For edge 0.5 and r = 0.8 the centre is 0.625 and the width 0.75, which gives
  // breaks at -5.375, -0.125, 0.625, 1.375 and 6.625. With r near 1 the step is so narrow that a
  // unit piece could miss it without these points.
  for (long double edge : {(long double)a2, (long double)b2}) {
    // An infinite edge makes no step, and at r = 0 the inner factor does not depend on x, so there
    // is nothing to mark and edge / r must not be formed.
    if (std::isinf(static_cast<double>(edge)) || rr == 0.0L) continue;
    long double at = edge / rr;
    for (long double offset : {-8.0L, -1.0L, 0.0L, 1.0L, 8.0L}) {
      long double x = at + offset * s / fabsl(rr);
      // Points outside the range are dropped, because integrate covers everything between the
      // smallest and largest break and would otherwise extend the rectangle.
      if (x > lo && x < hi) breaks.push_back(x);
    }
  }
  return integrate(f, breaks, floor);
}

// The trivariate rectangle of R_ij = l_i l_j as the factor integral.
long double one_factor_reference(const double lower[3], const double upper[3], const double loading[3]) {
  // Given the common factor t, the three variables are independent with means l_i t and variances
  // 1 - l_i^2, so the conditional probability is a plain product. Each loading must lie strictly
  // inside (-1, 1), or s is 0.
  auto f = [&](long double t) {
    long double product = phi_ld(t);
    for (int i = 0; i < 3; ++i) {
      long double l = loading[i], s = sqrtl((1.0L - l) * (1.0L + l));
      product *= interval_ld((lower[i] - l * t) / s, (upper[i] - l * t) / s);
    }
    return product;
  };
  // The range is fixed, unlike the one in bivariate_reference. It suits the finite bounds used
  // here, which are at most 9 in size; rows with bounds near 45 would need a wider one.
  return integrate(f, {-45.0L, -8.0L, -4.0L, 0.0L, 4.0L, 8.0L, 45.0L});
}

// Six significant digits, for failure messages only. A correlation of 0.9999999999999999 prints as
// 1, so a label may not show the exact input.
std::string text(double x) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", x);
  return buffer;
}

std::string rectangle_name(const double lower[], const double upper[], int n) {
  std::string name = "(";
  for (int i = 0; i < n; ++i) {
    name += (i ? ", " : "") + text(lower[i]) + ".." + text(upper[i]);
  }
  return name + ")";
}

// ---- normal functions ---------------------------------------------------------------

TEST(MvnNormal, DistributionFunctionInBothTails) {
  // Phi(-37) is about 6e-300, still a normal double with full precision, so a relative comparison
  // is fair over the whole list. Arguments further out are compared by logarithm in the next test.
  const double xs[] = {-37.0, -30.0, -20.5, -8.0, -3.0, -1.0, -0.25, 0.0, 0.25, 1.0, 3.0, 8.0, 20.5, 37.0};
  for (double x : xs) {
    long double lower = cdf_ld(x), upper = cdf_ld(-x);
    EXPECT_NEAR(normal_cdf(x) / lower, 1.0, 2e-15) << "Phi(" << x << ")";
    EXPECT_NEAR(normal_ccdf(x) / upper, 1.0, 2e-15) << "1 - Phi(" << x << ")";
    // For x > 0 the log comes from the small upper tail. At x = 37 the lower value rounds to
    // exactly 1, so logl would give 0 and the ratio below would divide by zero.
    long double log_lower = x > 0.0 ? log1pl(-upper) : logl(lower);
    EXPECT_NEAR(log_normal_cdf(x) / log_lower, 1.0, 2e-15) << "log Phi(" << x << ")";
    EXPECT_NEAR(normal_pdf(x) / phi_ld(x), 1.0, 2e-15) << "phi(" << x << ")";
  }
}

TEST(MvnNormal, LogDistributionFunctionBeyondUnderflow) {
  const double xs[] = {-37.5, -40.0, -60.0, -100.0, -1e3, -1e5};
  for (double x : xs) {
    long double reference = log_cdf_continued_fraction(x);
    EXPECT_NEAR(log_normal_cdf(x) / reference, 1.0, 1e-15) << "log Phi(" << x << ")";
  }
  // The infinities must give exact limits, because an open side of a rectangle is passed as an
  // infinite bound.
  EXPECT_EQ(log_normal_cdf(-kInf), -kInf);
  EXPECT_EQ(log_normal_cdf(kInf), 0.0);
  EXPECT_EQ(normal_cdf(-kInf), 0.0);
  EXPECT_EQ(normal_cdf(kInf), 1.0);
}

TEST(MvnNormal, IntervalsAndTheirLogs) {
  struct Row {
    double a, b;
  };
  const Row rows[] = {{-kInf, kInf}, {-1.0, 2.0}, {-1e-3, 1e-3}, {5.0, 5.5}, {-40.0, -39.0}, {30.0, kInf},
                      {-kInf, -35.0}, {0.0, 1e-8}, {2.0, 2.0}};
  for (const Row& row : rows) {
    long double reference = interval_ld(row.a, row.b);
    std::string name = "(" + text(row.a) + ", " + text(row.b) + ")";
    // Only the empty interval 2..2 gets here. Its log must be minus infinity, which the relative
    // checks below could not express.
    if (reference == 0.0L) {
      EXPECT_EQ(normal_interval(row.a, row.b), 0.0) << name;
      EXPECT_EQ(log_normal_interval(row.a, row.b), -kInf) << name;
      continue;
    }
    // The interval -40..-39 has a probability of about 5e-333, below the smallest double but
    // within the long double reference's range. It is therefore checked through its logarithm
    // alone.
    if (reference > 1e-300L) {
      EXPECT_NEAR(normal_interval(row.a, row.b) / reference, 1.0, 1e-14) << name;
    }
    // The small absolute term is for the whole line, where the reference log is 0 and a purely
    // relative tolerance would leave no room at all.
    EXPECT_NEAR(log_normal_interval(row.a, row.b), logl(reference), 1e-14 * fabsl(logl(reference)) + 1e-16) << name;
  }
}

// ---- bivariate ------------------------------------------------------------------------

struct BivariateRow {
  // X1 lies in a1..b1 and X2 in a2..b2. The fields go variable by variable, whereas the tested
  // function takes all lower bounds and then all upper bounds, so every use regroups them.
  double a1, b1, a2, b2, r;
};

// Checks the value, the error figure and the log against one reference. A failed status leaves
// only this helper, so the caller goes on with its next row.
void expect_bivariate(const BivariateRow& row, long double reference, double relative, const std::string& what) {
  const double lower[2] = {row.a1, row.a2}, upper[2] = {row.b1, row.b2};
  std::string name = what + " " + rectangle_name(lower, upper, 2) + " r = " + text(row.r);
  Probability p;
  Status status = bivariate_rectangle(lower, upper, row.r, &p);
  ASSERT_TRUE(status.ok()) << name << ": " << status.message;
  double actual = std::fabs(p.value - static_cast<double>(reference));
  // The 1e-15 floor swamps a reference such as 1e-100, for which even a value of 0 would pass
  // here. For such rows the log comparison below is what tests relative accuracy.
  EXPECT_LE(actual, 1e-15 + relative * static_cast<double>(reference)) << name << " value " << p.value;
  // The returned figure has to bound the actual error. The small allowances cover rounding,
  // including that of the reference when it is converted to double.
  EXPECT_LE(actual, p.error + 2e-17 + 1e-15 * static_cast<double>(reference)) << name << " error figure " << p.error;
  // A small relative error in the value is an equal absolute error in its log, hence a tolerance
  // built from relative. A reference of exactly 0 has no finite log and is left out.
  if (reference > 0.0L) {
    EXPECT_NEAR(p.log_value, logl(reference), 2.0 * relative + 1e-15) << name;
  }
}

TEST(MvnBivariate, OrthantsMatchTheArcsineFormula) {
  // Both signs have pairs just below and at 0.3, 0.75 and 0.925 in size, so a change of formula at
  // any of these would be exercised on both sides. The ends and the values next to them cover the
  // degenerate limit.
  const double rs[] = {-1.0, -0.999999, -0.99, -0.925, -0.9249, -0.75, -0.7499, -0.3, -0.2999, -0.1, 0.0,
                       1e-9, 0.1, 0.2999, 0.3, 0.7499, 0.75, 0.9249, 0.925, 0.99, 0.999999, 1.0};
  for (double r : rs) {
    // For r = 0.5, asin(r) is pi/6 and the reference is 1/4 + 1/12 = 1/3. Negating both variables
    // keeps r, so the lower and upper orthants share one value.
    long double reference = 0.25L + asinl(static_cast<long double>(r)) / (2.0L * kPi);
    expect_bivariate({-kInf, 0.0, -kInf, 0.0, r}, reference, 1e-14, "lower orthant");
    expect_bivariate({0.0, kInf, 0.0, kInf, r}, reference, 1e-14, "upper orthant");
  }
}

TEST(MvnBivariate, IndependentAndDegenerateCorrelations) {
  const BivariateRow rows[] = {{-1.0, 2.0, 0.5, 3.0, 0.0}, {3.0, kInf, -kInf, -4.0, 0.0},
                               {-1.0, 2.0, 0.5, 3.0, 1.0}, {-1.0, 2.0, 0.5, 3.0, -1.0},
                               {-kInf, 1.0, -2.0, kInf, -1.0}, {1.0, 2.0, 2.5, 3.0, 1.0},
                               {-0.5, kInf, -kInf, 1.5, 1.0}, {-kInf, kInf, -kInf, kInf, 0.5}};
  for (const BivariateRow& row : rows) {
    long double reference;
    if (row.r == 0.0) {
      reference = interval_ld(row.a1, row.b1) * interval_ld(row.a2, row.b2);
    } else if (row.r == 1.0) {
      // At r = 1 both variables are the same, so the rectangle is the intersection of its
      // intervals. The row 1..2 and 2.5..3 intersects to 2.5..2, which interval_ld turns into 0.
      reference = interval_ld(std::max(row.a1, row.a2), std::min(row.b1, row.b2));
    } else if (row.r == -1.0) {
      // At r = -1, X2 is -X1, so a2..b2 becomes -b2..-a2 for X1. The row -1..2 and 0.5..3 leaves
      // -1..-0.5.
      reference = interval_ld(std::max(row.a1, -row.b2), std::min(row.b1, -row.a2));
    } else {
      // Holds just for the whole plane, the one row with another correlation. A new row with 0 <
      // |r| < 1 and finite bounds needs a reference of its own.
      reference = 1.0L;
    }
    expect_bivariate(row, reference, 1e-14, "closed form");
  }
}

TEST(MvnBivariate, RectanglesMatchTheConditionalIntegral) {
  const BivariateRow rows[] = {
      {-1.0, 0.5, -2.0, 1.0, 0.6},     {-1.0, 0.5, -2.0, 1.0, -0.6},     {0.3, kInf, 0.7, kInf, 0.5},
      {-0.3, kInf, 0.7, kInf, 0.5},    {0.5, kInf, 0.0, kInf, -0.3},     {-kInf, 1.2, -kInf, -0.4, 0.2},
      {-2.0, 2.0, -2.0, 2.0, 0.95},    {-2.0, 2.0, -2.0, 2.0, -0.95},    {0.0, 0.1, 0.0, 0.1, 0.999999},
      {-1.0, 1.0, -1.0, 1.0, 0.999999}, {-1.0, 1.0, -1.0, 1.0, -0.999999}, {1.0, kInf, 1.0, kInf, 0.999999},
      {1.0, kInf, -kInf, -1.0, -0.999999}, {0.5, 1.5, 0.4, 1.6, 0.999999}, {-3.0, -1.0, 1.0, 3.0, -0.9},
      {2.0, kInf, -kInf, 2.5, 0.99},   {-0.2, 0.3, -kInf, kInf, 0.8},    {-kInf, 0.0, 0.0, kInf, 0.92499}};
  for (const BivariateRow& row : rows) {
    long double reference = bivariate_reference(row.a1, row.b1, row.a2, row.b2, row.r);
    expect_bivariate(row, reference, 1e-13, "conditional integral");
  }
}

TEST(MvnBivariate, SmallProbabilitiesKeepRelativeAccuracy) {
  // The row with r = -0.999999 asks for X1 > 5 and X2 > -4.999 while X2 is almost -X1. The two
  // conditions miss each other by 0.001, about 0.7 of the conditional deviation 0.0014, so its
  // probability comes entirely from that narrow spread.
  const BivariateRow rows[] = {
      {5.0, kInf, 5.0, kInf, 0.0},   {5.0, kInf, 5.0, kInf, 0.5},     {5.0, kInf, 5.0, kInf, -0.5},
      {6.0, kInf, 6.0, kInf, 0.99},  {4.0, kInf, 4.0, kInf, -0.95},   {9.0, 9.5, 9.0, kInf, 0.7},
      {15.0, kInf, 15.0, kInf, 0.0}, {10.0, kInf, 12.0, kInf, 0.9},   {14.0, kInf, -kInf, -14.0, -0.3},
      {5.0, kInf, -4.999, kInf, -0.999999}, {-kInf, -20.0, -kInf, -20.0, 0.5}, {8.0, 8.001, 8.0, 8.001, 0.999999}};
  for (const BivariateRow& row : rows) {
    long double reference = bivariate_reference(row.a1, row.b1, row.a2, row.b2, row.r);
    // A reference of 0 would make expect_bivariate skip the log comparison, and these rows would
    // then pass almost unchecked.
    ASSERT_GT(reference, 0.0L) << row.a1 << ", " << row.a2 << ", " << row.r;
    expect_bivariate(row, reference, 1e-12, "small probability");
  }
}

TEST(MvnBivariate, LogValueHoldsWhereTheProbabilityUnderflows) {
  // Upper orthants of size e^-900 to e^-6000: against the conditional integral in long
  // double, whose range reaches that far.
  struct Row {
    double a1, a2, r;
  };
  // Every row lies below e^-745, where a double is already zero, so p.value carries no information
  // and only the log is compared.
  const Row rows[] = {{30.0, 30.0, 0.0}, {30.0, 30.0, 1e-3}, {40.0, 25.0, 0.5}, {100.0, 50.0, 0.0},
                      {60.0, 50.0, -0.5}, {60.0, 60.0, 0.9}};
  for (const Row& row : rows) {
    const double lower[2] = {row.a1, row.a2}, upper[2] = {kInf, kInf};
    long double reference = logl(bivariate_reference(row.a1, kInf, row.a2, kInf, row.r));
    Probability p;
    ASSERT_TRUE(bivariate_rectangle(lower, upper, row.r, &p).ok());
    EXPECT_NEAR(p.log_value / reference, 1.0, 1e-13) << row.a1 << ", " << row.a2 << ", r = " << row.r;
  }
}

// Random rectangles (one or both ends infinite in a quarter of the draws each) and
// correlations spread over [-1, 1] with extra weight near +-1: the largest error and how
// often the error figure fails to cover it.
TEST(MvnBivariate, RandomRectanglesMatchTheConditionalIntegral) {
  std::mt19937 random(20261222);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  auto bound_pair = [&](double* lo, double* hi) {
    double a = -3.0 + 6.0 * uniform(random), width = 3.0 * uniform(random);
    *lo = a;
    *hi = a + width;
    // One draw decides both ends: below 0.25 the lower end is opened, above 0.75 the upper. An
    // interval therefore never becomes the whole line.
    double ends = uniform(random);
    if (ends < 0.25) *lo = -kInf;
    if (ends > 0.75) *hi = kInf;
  };
  int uncovered = 0;
  const int rows = 300;
  for (int row = 0; row < rows; ++row) {
    BivariateRow b;
    bound_pair(&b.a1, &b.b1);
    bound_pair(&b.a2, &b.b2);
    double u = uniform(random);
    // Every third row takes |r| = 1 - 10^(-1 - 6v) with v uniform, which spreads the distance from
    // 1 evenly in log scale between 0.1 and 1e-7; v = 0.5 gives 0.9999. In those rows u only picks
    // the sign, while elsewhere it is stretched over -1..1.
    b.r = row % 3 == 0 ? (u < 0.5 ? -1.0 : 1.0) * (1.0 - std::pow(10.0, -1.0 - 6.0 * uniform(random)))
                       : 2.0 * u - 1.0;
    // Some random rectangles hold almost no mass. The floor stops the reference from refining them
    // to a relative accuracy that the absolute 1e-15 in the check below does not need.
    long double reference = bivariate_reference(b.a1, b.b1, b.a2, b.b2, b.r, 1e-22L);
    const double lower[2] = {b.a1, b.a2}, upper[2] = {b.b1, b.b2};
    Probability p;
    ASSERT_TRUE(bivariate_rectangle(lower, upper, b.r, &p).ok());
    double actual = std::fabs(p.value - static_cast<double>(reference));
    EXPECT_LE(actual, 1e-15 + 1e-12 * static_cast<double>(reference))
        << "row " << row << " " << rectangle_name(lower, upper, 2) << " r = " << b.r;
    if (actual > p.error + 2e-17) ++uncovered;
  }
  // Counted over the whole run instead of asserted per row: up to 3 of the 300 rows may have an
  // error figure below the actual error.
  EXPECT_LE(uncovered, rows / 100) << "error figure below the actual error";
}

TEST(MvnBivariate, SymmetryIdentities) {
  const BivariateRow rows[] = {{-1.0, 0.5, -2.0, 1.0, 0.6}, {0.3, kInf, 0.7, kInf, -0.95},
                               {-kInf, 1.0, 2.0, 3.0, 0.999999}, {-0.5, 0.5, -kInf, 0.2, -0.3}};
  for (const BivariateRow& row : rows) {
    const double lower[2] = {row.a1, row.a2}, upper[2] = {row.b1, row.b2};
    std::string name = rectangle_name(lower, upper, 2) + " r = " + text(row.r);
    Probability p, swapped, mirrored, one_flipped, complement;
    const double swap_lo[2] = {row.a2, row.a1}, swap_hi[2] = {row.b2, row.b1};
    // Negating a variable swaps its ends, so -1..0.5 becomes -0.5..1. Negating both leaves r
    // unchanged, while negating one, as in the next pair, also negates r.
    const double mirror_lo[2] = {-row.b1, -row.b2}, mirror_hi[2] = {-row.a1, -row.a2};
    const double flip_lo[2] = {-row.b1, row.a2}, flip_hi[2] = {-row.a1, row.b2};
    ASSERT_TRUE(bivariate_rectangle(lower, upper, row.r, &p).ok()) << name;
    ASSERT_TRUE(bivariate_rectangle(swap_lo, swap_hi, row.r, &swapped).ok()) << name;
    ASSERT_TRUE(bivariate_rectangle(mirror_lo, mirror_hi, row.r, &mirrored).ok()) << name;
    ASSERT_TRUE(bivariate_rectangle(flip_lo, flip_hi, -row.r, &one_flipped).ok()) << name;
    EXPECT_NEAR(swapped.value, p.value, 2e-16) << name << ": exchanged variables";
    EXPECT_NEAR(mirrored.value, p.value, 2e-16) << name << ": both mirrored";
    EXPECT_NEAR(one_flipped.value, p.value, 2e-16) << name << ": one mirrored, r negated";
    // Splitting X2's interval at a point adds up to the whole.
    double cut = std::isinf(row.a2) ? row.b2 - 1.0 : row.a2 + 0.25;
    // The cut must fall strictly inside X2's interval. For the rows here it does: -2..1 is cut at
    // -1.75 and -inf..0.2 at -0.8. An X2 interval open on both sides would need another choice,
    // since b2 - 1 would be infinite.
    const double below_hi[2] = {row.b1, cut}, above_lo[2] = {row.a1, cut};
    Probability below, above;
    ASSERT_TRUE(bivariate_rectangle(lower, below_hi, row.r, &below).ok()) << name;
    ASSERT_TRUE(bivariate_rectangle(above_lo, upper, row.r, &above).ok()) << name;
    EXPECT_NEAR(below.value + above.value, p.value, 4e-16) << name << ": split at " << cut;
  }
}

// Extreme bounds and correlations give a probability in [0, 1], a log at most 0 and a
// finite error, never NaN or infinity (the first row once overflowed in the log-scaled
// integral: its peak search had bracketed a peak of width 1e-3 only to 140 units).
TEST(MvnBivariate, ExtremeInputGivesFiniteResults) {
  const BivariateRow rows[] = {{-kInf, -50.0, 1e6, kInf, -0.999999},   {-kInf, -1e6, -1e6, -38.0, 1e-300},
                               {0.0, 1e-300, -kInf, 1e7, 0.925},        {-1e300, 1e300, -1e300, 1e300, 0.5},
                               {1e300, kInf, 1e300, kInf, 0.9999999999999999}, {-50.0, -38.0, -38.0, 38.0, -1.0},
                               {38.0, 50.0, -kInf, -38.0, -0.9999999999999999}, {0.0, 0.0, -1.0, 1.0, 0.3}};
  for (const BivariateRow& row : rows) {
    const double lower[2] = {row.a1, row.a2}, upper[2] = {row.b1, row.b2};
    std::string name = rectangle_name(lower, upper, 2) + " r = " + text(row.r);
    Probability p;
    ASSERT_TRUE(bivariate_rectangle(lower, upper, row.r, &p).ok()) << name;
    // There is no reference for these rows, only limits that any answer must respect. The
    // conditions are phrased so that a NaN makes them false and fails the test.
    EXPECT_TRUE(p.value >= 0.0 && p.value <= 1.0) << name << ": " << p.value;
    // Minus infinity is accepted here, as it is the right log for the empty interval 0..0. The
    // error figure has to be finite even then.
    EXPECT_TRUE(p.log_value <= 0.0) << name << ": " << p.log_value;
    EXPECT_TRUE(std::isfinite(p.error) && p.error >= 0.0) << name << ": " << p.error;
  }
}

TEST(MvnBivariate, BadInputGetsAFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    double a1, b1, a2, b2, r;
    int code;
  };
  // Of the non-finite inputs only NaN gets kNonFiniteValue. Infinite bounds are ordinary input,
  // and an infinite correlation counts as out of range, just like 1.0000001, which is rejected and
  // not clamped to 1.
  const Row rows[] = {{nan, 1.0, 0.0, 1.0, 0.5, kNonFiniteValue}, {0.0, 1.0, 0.0, nan, 0.5, kNonFiniteValue},
                      {0.0, 1.0, 0.0, 1.0, nan, kNonFiniteValue}, {1.0, 0.0, 0.0, 1.0, 0.5, kInvalidArgument},
                      {0.0, 1.0, 0.0, 1.0, 1.0000001, kInvalidArgument},
                      {0.0, 1.0, 0.0, 1.0, -kInf, kInvalidArgument}};
  for (const Row& row : rows) {
    const double lower[2] = {row.a1, row.a2}, upper[2] = {row.b1, row.b2};
    Probability p;
    // A preset nonzero value shows that a failing call overwrites the result with 0, so a caller
    // that ignores the status does not read an old number.
    p.value = 7.0;
    Status status = bivariate_rectangle(lower, upper, row.r, &p);
    EXPECT_EQ(status.code, row.code) << rectangle_name(lower, upper, 2) << " r = " << row.r;
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(p.value, 0.0);
  }
  // An empty interval is a probability of 0, not a fault.
  const double lower[2] = {1.0, 0.0}, upper[2] = {1.0, 2.0};
  Probability p;
  // Equal bounds succeed, in contrast to the reversed 1..0 in the rows above, which gets
  // kInvalidArgument.
  ASSERT_TRUE(bivariate_rectangle(lower, upper, 0.5, &p).ok());
  EXPECT_EQ(p.value, 0.0);
  EXPECT_EQ(p.log_value, -kInf);
}

// ---- trivariate -----------------------------------------------------------------------

struct TrivariateRow {
  // The correlations are ordered r21, r31, r32: the first two involve variable 1 and the last
  // joins variables 2 and 3. Rows that mirror a variable or build the matrix from loadings depend
  // on this order.
  double lower[3], upper[3], correlations[3];
};

void expect_trivariate(const TrivariateRow& row, long double reference, double relative, const std::string& what) {
  std::string name = what + " " + rectangle_name(row.lower, row.upper, 3) + " r = (" +
                     text(row.correlations[0]) + ", " + text(row.correlations[1]) + ", " +
                     text(row.correlations[2]) + ")";
  Probability p;
  Status status = trivariate_rectangle(row.lower, row.upper, row.correlations, &p);
  ASSERT_TRUE(status.ok()) << name << ": " << status.message;
  double actual = std::fabs(p.value - static_cast<double>(reference));
  EXPECT_LE(actual, 1e-14 + relative * static_cast<double>(reference)) << name << " value " << p.value;
  EXPECT_LE(actual, p.error + 2e-17 + 1e-15 * static_cast<double>(reference)) << name << " error figure " << p.error;
  // The log is compared only for references above 1e-15. Below that, the absolute part of the
  // value tolerance decides.
  if (reference > 1e-15L) {
    EXPECT_NEAR(p.log_value, logl(reference), 2.0 * relative + 1e-14) << name;
  }
}

TEST(MvnTrivariate, OrthantsMatchTheArcsineFormula) {
  // Three of these matrices are singular yet valid: {0.5, 0.5, -0.5} has determinant 1 - 0.25 -
  // 0.75 = 0, and in the two rows with r21 = 1 or -1 two variables coincide up to sign. The
  // function must accept them and not report them as indefinite.
  const double correlations[][3] = {{0.0, 0.0, 0.0},      {0.5, 0.5, 0.5},     {0.9, -0.3, 0.1},
                                    {-0.5, -0.5, -0.4},   {0.999999, 0.5, 0.5}, {0.95, 0.95, 0.95},
                                    {-0.49, -0.49, -0.49}, {0.5, 0.5, -0.5},   {1.0, 0.3, 0.3},
                                    {-1.0, 0.2, -0.2},    {0.99, -0.99, -0.99}};
  for (const auto& r : correlations) {
    // With all three correlations at 0.5 the sum of arcsines is pi/2, which adds 1/8 and gives
    // 1/4.
    long double reference =
        0.125L + (asinl((long double)r[0]) + asinl((long double)r[1]) + asinl((long double)r[2])) / (4.0L * kPi);
    expect_trivariate({{-kInf, -kInf, -kInf}, {0.0, 0.0, 0.0}, {r[0], r[1], r[2]}}, reference, 1e-13, "lower orthant");
    expect_trivariate({{0.0, 0.0, 0.0}, {kInf, kInf, kInf}, {r[0], r[1], r[2]}}, reference, 1e-13, "upper orthant");
    // Mirroring the first variable negates its correlations.
    long double mirrored =
        0.125L + (asinl(-(long double)r[0]) + asinl(-(long double)r[1]) + asinl((long double)r[2])) / (4.0L * kPi);
    expect_trivariate({{0.0, -kInf, -kInf}, {kInf, 0.0, 0.0}, {r[0], r[1], r[2]}}, mirrored, 1e-13,
                      "mixed orthant");
  }
}

TEST(MvnTrivariate, OneFactorRectanglesMatchTheFactorIntegral) {
  struct Row {
    double lower[3], upper[3], loading[3];
  };
  const Row rows[] = {
      {{-1.0, -0.5, -2.0}, {1.0, 2.0, 0.3}, {0.9, 0.5, -0.3}},
      {{-kInf, -kInf, 0.5}, {0.2, 1.0, kInf}, {0.7, 0.7, 0.7}},
      {{0.0, -1.0, -kInf}, {kInf, 1.0, 1.5}, {0.99, 0.98, 0.97}},
      {{-2.0, -2.0, -2.0}, {2.0, 2.0, 2.0}, {0.999, -0.999, 0.2}},
      {{1.0, 1.0, 1.0}, {kInf, kInf, kInf}, {0.6, 0.6, 0.6}},
      {{3.0, 2.5, -kInf}, {kInf, kInf, -2.0}, {0.8, 0.5, 0.4}},
      {{-0.1, -0.1, -0.1}, {0.1, 0.1, 0.1}, {0.3, 0.2, 0.1}},
      {{-kInf, -kInf, -kInf}, {kInf, 0.3, kInf}, {0.5, 0.5, 0.5}},
  };
  for (const Row& row : rows) {
    // Loadings 0.9, 0.5 and -0.3 give r21 = 0.45, r31 = -0.27 and r32 = -0.15. A matrix built this
    // way is positive semidefinite by construction, so no row can be refused for its correlations.
    TrivariateRow t = {{row.lower[0], row.lower[1], row.lower[2]},
                       {row.upper[0], row.upper[1], row.upper[2]},
                       {row.loading[1] * row.loading[0], row.loading[2] * row.loading[0],
                        row.loading[2] * row.loading[1]}};
    expect_trivariate(t, one_factor_reference(row.lower, row.upper, row.loading), 1e-13, "one factor");
  }
}

// Random one-factor matrices (loadings in (-1, 1), a third of them within 1e-3 of +-1)
// and random rectangles against the factor integral.
TEST(MvnTrivariate, RandomOneFactorRectanglesMatchTheFactorIntegral) {
  std::mt19937 random(1312);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  int uncovered = 0;
  const int rows = 100;
  for (int row = 0; row < rows; ++row) {
    double lower[3], upper[3], loading[3];
    for (int i = 0; i < 3; ++i) {
      double a = -3.0 + 6.0 * uniform(random);
      lower[i] = a;
      upper[i] = a + 3.0 * uniform(random);
      double ends = uniform(random);
      if (ends < 0.25) lower[i] = -kInf;
      if (ends > 0.75) upper[i] = kInf;
      double u = uniform(random);
      // For any row exactly one i satisfies this, so each matrix has one loading close to 1 in
      // size, and its position rotates from row to row. The other two are uniform over -1..1.
      loading[i] = (row + i) % 3 == 0 ? (u < 0.5 ? -1.0 : 1.0) * (1.0 - 1e-3 * uniform(random)) : 2.0 * u - 1.0;
    }
    TrivariateRow t = {{lower[0], lower[1], lower[2]},
                       {upper[0], upper[1], upper[2]},
                       {loading[1] * loading[0], loading[2] * loading[0], loading[2] * loading[1]}};
    long double reference = one_factor_reference(lower, upper, loading);
    Probability p;
    ASSERT_TRUE(trivariate_rectangle(t.lower, t.upper, t.correlations, &p).ok()) << "row " << row;
    double actual = std::fabs(p.value - static_cast<double>(reference));
    EXPECT_LE(actual, 1e-14 + 1e-11 * static_cast<double>(reference))
        << "row " << row << " " << rectangle_name(lower, upper, 3);
    if (actual > p.error + 2e-17) ++uncovered;
  }
  // Allows one uncovered row in the 100, the same one per cent as in the bivariate run.
  EXPECT_LE(uncovered, rows / 100) << "error figure below the actual error";
}

TEST(MvnTrivariate, SmallProbabilitiesKeepRelativeAccuracy) {
  struct Row {
    double lower[3], upper[3], loading[3];
  };
  const Row rows[] = {
      {{4.0, 4.0, 4.0}, {kInf, kInf, kInf}, {0.6, 0.6, 0.6}},
      {{6.0, 6.0, 6.0}, {kInf, kInf, kInf}, {0.0, 0.0, 0.0}},
      {{5.0, 5.0, -kInf}, {kInf, kInf, -5.0}, {0.7, 0.5, 0.3}},
      {{8.0, 7.0, 9.0}, {kInf, kInf, kInf}, {0.9, 0.8, 0.7}},
  };
  for (const Row& row : rows) {
    TrivariateRow t = {{row.lower[0], row.lower[1], row.lower[2]},
                       {row.upper[0], row.upper[1], row.upper[2]},
                       {row.loading[1] * row.loading[0], row.loading[2] * row.loading[0],
                        row.loading[2] * row.loading[1]}};
    long double reference = one_factor_reference(row.lower, row.upper, row.loading);
    ASSERT_GT(reference, 0.0L);
    expect_trivariate(t, reference, 1e-10, "small probability");
  }
}

TEST(MvnTrivariate, ReducesToLowerDimensions) {
  // An interval over the whole line leaves the bivariate of the other two; a pair with
  // r = +-1 is one variable.
  struct Row {
    TrivariateRow row;
    BivariateRow reduced;
  };
  // With r21 = 1 the first two intervals intersect: -1..0.5 and -0.5..1 give -0.5..0.5. With r21 =
  // -1 the second is mirrored first, so -0.5..1 turns into -1..0.5 and matches the first. The
  // correlation with the third variable is then the one held by variable 1.
  const Row rows[] = {
      {{{-kInf, -1.0, 0.5}, {kInf, 0.5, 2.0}, {0.4, 0.3, 0.6}}, {-1.0, 0.5, 0.5, 2.0, 0.6}},
      {{{-1.0, -kInf, 0.2}, {0.5, kInf, 1.2}, {0.9, -0.95, -0.8}}, {-1.0, 0.5, 0.2, 1.2, -0.95}},
      {{{-1.0, -0.5, 0.2}, {0.5, 1.0, 1.2}, {1.0, 0.3, 0.3}}, {-0.5, 0.5, 0.2, 1.2, 0.3}},
      {{{-1.0, -0.5, 0.2}, {0.5, 1.0, 1.2}, {-1.0, 0.3, -0.3}}, {-1.0, 0.5, 0.2, 1.2, 0.3}},
  };
  for (const Row& row : rows) {
    const BivariateRow& b = row.reduced;
    expect_trivariate(row.row, bivariate_reference(b.a1, b.b1, b.a2, b.b2, b.r), 1e-13, "reduced");
  }
}

TEST(MvnTrivariate, BadInputGetsAFault) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    TrivariateRow row;
    int code;
  };
  // In the last three rows each correlation is valid alone but the three contradict each other.
  // With r21 = r31 = 1 all variables are equal, so r32 = 0.5 is impossible. The row with 1.5 is
  // indefinite as well, yet it must report the range fault, so that check takes precedence.
  const Row rows[] = {
      {{{nan, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.1, 0.1, 0.1}}, kNonFiniteValue},
      {{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.1, nan, 0.1}}, kNonFiniteValue},
      {{{0.0, 2.0, 0.0}, {1.0, 1.0, 1.0}, {0.1, 0.1, 0.1}}, kInvalidArgument},
      {{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.1, 1.5, 0.1}}, kInvalidArgument},
      {{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {0.9, 0.9, -0.9}}, kNotPositiveSemidefinite},
      {{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {-0.6, -0.6, -0.6}}, kNotPositiveSemidefinite},
      {{{0.0, 0.0, 0.0}, {1.0, 1.0, 1.0}, {1.0, 1.0, 0.5}}, kNotPositiveSemidefinite},
  };
  for (const Row& row : rows) {
    Probability p;
    p.value = 7.0;
    Status status = trivariate_rectangle(row.row.lower, row.row.upper, row.row.correlations, &p);
    EXPECT_EQ(status.code, row.code) << rectangle_name(row.row.lower, row.row.upper, 3);
    EXPECT_FALSE(status.message.empty());
    EXPECT_EQ(p.value, 0.0);
    // On failure the log is reset along with the value, so the two still agree: 0 and its
    // logarithm.
    EXPECT_EQ(p.log_value, -kInf);
  }
}

}  // namespace
