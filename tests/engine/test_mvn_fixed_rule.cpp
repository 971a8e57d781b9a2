// Separation of variables on one fixed lattice rule in a given order: values at n = 3..10
// against closed forms (independent variables' products of normal masses, orthants of
// three variables by the arcsine formula) and one-factor matrices' factor integral by
// composite Gauss-Legendre in extended precision (also scaled to a covariance), each
// within its error figure; tiny probabilities (1e-320 to 1e-400, n = 4..6) against the
// factor integral in logs; smoothness along lines in a correlation and in a bound (second
// differences at the level of the curvature, no steps); identical bits on repeated calls;
// the log gradient against central differences of the value and closed forms; the
// variable order; the faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "gauss_legendre.h"
#include "correlation_matrices.h"
#include "mvn/fixed_rule.h"
#include "mvn/sov.h"
#include "normal_reference.h"
#include "status.h"

namespace mvn = velmor::engine::mvn;
namespace vt = velmor::testing;
using velmor::engine::testing::normal_mass;

namespace {

// Marks an open side of a rectangle. The same constant serves bounds and expected results, where
// -kInf is the log of a zero probability.
constexpr double kInf = INFINITY;
// One fixed seed makes the calls reproducible, so the tolerances below are checked against the
// same numbers on each run instead of against a random spread.
constexpr std::uint64_t kSeed = 20261222;
// Relative rounding of a product of normal masses from erfc (a few units times x^2 in the
// last place at tail position x).
constexpr double kRounding = 1e-13;

std::string row_text(const char* name, int row) { return std::string(name) + " (row " + std::to_string(row) + ")"; }

// The order 0, 1, ..., n - 1. Besides serving as a variable order it is what a sorted permutation
// must equal in the VariableOrder test.
std::vector<int> identity_order(int n)
{
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  return order;
}

// Asks the library for its order of the variables. A failed status is recorded with EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value, so the helper still
// returns whatever the vector then holds.
std::vector<int> adaptive_order(const std::vector<double>& lower, const std::vector<double>& upper,
                                const std::vector<double>& matrix)
{
  const int n = static_cast<int>(lower.size());
  // Filled with -1, which is not a valid index: entries left unwritten by a failed call would be
  // refused by the fixed rule as out of range and not pass for variable 0.
  std::vector<int> order(n, -1);
  const velmor::engine::Status status = mvn::sov_variable_order(n, lower.data(), upper.data(), matrix.data(), order.data());
  EXPECT_TRUE(status.ok()) << status.message;
  return order;
}

// Gauss-Legendre rule of m points on [-1, 1], in long double.
struct GaussLegendre {
  std::vector<long double> node, weight;
  explicit GaussLegendre(int m) { velmor::engine::testing::gauss_legendre(m, &node, &weight); }
};

// log of the one-factor rectangle probability, R_ij = l_i l_j (i != j):
//   P = int phi(t) prod_i P(a_i < l_i t + s_i Z < b_i) dt,  s_i = sqrt(1 - l_i^2),
// by 20-point Gauss-Legendre on panels of width 1/8 over 16 units about the integrand's
// peak, the integrand scaled by its largest value on a grid, in long double. Accurate to
// about 1e-15 relative whether P is ordinary or far below the smallest double.
double log_factor_integral(const std::vector<double>& loading, const std::vector<double>& lower,
                           const std::vector<double>& upper)
{
  // Built on the first call and shared by later ones, since the nodes depend only on the number of
  // points.
  static const GaussLegendre rule(20);
  // log sqrt(2 pi), subtracted so that the first term of the sum is the log of the normal density.
  const long double log_root_two_pi = 0.918938533204672741780329736405617639L;
  // Given the factor t the variables are independent, so the integrand is a product of
  // one-dimensional masses. Adding logs keeps a product such as 1e-400 representable.
  auto log_integrand = [&](long double t) {
    long double sum = -0.5L * t * t - log_root_two_pi;
    for (std::size_t i = 0; i < loading.size(); ++i) {
      // Each loading must lie strictly between -1 and 1: at l = 1 or -1 the conditional deviation
      // s is zero and the divisions below break down.
      const long double l = loading[i], s = std::sqrt(1 - l * l);
      sum += std::log(normal_mass((lower[i] - l * t) / s, (upper[i] - l * t) / s));
    }
    return sum;
  };
  // The peak's log starts at minus infinity, so the first grid point with a nonzero integrand
  // replaces it. A rectangle with an empty side would never replace it and would end in NaN, so
  // callers need P > 0.
  long double peak = 0, peak_log = -INFINITY;
  // Scans t from -40 to 40 in steps of 0.01. The range has to be this wide because tail rectangles
  // pull the peak far from zero: with bounds at 30 and positive loadings, the factor itself must
  // be large.
  for (int i = -4000; i <= 4000; ++i) {
    const long double t = i / 100.0L, value = log_integrand(t);
    if (value > peak_log) {
      peak_log = value;
      peak = t;
    }
  }
  // Normal interval masses are log-concave in t, so the integrand falls from its peak at least as
  // fast as exp(-d^2 / 2). Eight units away it is at most about exp(-32), or 1.3e-14 of the peak,
  // and the rest can be dropped.
  const long double width = 0.125L, half_range = 8;
  long double sum = 0;
  // 16 / 0.125 = 128 panels of 20 nodes. Should rounding in the running sum let one more panel
  // through, it lies 8 units from the peak and adds nothing that counts.
  for (long double from = peak - half_range; from < peak + half_range; from += width)
    for (std::size_t k = 0; k < rule.node.size(); ++k) {
      // Maps a node from [-1, 1] to the panel: -1 goes to its left end and 1 to its right end. The
      // factor 0.5 * width in the next line is the derivative of this map.
      const long double t = from + 0.5L * width * (1 + rule.node[k]);
      // Taking off the peak's log before exponentiating keeps the terms near 1 or below, where exp
      // of a log near -900 could underflow. The peak is added back after the sum, in logs.
      sum += 0.5L * width * rule.weight[k] * std::exp(log_integrand(t) - peak_log);
    }
  return static_cast<double>(std::log(sum) + peak_log);
}

// A rectangle with its matrix, a reference and the rule it is computed with.
struct Case {
  const char* name;
  std::vector<double> lower, upper, matrix;
  double reference;
  // An index into the table of rule sizes, not a number of points: 4 stands for 509 points per
  // shift, as the RuleTable test lists.
  int rule;
  double largest_error;  // the error figure the rule should reach
};

// Evenly spaced loadings including both ends: (5, 0.2, 0.9) gives 0.2, 0.375, 0.55, 0.725, 0.9.
// Equal ends give an exchangeable matrix with correlation l^2, hence the sqrt(0.5) passed for a
// correlation of 0.5.
std::vector<double> loadings(int n, double from, double to)
{
  std::vector<double> l(n);
  // With n = 1 the spacing would divide by n - 1 = 0, so that case takes the first value directly.
  for (int i = 0; i < n; ++i)
    l[i] = n > 1 ? from + (to - from) * i / (n - 1) : from;
  return l;
}

Case factor_case(const char* name, const std::vector<double>& l, std::vector<double> lower, std::vector<double> upper,
                 int rule, double largest_error)
{
  // Computed before the bounds are moved into the case on the next line; afterwards the two
  // vectors could no longer be read.
  const double reference = std::exp(log_factor_integral(l, lower, upper));
  return Case{name, std::move(lower), std::move(upper), vt::one_factor(l).entries, reference, rule, largest_error};
}

// With the identity matrix, conditioning on earlier variables leaves the bounds of later ones
// unchanged, so the lattice points all give the same product. That is why a small rule and an
// error limit of 1e-15 are enough here.
Case independent_case(const char* name, std::vector<double> lower, std::vector<double> upper)
{
  const std::size_t n = lower.size();
  long double product = 1;
  for (std::size_t i = 0; i < n; ++i)
    product *= normal_mass(lower[i], upper[i]);
  return Case{name, std::move(lower), std::move(upper), vt::identity(n).entries, static_cast<double>(product), 4, 1e-15};
}

// Probability that three correlated normals are all positive: 1/8 + (asin r01 + asin r02 + asin
// r12) / (4 pi). With all three at 0.5 each arcsine is pi/6, so P = 1/8 + 1/8 = 1/4.
Case orthant_case(const char* name, double r01, double r02, double r12)
{
  vt::Matrix m = vt::identity(3);
  vt::set_pair(m, 0, 1, r01);
  vt::set_pair(m, 0, 2, r02);
  vt::set_pair(m, 1, 2, r12);
  return Case{name, {0, 0, 0}, {kInf, kInf, kInf}, m.entries, vt::trivariate_orthant(r01, r02, r12), 10, 1e-6};
}

// A covariance matrix D R D (R one-factor, D the standard deviations): the bounds in the
// factor integral are divided by them.
Case covariance_case(const char* name, const std::vector<double>& l, const std::vector<double>& deviation,
                     std::vector<double> lower, std::vector<double> upper)
{
  const std::size_t n = l.size();
  std::vector<double> scaled_lower(n), scaled_upper(n), matrix = vt::one_factor(l).entries;
  for (std::size_t i = 0; i < n; ++i) {
    // Deviations must be positive, or the interval would turn round; infinite bounds stay
    // infinite. With deviation 2, the interval from -2 to 1 becomes -1 to 0.5 for the
    // unit-variance variable.
    scaled_lower[i] = lower[i] / deviation[i];
    scaled_upper[i] = upper[i] / deviation[i];
    for (std::size_t j = 0; j < n; ++j)
      matrix[i * n + j] *= deviation[i] * deviation[j];
  }
  const double reference = std::exp(log_factor_integral(l, scaled_lower, scaled_upper));
  // The case keeps the caller's unscaled bounds next to the scaled matrix, so the library must do
  // the standardising itself to reach the reference.
  return Case{name, std::move(lower), std::move(upper), std::move(matrix), reference, 8, 1e-5};
}

// The three kinds of reference are independent of the lattice code: products of masses, the
// arcsine formula and the factor integral. The rows also mix finite, half-open and tail intervals
// and both signs of correlation.
std::vector<Case> known_values()
{
  std::vector<Case> cases;
  cases.push_back(independent_case("independent n = 4, two-sided", {-1, -0.5, 0.2, -2}, {0.5, 1.5, 2.5, -0.3}));
  cases.push_back(independent_case("independent n = 7, tails", {-kInf, 2, -kInf, -1, 3, -kInf, -0.1},
                                   {-3, kInf, 1, 1, kInf, -2.5, 0.1}));
  cases.push_back(independent_case("independent n = 10, mixed", {-1, -1, -1, -1, -1, 0, 0, 0, 0, 0},
                                   {1, 2, 3, kInf, 0, kInf, 1, 2, 3, 0.5}));
  cases.push_back(orthant_case("orthant n = 3, 0.5 0.5 0.5", 0.5, 0.5, 0.5));
  cases.push_back(orthant_case("orthant n = 3, -0.3 0.6 0.2", -0.3, 0.6, 0.2));
  cases.push_back(orthant_case("orthant n = 3, 0.9 -0.4 -0.6", 0.9, -0.4, -0.6));
  cases.push_back(factor_case("exchangeable 0.5 n = 4, two-sided", loadings(4, std::sqrt(0.5), std::sqrt(0.5)),
                              {-1, -0.5, -2, 0}, {1, 2, 0.5, 1.5}, 7, 1e-5));
  cases.push_back(factor_case("exchangeable 0.3 n = 6, one-sided", loadings(6, std::sqrt(0.3), std::sqrt(0.3)),
                              std::vector<double>(6, -kInf), {0.5, 1, -0.2, 0.3, 1.2, 0}, 7, 1e-5));
  cases.push_back(factor_case("one-factor 0.2..0.9 n = 5", loadings(5, 0.2, 0.9), {-1, -kInf, 0, -0.5, -2},
                              {1.5, 0.4, kInf, 2, -0.5}, 8, 1e-5));
  cases.push_back(factor_case("one-factor signed n = 8", {0.7, -0.5, 0.3, 0.8, -0.6, 0.4, 0.2, -0.3},
                              {-1, -1, -1, 0, -kInf, -2, -1, -0.5}, {1, 1, 2, kInf, 0.5, 0, 1.5, 0.5}, 9, 1e-5));
  cases.push_back(factor_case("one-factor 0.3..0.8 n = 10, orthant", loadings(10, 0.3, 0.8), std::vector<double>(10, 0),
                              std::vector<double>(10, kInf), 9, 1e-5));
  cases.push_back(factor_case("one-factor 0.6 n = 5, upper tail", loadings(5, 0.6, 0.6), std::vector<double>(5, 2.5),
                              std::vector<double>(5, kInf), 9, 1e-8));
  cases.push_back(covariance_case("covariance, one-factor 0.3..0.8 n = 5", loadings(5, 0.3, 0.8), {2, 0.5, 1, 3, 0.1},
                                  {-2, -kInf, -0.5, -1, 0}, {1, 0.2, 1.5, 4, kInf}));
  return cases;
}

TEST(FixedRule, KnownValuesWithinTheErrorFigure)
{
  const std::vector<Case> cases = known_values();
  for (std::size_t row = 0; row < cases.size(); ++row) {
    const Case& c = cases[row];
    const int n = static_cast<int>(c.lower.size());
    // Reordering changes the integrand but not the integral, so the adaptive and the identity
    // order must both land on the same reference, each within its own error figure.
    for (const std::vector<int>& order : {adaptive_order(c.lower, c.upper, c.matrix), identity_order(n)}) {
      const mvn::FixedRuleProbability p =
          mvn::fixed_rule_probability(n, c.lower.data(), c.upper.data(), c.matrix.data(), order.data(), c.rule, kSeed);
      ASSERT_TRUE(p.status.ok()) << c.name << ": " << p.status.message;
      // The rounding term matters for the independent rows, where the error figure can be
      // practically zero while value and reference still differ in the last digits.
      EXPECT_NEAR(p.value, c.reference, p.error + kRounding * c.reference) << c.name;
      // Without this cap a rule could meet the previous check simply by reporting a very large
      // error.
      EXPECT_LE(p.error, c.largest_error) << c.name;
      // An error e relative to the value moves the log by up to -log(1 - e), slightly more than e.
      // The factor 1.1 covers that excess for e up to about 0.17.
      EXPECT_NEAR(p.log_value, std::log(c.reference), 1.1 * p.relative_error + kRounding) << c.name;
      EXPECT_DOUBLE_EQ(p.relative_error, p.error / p.value) << c.name;
    }
  }
}

// Larger rules shrink the error: by more than 4 for 8 times the points.
TEST(FixedRule, ErrorFallsWithTheRule)
{
  const std::vector<double> l = loadings(6, 0.3, 0.8);
  const std::vector<double> lower = {-1, -0.5, -kInf, 0, -2, -1}, upper = {1, 2, 0.5, kInf, 0, 0.8};
  const std::vector<double> matrix = vt::one_factor(l).entries;
  const double reference = std::exp(log_factor_integral(l, lower, upper));
  const std::vector<int> order = adaptive_order(lower, upper, matrix);
  // Three steps in the table multiply the points by about eight: 127, 1021, 8191 and 65521 per
  // shift.
  const int rules[] = {2, 5, 8, 11};
  // Starting from 1 asks the smallest rule for an error below 0.25; later rows must fall below a
  // quarter of the error just before them, so the last is below 1/256.
  double previous_error = 1;
  for (int row = 0; row < 4; ++row) {
    const mvn::FixedRuleProbability p =
        mvn::fixed_rule_probability(6, lower.data(), upper.data(), matrix.data(), order.data(), rules[row], kSeed);
    ASSERT_TRUE(p.status.ok()) << p.status.message;
    EXPECT_NEAR(p.value, reference, p.error) << row_text("rule", rules[row]);
    EXPECT_LT(p.error, previous_error / 4) << row_text("rule", rules[row]);
    previous_error = p.error;
  }
}

// Tiny probabilities: one-factor orthants and bands far out, P from 1e-320 to 1e-400, whose
// value underflows or is subnormal; log P to 1e-6 of itself, within the relative error figure.
TEST(FixedRule, TinyProbabilitiesKeepTheirLog)
{
  struct Tiny {
    std::vector<double> loading, lower, upper;
  };
  // The rows cover upper orthants, a lower orthant, a band and unequal bounds. In the last row the
  // variable with loading -0.4 has its interval below -25, so a large positive factor pushes all
  // four variables towards their tails together.
  const std::vector<Tiny> rows = {
      {loadings(4, 0.5, 0.8), std::vector<double>(4, 30), std::vector<double>(4, kInf)},
      {loadings(5, 0.3, 0.3), std::vector<double>(5, -kInf), std::vector<double>(5, -21.1)},
      {loadings(6, 0.2, 0.6), std::vector<double>(6, 21.7), std::vector<double>(6, 23.2)},
      {loadings(5, 0.4, 0.4), {24.4, 21.4, 23.4, 20.4, 25.4}, std::vector<double>(5, kInf)},
      {{0.5, -0.4, 0.4, 0.3}, {25.5, -kInf, 24.5, 23.5}, {kInf, -25, kInf, 35.5}},
  };
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const Tiny& t = rows[row];
    const int n = static_cast<int>(t.lower.size());
    const std::vector<double> matrix = vt::one_factor(t.loading).entries;
    const double log_reference = log_factor_integral(t.loading, t.lower, t.upper);
    const std::vector<int> order = adaptive_order(t.lower, t.upper, matrix);
    const mvn::FixedRuleProbability p =
        mvn::fixed_rule_probability(n, t.lower.data(), t.upper.data(), matrix.data(), order.data(), 11, kSeed);
    const std::string name = row_text("tiny", static_cast<int>(row)) + " log P = " + std::to_string(log_reference);
    ASSERT_TRUE(p.status.ok()) << name << ": " << p.status.message;
    // These two checks guard the test data: log P must lie between about -921 and -737. The lower
    // limit needs a long double literal because 1e-400 is zero as a double.
    EXPECT_GT(log_reference, std::log(1e-400L)) << name;
    EXPECT_LT(log_reference, std::log(1e-320)) << name;
    // For a log near -800 this allows a difference of 8e-4, which is about 0.08 percent in P. The
    // next check is tied to the reported error instead, so both accuracy and the error figure are
    // held.
    EXPECT_NEAR(p.log_value, log_reference, 1e-6 * std::fabs(log_reference)) << name;
    EXPECT_NEAR(p.log_value, log_reference, 1.1 * p.relative_error) << name;
    // The value may be zero or subnormal here, so it is bounded loosely, ten times above the
    // largest allowed reference. The accurate result is the log.
    EXPECT_LT(p.value, 1e-319) << name;
  }
}

// Along a line the value moves smoothly: second differences with step h are the curvature
// times h^2 (|f''| and |(log f)''| below kCurvature f and kCurvature), and no step of the
// size of the error figure appears.
TEST(FixedRule, SmoothAlongLinesInACorrelationAndABound)
{
  struct Line {
    const char* name;
    int parameter;  // -1: the correlation of variables 0 and 2; i >= 0: upper[i] (lower[i] when upper is inf)
    std::vector<double> lower, upper;
    double start, step;
  };
  // The rows move either a correlation or one bound, the last of them in the tail. Thirty points
  // 1e-4 apart span just 0.0029, so the true function is almost straight over each line.
  const std::vector<Line> lines = {
      {"correlation 0-2, n = 5 two-sided", -1, {-1, -0.5, -kInf, 0, -2}, {1, 2, 0.5, kInf, 0}, 0.1, 1e-4},
      {"correlation 0-2, n = 8 one-sided", -1, std::vector<double>(8, -kInf), {0, 1, -0.5, 0.5, 0.2, 1, -1, 0.3}, -0.2, 1e-4},
      {"upper[1], n = 6", 1, {-1, -1, -1, -1, -1, -1}, {1, 0.3, 1, 2, 0, 1.5}, 0.3, 1e-4},
      {"lower[0] in the tail, n = 4", 0, {3, 2.5, 2, 3.5}, {kInf, kInf, kInf, kInf}, 3, 1e-4},
  };
  const int steps = 30;
  const double kCurvature = 10;
  for (const Line& line : lines) {
    const int n = static_cast<int>(line.lower.size());
    // A one-factor matrix gives a valid start; moving the entry for variables 0 and 2 then leaves
    // the one-factor form, which is fine because no reference is needed here. For n = 5 that entry
    // starts at 0.3 * 0.5 = 0.15 and the line begins at 0.1.
    vt::Matrix m = vt::one_factor(loadings(n, 0.3, 0.7));
    std::vector<double> lower = line.lower, upper = line.upper;
    // The order is held fixed along the line. One chosen anew at each point could switch between
    // two points, and a different order is a different integrand, which would itself cause a step.
    const std::vector<int> order = identity_order(n);
    std::vector<double> value(steps), log_value(steps);
    double error = 0;
    for (int i = 0; i < steps; ++i) {
      const double x = line.start + i * line.step;
      if (line.parameter < 0)
        vt::set_pair(m, 0, 2, x);
      else if (upper[line.parameter] == kInf)
        lower[line.parameter] = x;
      else
        upper[line.parameter] = x;
      // The same small rule, seed and order at each point, so the value is one deterministic
      // function of x and its integration error varies smoothly with x too.
      const mvn::FixedRuleProbability p =
          mvn::fixed_rule_probability(n, lower.data(), upper.data(), m.entries.data(), order.data(), 4, kSeed);
      ASSERT_TRUE(p.status.ok()) << line.name << ": " << p.status.message;
      value[i] = p.value;
      log_value[i] = p.log_value;
      error = std::fmax(error, p.error);
    }
    // A step in the value would be of the size of the error figure; the third differences
    // (the curvature cancelled up to h^3 f''') show none above rounding.
    const double largest = *std::max_element(value.begin(), value.end());
    // Keeps the test meaningful: with an error of at least 1e-6 of the value, a step of that size
    // would exceed the second-difference limit of 10 * 1e-8 = 1e-7 of the value.
    EXPECT_GT(error, 1e-6 * largest) << line.name << ": the rule should be coarse, so that a step would show";
    for (int i = 1; i + 1 < steps; ++i) {
      const double second = value[i + 1] - 2 * value[i] + value[i - 1];
      const double log_second = log_value[i + 1] - 2 * log_value[i] + log_value[i - 1];
      EXPECT_LT(std::fabs(second), kCurvature * line.step * line.step * largest) << line.name << " at step " << i;
      EXPECT_LT(std::fabs(log_second), kCurvature * line.step * line.step) << line.name << " at step " << i;
      // The third difference reads value[i - 2], so it starts one point later. A jump J between
      // two points enters it as J, -2J, J, far above the limit of 1e-5 times the error.
      if (i >= 2) {
        const double third = value[i + 1] - 3 * value[i] + 3 * value[i - 1] - value[i - 2];
        EXPECT_LT(std::fabs(third), 1e-5 * error) << line.name << " at step " << i;
      }
    }
  }
}

TEST(FixedRule, RepeatedCallsGiveTheSameBits)
{
  const std::vector<double> l = loadings(7, 0.2, 0.8);
  const std::vector<double> lower = {-1, -0.5, -kInf, 0, -2, -1, 3}, upper = {1, 2, 0.5, kInf, 0, 0.8, kInf};
  const std::vector<double> matrix = vt::one_factor(l).entries;
  const std::vector<int> order = adaptive_order(lower, upper, matrix);
  auto call = [&](std::uint64_t seed) {
    return mvn::fixed_rule_probability(7, lower.data(), upper.data(), matrix.data(), order.data(), 5, seed);
  };
  const mvn::FixedRuleProbability first = call(kSeed);
  // The call with another seed sits between the two equal ones, so state carried over from call to
  // call would show as a difference in the bits.
  const mvn::FixedRuleProbability other_seed = call(kSeed + 1);
  const mvn::FixedRuleProbability again = call(kSeed);
  ASSERT_TRUE(first.status.ok() && again.status.ok() && other_seed.status.ok());
  // memcmp compares the stored bits, which is stricter than ==: it tells 0.0 from -0.0.
  EXPECT_EQ(std::memcmp(&first.value, &again.value, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&first.log_value, &again.log_value, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&first.error, &again.error, sizeof(double)), 0);
  // Equal values would mean that the seed has no effect. The next check then asks the two
  // estimates to agree within their combined error figures.
  EXPECT_NE(first.value, other_seed.value);
  EXPECT_NEAR(first.value, other_seed.value, first.error + other_seed.error);
}

// Independent variables are placed by increasing interval probability; correlated ones as
// the adaptive method's own factor places them.
TEST(FixedRule, VariableOrder)
{
  struct OrderCase {
    const char* name;
    std::vector<double> lower, upper, matrix;
    std::vector<int> expected;  // empty: the adaptive method's rows
  };
  // In the first row the masses are about 0.683, 0.023, 0.159 and 0.191, so increasing order is 1,
  // 2, 3, 0. In the second, three masses of 0.5 tie and keep their index order before the 0.997 of
  // variable 2.
  const std::vector<OrderCase> cases = {
      {"independent", {-1, 2, -kInf, 0}, {1, kInf, -1, 0.5}, vt::identity(4).entries, {1, 2, 3, 0}},
      {"independent, ties keep the first", {0, 0, -3, 0}, {kInf, kInf, 3, kInf}, vt::identity(4).entries, {0, 1, 3, 2}},
      {"one-factor", {-1, 2, -kInf, 0, -0.5}, {1, kInf, -1, 0.5, 3}, vt::one_factor(loadings(5, 0.2, 0.9)).entries, {}},
      {"equicorrelated", std::vector<double>(6, -kInf), {0.5, -1, 2, 0, 1, -0.2}, vt::equicorrelated(6, 0.4).entries, {}},
  };
  for (const OrderCase& c : cases) {
    const int n = static_cast<int>(c.lower.size());
    const std::vector<int> order = adaptive_order(c.lower, c.upper, c.matrix);
    std::vector<int> expected = c.expected;
    // For correlated rows the expectation comes from prepare_sov, run on the same input, so the
    // two entry points must agree instead of matching a list written by hand.
    if (expected.empty()) {
      mvn::SovProblem problem;
      ASSERT_EQ(mvn::prepare_sov(n, c.lower.data(), c.upper.data(), c.matrix.data(), problem), mvn::SovStatus::kOk);
      expected = problem.variable;
    }
    EXPECT_EQ(order, expected) << c.name;
    // Sorting must give 0 to n - 1, which shows that no variable is missing or repeated.
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, identity_order(n)) << c.name;
  }
}

TEST(FixedRule, RuleTable)
{
  EXPECT_EQ(mvn::fixed_rule_count(), 16);
  const std::size_t expected[] = {31, 61, 127, 251, 509, 1021, 2039, 4093, 8191, 16381, 32749, 65521, 131071, 262139,
                                  524287, 1048573};
  for (int rule = 0; rule < 16; ++rule)
    EXPECT_EQ(mvn::fixed_rule_points(rule), expected[rule] * mvn::kSovShifts) << row_text("rule", rule);
  // An index outside 0 to 15 yields zero points here, while fixed_rule_probability reports the
  // same indices as invalid arguments in the Faults test.
  EXPECT_EQ(mvn::fixed_rule_points(-1), 0u);
  EXPECT_EQ(mvn::fixed_rule_points(16), 0u);
}

// P = 0 exactly for an empty interval, one variable is its normal mass.
TEST(FixedRule, DegenerateRectangles)
{
  struct Degenerate {
    const char* name;
    std::vector<double> lower, upper;
    double reference;
  };
  // A lone normal below -30 has mass near 5e-198, small but still a normal double, so it can be
  // checked to relative accuracy. The point intervals come first and in the middle, as the
  // identity order meets them at different stages.
  const std::vector<Degenerate> rows = {
      {"one variable", {-0.5}, {1.5}, static_cast<double>(normal_mass(-0.5L, 1.5L))},
      {"one variable far out", {-kInf}, {-30}, static_cast<double>(normal_mass(-INFINITY, -30.0L))},
      {"point interval", {-1, 0.5, -1}, {1, 0.5, 1}, 0.0},
      {"point interval first", {0.5, -1, -1}, {0.5, 1, 1}, 0.0},
  };
  for (const Degenerate& d : rows) {
    const int n = static_cast<int>(d.lower.size());
    const std::vector<double> matrix = vt::equicorrelated(n, 0.3).entries;
    const std::vector<int> order = identity_order(n);
    const mvn::FixedRuleProbability p =
        mvn::fixed_rule_probability(n, d.lower.data(), d.upper.data(), matrix.data(), order.data(), 3, kSeed);
    ASSERT_TRUE(p.status.ok()) << d.name << ": " << p.status.message;
    // With a reference of zero the tolerance is zero too, so the value must be exactly 0.
    EXPECT_NEAR(p.value, d.reference, kRounding * d.reference) << d.name;
    EXPECT_EQ(p.error, 0.0) << d.name;
    // The ratio error / value would be 0 / 0 for an empty interval, so this also requires that NaN
    // is not returned.
    EXPECT_EQ(p.relative_error, 0.0) << d.name;
    if (d.reference == 0) {
      EXPECT_EQ(p.log_value, -kInf) << d.name;
    }
  }
}

// The log gradient is the derivative of the same deterministic function as the value:
// central differences of log P on the same rule and seed agree with it to the
// differences' own accuracy, in every bound and every correlation, in both orders.
TEST(FixedRuleGradient, AgreesWithCentralDifferencesOfTheValue)
{
  struct GradientCase {
    const char* name;
    std::vector<double> lower, upper, matrix;
  };
  // Two entries are replaced, 0.35 by 0.1 and 0.12 by -0.2, so this matrix no longer has the
  // one-factor product form. The comparison needs no reference integral, only the value function
  // itself.
  vt::Matrix mixed = vt::one_factor({0.3, 0.5, 0.6, 0.7, 0.4});
  vt::set_pair(mixed, 3, 1, 0.1);
  vt::set_pair(mixed, 4, 0, -0.2);
  // Variances of 4, 0.25, 1 and 9 on the diagonal test that the gradient is taken in the caller's
  // units and not in those of a standardised matrix.
  std::vector<double> covariance = vt::one_factor(loadings(4, 0.2, 0.8)).entries;
  const double deviation[4] = {2, 0.5, 1, 3};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      covariance[i * 4 + j] *= deviation[i] * deviation[j];
  const std::vector<GradientCase> cases = {
      {"n = 5 mixed bounds", {-1, -kInf, 0.2, -0.5, -2}, {1, 0.5, kInf, 2, 0.3}, mixed.entries},
      {"n = 4 one-sided probit", std::vector<double>(4, -kInf), {0.3, -0.4, 1, 0.1},
       vt::equicorrelated(4, 0.4).entries},
      {"n = 7 ordinal bands", {-1, 0, -0.5, -kInf, 0.5, -1, -2}, {0, 1.5, 0.5, -0.5, kInf, 1, -0.5},
       vt::one_factor(loadings(7, -0.3, 0.8)).entries},
      {"n = 4 covariance", {-2, -kInf, -0.5, 0}, {1, 0.2, 1.5, kInf}, covariance},
      {"n = 4 upper tail", std::vector<double>(4, 3), std::vector<double>(4, kInf), vt::markov_matrix({0.6, 0.7, 0.5}).entries},
      {"n = 4 far upper tail, P near 1e-358", std::vector<double>(4, 30), std::vector<double>(4, kInf),
       vt::one_factor(loadings(4, 0.5, 0.8)).entries},
  };
  // Truncation shrinks with the square of the step, but rounding grows as it gets smaller. For log
  // P near -824 one unit in the last place is 1.1e-13, or about 6e-8 after dividing by 2e-6, still
  // below the 1e-6 tolerance.
  const double step = 1e-6;
  for (const GradientCase& c : cases) {
    const int n = static_cast<int>(c.lower.size());
    for (const std::vector<int>& order : {adaptive_order(c.lower, c.upper, c.matrix), identity_order(n)}) {
      // Order, rule and seed are captured unchanged, so both sides of a difference use the same
      // lattice. With a fresh order for each shifted input, a switch of variables would swamp a
      // change of order 1e-6.
      auto log_p = [&](const std::vector<double>& lower, const std::vector<double>& upper,
                       const std::vector<double>& matrix) {
        return mvn::fixed_rule_probability(n, lower.data(), upper.data(), matrix.data(), order.data(), 4, kSeed)
            .log_value;
      };
      mvn::FixedRuleLogGradient g;
      const mvn::FixedRuleProbability p =
          mvn::fixed_rule_probability(n, c.lower.data(), c.upper.data(), c.matrix.data(), order.data(), 4, kSeed, &g);
      ASSERT_TRUE(p.status.ok()) << c.name << ": " << p.status.message;
      // The tolerance is absolute for small derivatives and relative above 1, so derivatives near
      // zero are not held to an impossible relative accuracy.
      auto check = [&](const std::string& what, double analytic, double plus, double minus) {
        const double difference = (plus - minus) / (2 * step);
        EXPECT_NEAR(analytic, difference, 1e-6 * std::fmax(1.0, std::fabs(difference))) << c.name << ", " << what;
      };
      for (int i = 0; i < n; ++i) {
        std::vector<double> plus = c.lower, minus = c.lower;
        // An infinite bound cannot be shifted, and moving it has no effect on P, so its derivative
        // must be exactly zero.
        if (std::isfinite(c.lower[i])) {
          plus[i] += step;
          minus[i] -= step;
          check("lower[" + std::to_string(i) + "]", g.lower[i], log_p(plus, c.upper, c.matrix),
                log_p(minus, c.upper, c.matrix));
        } else {
          EXPECT_EQ(g.lower[i], 0.0) << c.name << ", infinite lower[" << i << "]";
        }
        plus = c.upper;
        minus = c.upper;
        if (std::isfinite(c.upper[i])) {
          plus[i] += step;
          minus[i] -= step;
          check("upper[" + std::to_string(i) + "]", g.upper[i], log_p(c.lower, plus, c.matrix),
                log_p(c.lower, minus, c.matrix));
        } else {
          EXPECT_EQ(g.upper[i], 0.0) << c.name << ", infinite upper[" << i << "]";
        }
        // The diagonal is included, so the derivative with respect to a variance is tested as well
        // as those for pairs.
        for (int j = 0; j <= i; ++j) {
          std::vector<double> plus_matrix = c.matrix, minus_matrix = c.matrix;
          plus_matrix[i * n + j] += step;
          minus_matrix[i * n + j] -= step;
          // Both mirrored entries move together to keep the matrix symmetric. The gradient entry
          // for a pair is therefore the full effect of changing that correlation, not half of it;
          // on the diagonal the single entry moves once.
          if (j != i) {
            plus_matrix[j * n + i] += step;
            minus_matrix[j * n + i] -= step;
          }
          check("matrix[" + std::to_string(i) + "][" + std::to_string(j) + "]", g.correlation[i * n + j],
                log_p(c.lower, c.upper, plus_matrix), log_p(c.lower, c.upper, minus_matrix));
          EXPECT_EQ(g.correlation[i * n + j], g.correlation[j * n + i]) << c.name;
        }
      }
    }
  }
}

// Closed forms: independent variables, d log P / d b_i = phi(b_i) / m_i (exact: the
// integrand is constant) and d log P / d r_ij at R = I the product of the two variables'
// (phi(b) - phi(a)) / m (Plackett's identity), within the rule's accuracy; the orthant of
// three variables, d log P / d r_01 = 1 / (4 pi sqrt(1 - r_01^2) P).
TEST(FixedRuleGradient, ClosedForms)
{
  auto phi = [](double x) { return std::isinf(x) ? 0.0 : std::exp(-0.5 * x * x) / std::sqrt(2 * vt::kPi); };
  const std::vector<double> lower = {-1, -kInf, 0.5, -2}, upper = {0.5, 1, kInf, 0};
  const std::vector<double> identity = vt::identity(4).entries;
  mvn::FixedRuleLogGradient g;
  const std::vector<int> order = identity_order(4);
  const mvn::FixedRuleProbability p =
      mvn::fixed_rule_probability(4, lower.data(), upper.data(), identity.data(), order.data(), 9, kSeed, &g);
  ASSERT_TRUE(p.status.ok()) << p.status.message;
  std::vector<double> share(4);
  for (int i = 0; i < 4; ++i) {
    const double mass = static_cast<double>(normal_mass(lower[i], upper[i]));
    // Exact but for the rounding of sums over the rule's 163 820 points.
    const double rounding = 1e-11;
    // Raising an upper bound adds mass at the rate phi(b) and raising a lower bound removes it at
    // phi(a), hence the minus sign in the next check. Infinite bounds have density zero and need
    // no separate case.
    EXPECT_NEAR(g.upper[i], phi(upper[i]) / mass, rounding) << row_text("upper", i);
    EXPECT_NEAR(g.lower[i], -phi(lower[i]) / mass, rounding) << row_text("lower", i);
    // Each variable's factor in the correlation derivative at independence. Variable 1 gives
    // phi(1) / 0.841 = 0.288 and variable 2 gives -phi(0.5) / 0.309 = -1.141, so the entry for
    // that pair should be about -0.328.
    share[i] = (phi(upper[i]) - phi(lower[i])) / mass;
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < i; ++j)
      EXPECT_NEAR(g.correlation[i * 4 + j], share[i] * share[j], 1e-5) << "r[" << i << "][" << j << "]";

  const double r01 = 0.5, r02 = -0.3, r12 = 0.2;
  vt::Matrix m = vt::identity(3);
  vt::set_pair(m, 0, 1, r01);
  vt::set_pair(m, 0, 2, r02);
  vt::set_pair(m, 1, 2, r12);
  const std::vector<double> zero(3, 0.0), infinite(3, kInf);
  const double orthant = vt::trivariate_orthant(r01, r02, r12);
  // The adaptive order may differ from 0, 1, 2, yet the checks index the gradient by the caller's
  // numbering, so results must be mapped back from the order of integration.
  const std::vector<int> order3 = adaptive_order(zero, infinite, m.entries);
  // The gradient object still holds the four-variable result. The call must replace it with a 3 by
  // 3 layout, or the index i * 3 + j would read the wrong entries.
  const mvn::FixedRuleProbability q =
      mvn::fixed_rule_probability(3, zero.data(), infinite.data(), m.entries.data(), order3.data(), 10, kSeed, &g);
  ASSERT_TRUE(q.status.ok()) << q.status.message;
  const double pairs[3][3] = {{0, 1, r01}, {0, 2, r02}, {1, 2, r12}};
  for (const auto& pair : pairs) {
    const int i = static_cast<int>(pair[0]), j = static_cast<int>(pair[1]);
    // The derivative of asin(r) / (4 pi) divided by P. For r01 = 0.5, P is about 0.158 and the
    // result about 0.58.
    const double reference = 1 / (4 * vt::kPi * std::sqrt(1 - pair[2] * pair[2]) * orthant);
    EXPECT_NEAR(g.correlation[i * 3 + j], reference, 1e-4 * reference) << "orthant r[" << i << "][" << j << "]";
  }
}

// The gradient leaves the value's bits alone; a fault or P = 0 leaves it empty.
TEST(FixedRuleGradient, ValueBitsAndEmptyGradients)
{
  const std::vector<double> lower = {-1, -0.5, -kInf, 0}, upper = {1, 2, 0.5, kInf};
  const std::vector<double> matrix = vt::one_factor(loadings(4, 0.3, 0.8)).entries;
  const std::vector<int> order = adaptive_order(lower, upper, matrix);
  mvn::FixedRuleLogGradient g;
  const mvn::FixedRuleProbability with =
      mvn::fixed_rule_probability(4, lower.data(), upper.data(), matrix.data(), order.data(), 5, kSeed, &g);
  const mvn::FixedRuleProbability without =
      mvn::fixed_rule_probability(4, lower.data(), upper.data(), matrix.data(), order.data(), 5, kSeed);
  EXPECT_EQ(std::memcmp(&with.value, &without.value, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&with.error, &without.error, sizeof(double)), 0);
  // One entry per variable and a full n by n matrix, stored row by row.
  EXPECT_EQ(g.lower.size(), 4u);
  EXPECT_EQ(g.correlation.size(), 16u);

  const std::vector<double> point_lower = {-1, 0.5, -1, 0}, point_upper = {1, 0.5, 1, kInf};
  // Passes the gradient filled by the first call, so a zero probability must clear old contents:
  // log P is minus infinity there and has no derivative.
  const mvn::FixedRuleProbability zero =
      mvn::fixed_rule_probability(4, point_lower.data(), point_upper.data(), matrix.data(), order.data(), 5, kSeed, &g);
  EXPECT_TRUE(zero.status.ok());
  EXPECT_EQ(zero.value, 0.0);
  EXPECT_TRUE(g.lower.empty() && g.upper.empty() && g.correlation.empty());

  const std::vector<int> bad_order = {0, 0, 1, 2};
  // The previous call left the object empty, so it is given contents again; otherwise a fault that
  // forgot to clear it would go unnoticed.
  g.lower.assign(4, 1.0);
  const mvn::FixedRuleProbability faulted =
      mvn::fixed_rule_probability(4, lower.data(), upper.data(), matrix.data(), bad_order.data(), 5, kSeed, &g);
  EXPECT_EQ(faulted.status.code, velmor::engine::kInvalidArgument);
  EXPECT_TRUE(g.lower.empty() && g.upper.empty() && g.correlation.empty());
}

TEST(FixedRule, Faults)
{
  const double nan = NAN;
  const std::vector<double> good_lower = {-1, -1, -1}, good_upper = {1, 1, 1};
  const std::vector<double> good_matrix = vt::equicorrelated(3, 0.3).entries;
  const std::vector<int> good_order = {2, 0, 1};
  struct Fault {
    const char* name;
    int n;
    std::vector<double> lower, upper, matrix;
    std::vector<int> order;
    int rule;
    int code;
    // A fragment, not the whole message, so the wording around it may change while the offending
    // argument and its value must still be named.
    const char* words;  // in the message
  };
  // Correlation 1 makes variables 0 and 1 identical, and their equal correlations of 0.3 with
  // variable 2 are consistent with that. The matrix is exactly singular, and the status code
  // expected is the same as for an indefinite one.
  vt::Matrix singular = vt::equicorrelated(3, 0.3);
  vt::set_pair(singular, 0, 1, 1.0);
  // The smallest eigenvalue of this matrix is 1 + 2 * (-0.6) = -0.2, so it is not a correlation
  // matrix at all.
  vt::Matrix indefinite = vt::equicorrelated(3, -0.6);
  std::vector<double> nan_matrix = good_matrix;
  // Only the entry below the diagonal is NaN; its mirror keeps 0.3. The message must name
  // correlation[2][1].
  nan_matrix[2 * 3 + 1] = nan;
  // For n = 102 the arrays hold data for just three variables, so n has to be refused before they
  // are read. In the last row a single mass beyond 40 is near 4e-350, below the smallest double,
  // whereas bounds at 30 are accepted in the tiny-probability test.
  const std::vector<Fault> rows = {
      {"n = 0", 0, good_lower, good_upper, good_matrix, good_order, 3, velmor::engine::kInvalidArgument, "n = 0"},
      {"n too large", 102, good_lower, good_upper, good_matrix, good_order, 3, velmor::engine::kInvalidArgument, "n = 102"},
      {"rule -1", 3, good_lower, good_upper, good_matrix, good_order, -1, velmor::engine::kInvalidArgument, "rule -1"},
      {"rule 16", 3, good_lower, good_upper, good_matrix, good_order, 16, velmor::engine::kInvalidArgument, "rule 16"},
      {"order repeats", 3, good_lower, good_upper, good_matrix, {2, 0, 2}, 3, velmor::engine::kInvalidArgument,
       "order[2] = 2 repeats order[0]"},
      {"order out of range", 3, good_lower, good_upper, good_matrix, {0, 3, 1}, 3, velmor::engine::kInvalidArgument,
       "order[1] = 3"},
      {"order negative", 3, good_lower, good_upper, good_matrix, {0, 1, -1}, 3, velmor::engine::kInvalidArgument,
       "order[2] = -1"},
      {"NaN lower", 3, {-1, nan, -1}, good_upper, good_matrix, good_order, 3, velmor::engine::kNonFiniteValue, "lower[1]"},
      {"NaN upper", 3, good_lower, {1, 1, nan}, good_matrix, good_order, 3, velmor::engine::kNonFiniteValue, "upper[2]"},
      {"lower above upper", 3, {-1, 2, -1}, good_upper, good_matrix, good_order, 3, velmor::engine::kInvalidArgument,
       "lower[1] = 2 is above upper[1] = 1"},
      {"NaN correlation", 3, good_lower, good_upper, nan_matrix, good_order, 3, velmor::engine::kNonFiniteValue,
       "correlation[2][1]"},
      {"singular", 3, good_lower, good_upper, singular.entries, good_order, 3,
       velmor::engine::kNotPositiveSemidefinite, "not positive definite"},
      {"indefinite", 3, good_lower, good_upper, indefinite.entries, good_order, 3,
       velmor::engine::kNotPositiveSemidefinite, "not positive definite"},
      {"beyond reach", 3, {40, 40, 40}, {kInf, kInf, kInf}, good_matrix, good_order, 3,
       velmor::engine::kInvalidArgument, "beyond"},
  };
  for (const Fault& f : rows) {
    const mvn::FixedRuleProbability p =
        mvn::fixed_rule_probability(f.n, f.lower.data(), f.upper.data(), f.matrix.data(), f.order.data(), f.rule, kSeed);
    EXPECT_EQ(p.status.code, f.code) << f.name << ": " << p.status.message;
    EXPECT_NE(p.status.message.find(f.words), std::string::npos) << f.name << ": " << p.status.message;
    // All four numbers are NaN after a fault, so a caller who overlooks the status cannot take
    // them for a probability.
    EXPECT_TRUE(std::isnan(p.value) && std::isnan(p.log_value) && std::isnan(p.error) && std::isnan(p.relative_error))
        << f.name;
  }
  // Null pointers are tested apart from the table, whose rows always pass the data of a vector.
  const mvn::FixedRuleProbability missing =
      mvn::fixed_rule_probability(3, good_lower.data(), good_upper.data(), good_matrix.data(), nullptr, 3, kSeed);
  EXPECT_EQ(missing.status.code, velmor::engine::kInvalidArgument) << missing.status.message;
  const mvn::FixedRuleProbability no_matrix =
      mvn::fixed_rule_probability(3, good_lower.data(), good_upper.data(), nullptr, good_order.data(), 3, kSeed);
  EXPECT_EQ(no_matrix.status.code, velmor::engine::kInvalidArgument) << no_matrix.status.message;

  // The order's own faults.
  std::vector<int> order(3, -7);
  EXPECT_EQ(mvn::sov_variable_order(0, good_lower.data(), good_upper.data(), good_matrix.data(), order.data()).code,
            velmor::engine::kInvalidArgument);
  EXPECT_EQ(mvn::sov_variable_order(3, good_lower.data(), good_upper.data(), good_matrix.data(), nullptr).code,
            velmor::engine::kInvalidArgument);
  // The ordering function has to validate its own input, because it runs before the fixed rule and
  // factors the same matrix to place correlated variables.
  EXPECT_EQ(mvn::sov_variable_order(3, good_lower.data(), good_upper.data(), nan_matrix.data(), order.data()).code,
            velmor::engine::kNonFiniteValue);
  EXPECT_EQ(mvn::sov_variable_order(3, good_lower.data(), good_upper.data(), indefinite.entries.data(), order.data()).code,
            velmor::engine::kNotPositiveSemidefinite);
  // Variable 1 now has lower bound 2 above its upper bound 1, which is an error, unlike the equal
  // bounds that give P = 0.
  const std::vector<double> reversed = {-1, 2, -1};
  EXPECT_EQ(mvn::sov_variable_order(3, reversed.data(), good_upper.data(), good_matrix.data(), order.data()).code,
            velmor::engine::kInvalidArgument);
}

}  // namespace
