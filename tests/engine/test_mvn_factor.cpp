// One-factor rectangle probabilities: independent variables give products of normal
// probabilities; orthants of two and three variables have closed forms; exchangeable and
// general one-factor rectangles (n = 3..50, probabilities down to 1e-94) agree with a
// long composite Simpson rule of the factor integral in extended precision, computed
// here; bad input gets its fault code; the detection of one-factor matrices on matching
// and non-matching matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "mvn/factor.h"
#include "normal_reference.h"

namespace {

using velmor::engine::kInvalidArgument;
using velmor::engine::kNonFiniteValue;
using velmor::engine::kNotPositiveSemidefinite;
using velmor::engine::kOk;
using velmor::engine::mvn::detect_one_factor;
using velmor::engine::mvn::exchangeable_rectangle_probability;
using velmor::engine::mvn::factor_rectangle_probability;
using velmor::engine::mvn::FactorStructure;

constexpr double kInf = INFINITY;
constexpr double kPi = 3.14159265358979323846;

using velmor::engine::testing::normal_mass;

// One problem for the factor integral. The three vectors run in parallel, one entry for each
// variable. Bounds may be infinite, but loadings must lie strictly inside (-1, 1), since
// factor_integrand divides by sqrt(1 - l^2).
struct Rectangle {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> loadings;
};

// Given the common factor T = t, variable i is l_i t + s_i Z_i with independent standard normal
// Z_i, so the rectangle's conditional probability is a product of one-dimensional masses.
// Multiplying by the normal density of t gives the function whose integral over t is the rectangle
// probability.
long double factor_integrand(const Rectangle& r, long double t) {
  long double value = expl(-0.5L * t * t) * 0.39894228040143267793994605993438187L;
  for (std::size_t i = 0; i < r.lower.size(); ++i) {
    const long double l = r.loadings[i];
    // Written as (1 - l)(1 + l) because 1 - l * l loses digits by cancellation when |l| is near 1,
    // and an error in s shifts both standardised limits below.
    const long double s = sqrtl((1.0L - l) * (1.0L + l));
    value *= normal_mass((r.lower[i] - l * t) / s, (r.upper[i] - l * t) / s);
  }
  return value;
}

// The factor integral by composite Simpson: a coarse scan of [-40, 40] finds where the
// integrand exceeds 1e-40 of its largest value, and that range is integrated with 60 000
// intervals (long double keeps probabilities far below the smallest double).
long double simpson_factor_integral(const Rectangle& r) {
  // 8000 steps over a width of 80 give a scan spacing of 0.01, so an integrand peak much narrower
  // than that could be missed.
  const int kScan = 8000;
  std::vector<long double> scan(kScan + 1);
  long double largest = 0;
  for (int k = 0; k <= kScan; ++k) {
    scan[k] = factor_integrand(r, -40.0L + 80.0L * k / kScan);
    largest = std::max(largest, scan[k]);
  }
  // Both cuts are relative to the peak, so a rectangle of tiny probability keeps its full range of
  // integration. If the scan is zero throughout, neither comparison holds and the whole of [-40,
  // 40] is kept.
  int first = 0, last = kScan;
  while (first < kScan && scan[first] < 1e-40L * largest) ++first;
  while (last > 0 && scan[last] < 1e-40L * largest) --last;
  // Each end moves out by one scan step, to a point already under the threshold, and is clamped so
  // that it stays inside the scan. Without the step, the part of the integrand between two scan
  // points would be cut off.
  const long double lo = -40.0L + 80.0L * std::max(first - 1, 0) / kScan;
  const long double hi = -40.0L + 80.0L * std::min(last + 1, kScan) / kScan;
  // Simpson's rule needs an even number of intervals; an odd count would spoil the alternating
  // weights.
  const int kIntervals = 60000;
  const long double h = (hi - lo) / kIntervals;
  // The weights are 1, 4, 2, 4, ..., 2, 4, 1: the end points enter once here, then odd k count
  // four times and even k twice. The factor h / 3 comes last.
  long double sum = factor_integrand(r, lo) + factor_integrand(r, hi);
  for (int k = 1; k < kIntervals; ++k) sum += (k % 2 ? 4 : 2) * factor_integrand(r, lo + k * h);
  return sum * h / 3;
}

// A common loading sqrt(rho) gives each pair the correlation sqrt(rho) * sqrt(rho) = rho, for
// example 0.5477 for rho = 0.3. This needs 0 <= rho < 1: a negative rho makes the loadings NaN,
// and rho = 1 makes the conditional spread zero.
Rectangle exchangeable(int n, double rho, double lower, double upper) {
  return Rectangle{std::vector<double>(n, lower), std::vector<double>(n, upper),
                   std::vector<double>(n, std::sqrt(rho))};
}

// Probit-type bounds: variable i one-sided at a spread of thresholds.
Rectangle probit_like(int n, double rho) {
  Rectangle r = exchangeable(n, rho, -kInf, kInf);
  for (int i = 0; i < n; ++i) {
    // Multiplying by 7 modulo n shuffles the thresholds; they are all distinct as long as n is not
    // a multiple of 7, as with 10, 20 and 50 here. For n = 10, i = 1 gives -1.2 + 2.4 * 7 / 10 =
    // 0.48, a lower bound because i is odd.
    const double eta = -1.2 + 2.4 * ((i * 7) % n) / n;
    if (i % 2 == 0) r.upper[i] = eta; else r.lower[i] = eta;
  }
  return r;
}

// Loadings of both signs with modulus at most 0.95, and boxes whose widths cycle through 1.0, 1.3,
// 1.6 and 1.9. Variable 0 has loading 0.95 sin(1) = 0.799 and the box (-1.5, -0.5).
Rectangle varied_loadings(int n) {
  // The rho of 0 and the infinite bounds only size the vectors; the loop overwrites each entry.
  Rectangle r = exchangeable(n, 0.0, -kInf, kInf);
  for (int i = 0; i < n; ++i) {
    r.loadings[i] = 0.95 * std::sin(1.0 + 2.3 * i);
    r.lower[i] = -1.5 + 0.1 * i;
    r.upper[i] = r.lower[i] + 1.0 + 0.3 * (i % 4);
  }
  return r;
}

// Zero loadings remove the factor from the problem, so P is the product of the marginal masses.
// The reference is summed in logs because the product itself can fall below the smallest double.
TEST(FactorProbability, IndependentVariablesGiveProductsOfNormalProbabilities) {
  struct Row {
    const char* name;
    std::vector<double> lower, upper;
  } rows[] = {
      {"one variable", {-1.0}, {0.5}},
      {"open ends", {-kInf, 0.3, -kInf}, {1.0, kInf, kInf}},
      {"far lower tail", {-kInf, -kInf}, {-12.0, -30.0}},
      {"far upper tail", {20.0, 8.0, -1.0}, {kInf, 9.0, 1.0}},
      {"below the smallest double", {40.0, 45.0}, {kInf, kInf}},
  };
  for (const Row& row : rows) {
    const std::vector<double> zero(row.lower.size(), 0.0);
    long double log_reference = 0;
    for (std::size_t i = 0; i < row.lower.size(); ++i) {
      // Far tails in logs: log Q(x) = log(erfc(x / sqrt 2) / 2) in long double.
      log_reference += logl(normal_mass(row.lower[i], row.upper[i]));
    }
    const auto r = factor_rectangle_probability(row.lower.data(), row.upper.data(),
                                                zero.data(), row.lower.size());
    ASSERT_EQ(r.status.code, kOk) << row.name;
    // The tolerance is absolute up to |log P| = 1 and relative beyond it.
    EXPECT_NEAR(r.log_value, double(log_reference), 1e-13 * std::max(1.0L, fabsl(log_reference)))
        << row.name;
    // The value is exp(log P): its relative error is the log's absolute error.
    const double reference = double(expl(log_reference));
    // For the bounds 40 and 45, log P is about -1822, so the reference rounds to 0 as a double.
    // The tolerance is then 0 too, and the value must be exactly 0.
    EXPECT_NEAR(r.value, reference, 2e-15 * std::max(1.0L, fabsl(log_reference)) * reference)
        << row.name;
  }
}

// By the symmetry X -> -X the upper and lower orthants at zero have equal probability, so one
// closed form serves both settings of upper_orthant. The correlation of a pair is the product of
// its loadings.
TEST(FactorProbability, OrthantsOfTwoAndThreeVariablesMatchClosedForms) {
  struct Row {
    const char* name;
    std::vector<double> loadings;
    bool upper_orthant;
  } rows[] = {
      {"two, moderate", {0.6, 0.7}, false},
      {"two, opposite signs", {0.8, -0.9}, true},
      {"two, near one", {0.999, 0.9995}, false},
      {"three, mixed", {0.3, 0.8, -0.5}, false},
      {"three, exchangeable 0.5", {0.70710678118654752, 0.70710678118654752, 0.70710678118654752}, true},
      {"three, strong", {0.99, 0.98, 0.97}, false},
  };
  for (const Row& row : rows) {
    const std::size_t n = row.loadings.size();
    // zero is the finite side of every interval and open the infinite side; the call below swaps
    // the two to choose the orthant.
    const std::vector<double> zero(n, 0.0), open(n, row.upper_orthant ? kInf : -kInf);
    const auto& l = row.loadings;
    double reference;
    if (n == 2) {
      // For loadings 0.6 and 0.7 the correlation is 0.42 and P = 0.25 + 0.4334 / (2 pi) = 0.319.
      reference = 0.25 + std::asin(l[0] * l[1]) / (2 * kPi);
    } else {
      // With all three correlations 0.5 each arcsine is pi / 6, so P = 1/8 + (pi / 2) / (4 pi) =
      // 1/4.
      reference = 0.125 + (std::asin(l[0] * l[1]) + std::asin(l[0] * l[2]) +
                           std::asin(l[1] * l[2])) / (4 * kPi);
    }
    const auto r = row.upper_orthant
                       ? factor_rectangle_probability(zero.data(), open.data(), l.data(), n)
                       : factor_rectangle_probability(open.data(), zero.data(), l.data(), n);
    ASSERT_EQ(r.status.code, kOk) << row.name;
    EXPECT_NEAR(r.value, reference, 2e-15) << row.name;
    EXPECT_LE(r.error, 1e-13) << row.name;
  }
}

TEST(FactorProbability, RectanglesMatchSimpsonRuleOfTheFactorIntegral) {
  struct Row {
    std::string name;
    Rectangle rectangle;
    double relative_tolerance;
  } rows[] = {
      {"exchangeable n=3 rho=0.3 two-sided", exchangeable(3, 0.3, -1.0, 1.5), 1e-12},
      {"exchangeable n=5 rho=0.9 lower orthant", exchangeable(5, 0.9, -kInf, 0.0), 1e-12},
      {"exchangeable n=8 rho=0.99 two-sided", exchangeable(8, 0.99, -0.5, 1.0), 1e-12},
      {"exchangeable n=10 rho=0.5 probit", probit_like(10, 0.5), 1e-12},
      {"exchangeable n=20 rho=0.2 probit", probit_like(20, 0.2), 1e-12},
      {"exchangeable n=20 rho=0.95 probit", probit_like(20, 0.95), 1e-12},
      {"exchangeable n=15 rho=0.01 two-sided", exchangeable(15, 0.01, -2.0, 2.0), 1e-12},
      {"one-factor n=6 varied loadings", varied_loadings(6), 1e-12},
      {"one-factor n=20 varied loadings", varied_loadings(20), 1e-11},
      {"exchangeable n=50 rho=0.7 probit", probit_like(50, 0.7), 1e-11},
      // Small probabilities, relative.
      {"tail 1e-8: n=10 rho=0.3 above 2.5", exchangeable(10, 0.3, 2.5, kInf), 1e-11},
      {"tail 1e-12: n=20 rho=0.5 above 4", exchangeable(20, 0.5, 4.0, kInf), 1e-11},
      {"tail 1e-17: n=10 rho=0.3 above 4.5", exchangeable(10, 0.3, 4.5, kInf), 1e-11},
      {"tail 1e-22: n=5 rho=0.9 below -9", exchangeable(5, 0.9, -kInf, -9.0), 1e-11},
      {"tail 1e-44: n=20 rho=0.1 above 4.5", exchangeable(20, 0.1, 4.5, kInf), 1e-11},
      {"tail 1e-94: n=20 rho=0.1 above 7.2", exchangeable(20, 0.1, 7.2, kInf), 1e-11},
      {"narrow boxes n=12 rho=0.6", exchangeable(12, 0.6, 0.9, 1.1), 1e-11},
  };
  for (const Row& row : rows) {
    const Rectangle& rect = row.rectangle;
    const long double reference = simpson_factor_integral(rect);
    const auto r = factor_rectangle_probability(rect.lower.data(), rect.upper.data(),
                                                rect.loadings.data(), rect.lower.size());
    ASSERT_EQ(r.status.code, kOk) << row.name;
    const double relative = double(fabsl((r.value - reference) / reference));
    // For small errors the difference of logs equals the relative error of P, and it stays
    // meaningful where P itself would underflow a double.
    const double log_gap = double(fabsl(r.log_value - logl(reference)));
    EXPECT_LE(log_gap, row.relative_tolerance) << row.name << " reference " << double(reference);
    if (reference > 1e-300L) {
      EXPECT_LE(relative, row.relative_tolerance) << row.name;
    }
    EXPECT_LE(r.relative_error, 1e-11) << row.name;
    // The reported error must cover the error actually seen. The cap just above keeps a method
    // from meeting this with a uselessly large estimate.
    EXPECT_LE(log_gap, r.relative_error) << row.name << ": the estimate misses the error";
  }
}

// A refusal has three parts: the fault code, NaN in value so that no plausible number is returned,
// and a message.
TEST(FactorProbability, BadInputIsRefused) {
  const double lower[] = {-1.0, 0.0}, upper[] = {1.0, 2.0}, loadings[] = {0.5, 0.5};
  const double nan_bound[] = {NAN, 0.0}, reversed[] = {1.0, -1.0};
  const double unit_loading[] = {1.0, 0.5}, nan_loading[] = {NAN, 0.5};
  struct Row {
    const char* name;
    const double *lower, *upper, *loadings;
    std::size_t n;
    int code;
  } rows[] = {
      {"no variables", lower, upper, loadings, 0, kInvalidArgument},
      {"null bounds", nullptr, upper, loadings, 2, kInvalidArgument},
      {"null loadings", lower, upper, nullptr, 2, kInvalidArgument},
      {"NaN bound", nan_bound, upper, loadings, 2, kNonFiniteValue},
      {"lower above upper", lower, reversed, loadings, 2, kInvalidArgument},
      {"loading of modulus 1", lower, upper, unit_loading, 2, kInvalidArgument},
      {"NaN loading", lower, upper, nan_loading, 2, kNonFiniteValue},
  };
  for (const Row& row : rows) {
    const auto r = factor_rectangle_probability(row.lower, row.upper, row.loadings, row.n);
    EXPECT_EQ(r.status.code, row.code) << row.name;
    EXPECT_TRUE(std::isnan(r.value)) << row.name;
    EXPECT_FALSE(r.status.message.empty()) << row.name;
  }
  const double four[] = {0.0, 0.0, 0.0, 0.0};
  // The smallest eigenvalue of an exchangeable matrix with negative rho is 1 + (n - 1) rho. For n
  // = 4 it is 0.4 at rho = -0.2, a valid matrix without real loadings, and -0.2 at rho = -0.4, no
  // correlation matrix at all; hence the two different codes.
  struct RhoRow {
    double rho;
    std::size_t n;
    int code;
  } rho_rows[] = {
      {-0.2, 4, kInvalidArgument},          // no real loadings, positive definite
      {-0.4, 4, kNotPositiveSemidefinite},  // below -1 / 3
      {1.0, 2, kInvalidArgument},
      {NAN, 2, kNonFiniteValue},
  };
  for (const RhoRow& row : rho_rows) {
    const auto r = exchangeable_rectangle_probability(four, four, row.rho, row.n);
    EXPECT_EQ(r.status.code, row.code) << "rho " << row.rho;
  }
  // Equal bounds are valid input, unlike reversed ones: the interval has no mass, so the result is
  // code 0 with P = 0 and log P = -inf.
  const double point[] = {0.5, 0.0};
  const auto empty = factor_rectangle_probability(point, point, loadings, 2);
  EXPECT_EQ(empty.status.code, kOk);
  EXPECT_EQ(empty.value, 0.0);
  EXPECT_TRUE(std::isinf(empty.log_value) && empty.log_value < 0);
  // So far out that no log is representable: P = 0 in double precision, not NaN.
  const double far[] = {1e200, 0.0}, open[] = {INFINITY, INFINITY};
  // The square of 1e200 overflows a double, so the log of the tail is -inf; an implementation that
  // subtracts or scales such logs can easily end in NaN.
  const auto beyond = factor_rectangle_probability(far, open, loadings, 2);
  EXPECT_EQ(beyond.status.code, kOk);
  EXPECT_EQ(beyond.value, 0.0);
  EXPECT_TRUE(std::isinf(beyond.log_value) && beyond.log_value < 0);
}

// Off the diagonal the entries are l_i l_j; the diagonal is set to 1, not l_i^2, because each
// variable's own noise fills up its variance.
std::vector<double> from_loadings(const std::vector<double>& l) {
  const std::size_t n = l.size();
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] = i == j ? 1.0 : l[i] * l[j];
  return m;
}

std::vector<double> uniform(std::size_t n, double rho) {
  std::vector<double> m(n * n, rho);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

// Entries are rho^|i - j|; the indices become double before the subtraction, since unsigned ones
// would wrap. With four variables and rho = 0.6 no single factor fits: it would need r01 r23 = r02
// r13, but these are 0.36 and 0.1296.
std::vector<double> ar1(std::size_t n, double rho) {
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] = std::pow(rho, std::fabs(double(i) - double(j)));
  return m;
}

// Changes entry (0, 2) and its mirror so that the matrix stays symmetric; n must be at least 3. It
// works on a copy.
std::vector<double> perturbed(std::vector<double> m, std::size_t n, double by) {
  m[0 * n + 2] += by;
  m[2 * n + 0] += by;
  return m;
}

TEST(FactorDetection, RecognisesOneFactorMatricesOnly) {
  const double s3 = std::sqrt(0.3);
  struct Row {
    const char* name;
    std::vector<double> matrix;
    double tolerance;
    FactorStructure structure;
    bool exchangeable;
    // Flipping the sign of all loadings gives the same matrix, so these rows also fix the sign:
    // the first nonzero loading is positive. For the single correlated pair only the product 0.48
    // is determined, so the list is empty and only products are checked.
    std::vector<double> loadings;  // expected when one-factor and unique
  } rows[] = {
      {"exchangeable 0.3", uniform(4, 0.3), 1e-12, FactorStructure::kOneFactor, true, {s3, s3, s3, s3}},
      {"identity", uniform(3, 0.0), 1e-12, FactorStructure::kOneFactor, true, {0, 0, 0}},
      {"varied loadings", from_loadings({0.9, -0.5, 0.3, 0.7, 0.2}), 1e-12,
       FactorStructure::kOneFactor, false, {0.9, -0.5, 0.3, 0.7, 0.2}},
      {"two variables, negative", uniform(2, -0.4), 1e-12, FactorStructure::kOneFactor, true,
       {std::sqrt(0.4), -std::sqrt(0.4)}},
      {"one correlated pair", from_loadings({0.6, 0.8, 0.0}), 1e-12, FactorStructure::kOneFactor,
       false, {}},
      {"negative exchangeable", uniform(4, -0.2), 1e-12, FactorStructure::kNegativeExchangeable,
       true, {}},
      {"AR(1)", ar1(4, 0.6), 1e-12, FactorStructure::kNone, false, {}},
      {"perturbed beyond tolerance", perturbed(from_loadings({0.9, 0.5, 0.3, 0.7}), 4, 1e-6), 1e-9,
       FactorStructure::kNone, false, {}},
      {"perturbed within tolerance", perturbed(from_loadings({0.9, 0.5, 0.3, 0.7}), 4, 1e-6), 1e-5,
       FactorStructure::kOneFactor, false, {0.9, 0.5, 0.3, 0.7}},
  };
  for (const Row& row : rows) {
    const std::size_t n = static_cast<std::size_t>(std::lround(std::sqrt(double(row.matrix.size()))));
    // -7 cannot be a loading, so any entry the detector writes shows up in the check for the other
    // structures.
    std::vector<double> loadings(n, -7.0);
    const auto d = detect_one_factor(row.matrix.data(), n, row.tolerance, loadings.data());
    ASSERT_EQ(d.status.code, kOk) << row.name;
    EXPECT_EQ(d.structure, row.structure) << row.name;
    EXPECT_EQ(d.exchangeable, row.exchangeable) << row.name;
    if (row.structure == FactorStructure::kOneFactor) {
      for (std::size_t i = 0; i < row.loadings.size(); ++i)
        EXPECT_NEAR(loadings[i], row.loadings[i], 1e-5) << row.name << " loading " << i;
      // Products of loadings must reproduce the matrix whichever valid loadings were chosen, so
      // this check also covers the row without expected values.
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
          EXPECT_NEAR(loadings[i] * loadings[j], row.matrix[i * n + j], 2 * row.tolerance)
              << row.name << " entry " << i << "," << j;
    } else {
      for (double l : loadings) EXPECT_EQ(l, -7.0) << row.name << ": loadings overwritten";
    }
  }
}

TEST(FactorDetection, BadMatricesAreRefused) {
  // In these row-major 3 x 3 matrices index 4 is entry (1, 1), 5 is (1, 2) and 1 is (0, 1). The
  // mirror entries keep 0.2, so the matrix with the NaN is lopsided as well, and the expected code
  // shows that the NaN is what must be reported.
  std::vector<double> diagonal = uniform(3, 0.2), missing = uniform(3, 0.2), lopsided = uniform(3, 0.2);
  diagonal[4] = 0.9;
  missing[5] = NAN;
  lopsided[1] = 0.5;
  struct Row {
    const char* name;
    const std::vector<double>* matrix;
    double tolerance;
    int code;
  } rows[] = {
      {"diagonal entry not 1", &diagonal, 1e-12, kInvalidArgument},
      {"NaN entry", &missing, 1e-12, kNonFiniteValue},
      {"not symmetric", &lopsided, 1e-12, kInvalidArgument},
      {"negative tolerance", &diagonal, -1.0, kInvalidArgument},
  };
  for (const Row& row : rows) {
    std::vector<double> loadings(3, -7.0);
    const auto d = detect_one_factor(row.matrix->data(), 3, row.tolerance, loadings.data());
    EXPECT_EQ(d.status.code, row.code) << row.name;
    EXPECT_EQ(d.structure, FactorStructure::kNone) << row.name;
  }
}

}  // namespace
