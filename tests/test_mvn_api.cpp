// The rectangle-probability entries of velmor_engine.h (velmor_mvn_*) through the shared
// library, as a host calls them: known values (normal intervals and their products,
// bivariate and trivariate orthant arcsine formulas, the equicorrelated r = 1/2 orthant
// 1 / (n + 1), block matrices whose orthants are products of blocks, far tails by the
// asymptotic series of log Q) with the method each takes; covariance input against the
// correlation problem it scales to, variables of variance 0 as constants; a table of
// faults with their codes and the argument the message names; messages cut to small
// buffers; batches and pairs against single calls bit for bit, for 1, 2 and 7 threads
// and repeated calls.
#include "velmor_engine.h"

#include "correlation_matrices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using velmor::testing::bivariate_orthant;
using velmor::testing::equicorrelated;
using velmor::testing::identity;
using velmor::testing::markov_matrix;
using velmor::testing::Matrix;
using velmor::testing::set_pair;
using velmor::testing::trivariate_orthant;

// Stands for an open side of a rectangle when used as a bound, and for a matrix entry that is not
// finite in the fault table.
constexpr double kInf = INFINITY;
// Buffer size for messages throughout these tests, with room for the terminator.
constexpr std::size_t kMessageSize = 256;

Matrix bivariate(double r) { return equicorrelated(2, r); }

// The arguments are the correlations of the pairs (0,1), (0,2) and (1,2), in that order.
// trivariate_orthant is called with the same order in the reference values.
Matrix trivariate(double r01, double r02, double r12) {
  Matrix m = identity(3);
  set_pair(m, 0, 1, r01);
  set_pair(m, 0, 2, r02);
  set_pair(m, 1, 2, r12);
  return m;
}

// Blocks {0, 2, 4} (correlations 0.3, 0.2, 0.4) and {1, 3} (-0.5), interleaved so that
// the matrix is neither one-factor nor Markov in its order.
Matrix interleaved_blocks() {
  // The two blocks are independent of each other, so the orthant probability is the trivariate
  // orthant of (0.3, 0.2, 0.4) times the bivariate orthant of -0.5. That gives an exact reference
  // for a matrix that only the lattice method takes.
  Matrix m = identity(5);
  set_pair(m, 0, 2, 0.3);
  set_pair(m, 0, 4, 0.2);
  set_pair(m, 2, 4, 0.4);
  set_pair(m, 1, 3, -0.5);
  return m;
}


// Phi(b) - Phi(a) in extended precision, each tail from its own side.
long double normal_mass(long double a, long double b) {
  const long double r = 0.70710678118654752440084436210484903L;  // 1 / sqrt(2)
  // The upper tail is Q(x) = erfc(x / sqrt(2)) / 2. To the right of 0 both values of Phi are near
  // 1 and their difference would lose digits, so the small tails are subtracted: for 1 to 3 that
  // is 0.158655 - 0.001350 = 0.157305.
  if (a >= 0) return 0.5L * (erfcl(a * r) - erfcl(b * r));
  // The mirror image for intervals left of 0, using Phi(x) = Q(-x).
  if (b <= 0) return 0.5L * (erfcl(-b * r) - erfcl(-a * r));
  // With 0 inside the interval the two erf values have opposite signs and add up, so nothing
  // cancels: -1 to 2 gives 0.341345 + 0.477250 = 0.818595. Infinite bounds work in all three
  // branches, as erf and erfc have finite limits.
  return 0.5L * (erfl(b * r) - erfl(a * r));
}

// For independent variables the rectangle probability is the product of the interval
// probabilities. The product is kept in extended precision and rounded to double once at the end.
// upper must be at least as long as lower.
double product_of_normal_masses(const std::vector<double>& lower, const std::vector<double>& upper) {
  long double product = 1.0L;
  for (std::size_t i = 0; i < lower.size(); ++i) product *= normal_mass(lower[i], upper[i]);
  return static_cast<double>(product);
}

// log Q(x) for large x by the asymptotic series Q(x) = phi(x) / x (1 - 1/x^2 + 3/x^4 - ...),
// six terms (relative error below 1e-15 for x >= 30).
double log_upper_tail(double x) {
  const long double x2 = static_cast<long double>(x) * x;
  long double term = 1.0L, series = 1.0L;
  for (int k = 1; k < 6; ++k) {
    // Each term follows from the one before: the factors -1/x^2, -3/x^2, -5/x^2 turn 1 into
    // -1/x^2, 3/x^4 and -15/x^6.
    term *= -(2.0L * k - 1.0L) / x2;
    series += term;
  }
  const long double log_root_two_pi = 0.91893853320467274178032973640561764L;
  // The sum is formed in logarithms because Q itself is too small for a double: log Q(40) is about
  // -804.6, while the smallest positive double has a logarithm near -744.4.
  return static_cast<double>(-x2 / 2.0L - logl(x) - log_root_two_pi + logl(series));
}

// Bounds that are the same for each of n variables.
std::vector<double> repeated(std::size_t n, double x) { return std::vector<double>(n, x); }

// One call's input. The matrix is stored row by row in entries. The last two fields have defaults,
// so a row that lists just name, matrix and bounds asks for automatic choice of method on a
// correlation matrix.
struct Problem {
  const char* name;
  Matrix matrix;
  std::vector<double> lower, upper;
  // Reaches the library only through the options: options_for copies it there, while run with
  // explicit options uses those as they are.
  int method = VELMOR_MVN_AUTO;  // asked for
  int matrix_kind = VELMOR_MVN_CORRELATION;
};

// Builds the problem P(every variable > 0), whose value is known in closed form for the matrices
// used here.
Problem orthant(const char* name, Matrix m, int method = VELMOR_MVN_AUTO) {
  // Taken before m is moved from, so the length of the bounds does not depend on a moved-from
  // matrix.
  const std::size_t n = m.n;
  return Problem{name, std::move(m), repeated(n, 0.0), repeated(n, kInf), method, VELMOR_MVN_CORRELATION};
}

// The defaults are filled in first and the method is set afterwards; the other way round the
// method would be overwritten.
velmor_mvn_options options_for(const Problem& problem) {
  velmor_mvn_options options;
  velmor_mvn_default_options(&options);
  options.method = problem.method;
  return options;
}

// Makes one single call and returns its code. The problem's own method field is not looked at
// here, so the caller must have put the method into options.
int run(const Problem& p, velmor_mvn_result* result, const velmor_mvn_options& options,
        std::string* message = nullptr) {
  char text[kMessageSize];
  const int code = velmor_mvn_probability(p.matrix.n, p.lower.data(), p.upper.data(), p.matrix.entries.data(),
                                          p.matrix_kind, &options, result, text, sizeof text);
  // The buffer is read as a C string, so this relies on the library terminating it on success too.
  // KnownValuesAndMethods checks that the message is then empty.
  if (message != nullptr) *message = text;
  return code;
}

// Shorthand for tests that need neither changed options nor the message.
int run(const Problem& p, velmor_mvn_result* result) { return run(p, result, options_for(p)); }

// Unlike ==, this accepts two NaNs with the same bits, which the results of failed rectangles
// need, and it tells 0 from -0.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Compares field by field, so padding bytes in the struct, if there are any, play no part, and a
// failure names the field that differs. what says which case was compared.
void expect_same_result(const velmor_mvn_result& a, const velmor_mvn_result& b, const std::string& what) {
  EXPECT_TRUE(same_bits(a.value, b.value)) << what << ": value " << a.value << " vs " << b.value;
  EXPECT_TRUE(same_bits(a.log_value, b.log_value)) << what << ": log_value";
  EXPECT_TRUE(same_bits(a.error, b.error)) << what << ": error";
  EXPECT_EQ(a.points, b.points) << what;
  EXPECT_EQ(a.method, b.method) << what;
  EXPECT_EQ(a.code, b.code) << what;
}

// Numbers outside the known methods must give a null pointer and not some text, so the table tries
// one above and one below the range.
TEST(MvnApi, MethodNames) {
  const struct {
    int method;
    const char* name;
  } rows[] = {{VELMOR_MVN_AUTO, "auto"},       {VELMOR_MVN_NORMAL, "normal"},
              {VELMOR_MVN_BIVARIATE, "bivariate"}, {VELMOR_MVN_TRIVARIATE, "trivariate"},
              {VELMOR_MVN_FACTOR, "factor"},   {VELMOR_MVN_MARKOV, "markov"},
              {VELMOR_MVN_LATTICE, "lattice"}, {7, nullptr},
              {-1, nullptr}};
  for (const auto& row : rows) {
    const char* name = velmor_mvn_method_name(row.method);
    if (row.name == nullptr) {
      EXPECT_EQ(name, nullptr) << "method " << row.method;
    } else {
      // Asserted, so that a missing name ends the test here and is not handed on as a string.
      ASSERT_NE(name, nullptr) << "method " << row.method;
      EXPECT_STREQ(name, row.name) << "method " << row.method;
    }
  }
}

TEST(MvnApi, DefaultOptions) {
  velmor_mvn_options options;
  // Filling the struct with ones first makes a field that is left unset visible: a double would
  // read as NaN and a signed integer as -1, which matches none of the expected defaults.
  std::memset(&options, 0xff, sizeof options);
  velmor_mvn_default_options(&options);
  EXPECT_EQ(options.abseps, 1e-6);
  EXPECT_EQ(options.releps, 0.0);
  EXPECT_EQ(options.seed, 20261222u);
  EXPECT_EQ(options.max_points, std::uint64_t{1} << 25);
  EXPECT_EQ(options.method, VELMOR_MVN_AUTO);
  EXPECT_EQ(options.threads, 0);
  // A null pointer must be tolerated. There is no result to check; the test passes by returning
  // from the call.
  velmor_mvn_default_options(nullptr);
}

// Known values, each with the method it takes. reference_log is checked (relative
// tolerance) where the value underflows; NaN otherwise.
struct KnownRow {
  Problem problem;
  int expected_method;
  double reference;
  double tolerance;
  double reference_log;
};

std::vector<KnownRow> known_rows() {
  // Marks rows whose logarithm is checked against log(reference) and needs no reference of its
  // own.
  const double nan = NAN;
  // The six intervals mix two-sided ones with one open to the left and one open to the right, so
  // the product reference covers both kinds of bound.
  const std::vector<double> independent_lower = {-1.0, -kInf, 0.5, -2.0, -0.3, 1.0};
  const std::vector<double> independent_upper = {1.5, 0.2, kInf, -1.0, 0.4, 3.0};
  std::vector<KnownRow> rows;
  rows.push_back({{"normal interval", identity(1), {-1.0}, {2.0}}, VELMOR_MVN_NORMAL,
                  static_cast<double>(normal_mass(-1.0L, 2.0L)), 1e-16, nan});
  // The probability underflows, so value must be exactly 0 with tolerance 0, and the information
  // left is in log_value, which must still be about -804.6.
  rows.push_back({{"normal far tail", identity(1), {40.0}, {kInf}}, VELMOR_MVN_NORMAL, 0.0, 0.0,
                  log_upper_tail(40.0)});
  rows.push_back({orthant("bivariate r = 0.3", bivariate(0.3)), VELMOR_MVN_BIVARIATE,
                  bivariate_orthant(0.3), 1e-15, nan});
  rows.push_back({orthant("bivariate r = -0.95", bivariate(-0.95)), VELMOR_MVN_BIVARIATE,
                  bivariate_orthant(-0.95), 1e-15, nan});
  // With correlation 1 both variables are the same, so the orthant is P(X > 0) = 0.5. This is the
  // singular edge of the bivariate method.
  rows.push_back({orthant("bivariate r = 1", bivariate(1.0)), VELMOR_MVN_BIVARIATE, 0.5, 1e-15, nan});
  // At correlation 0 the two tails multiply, so their logarithms add: about -454.3 for 30 and
  // -804.6 for 40.
  rows.push_back({{"bivariate r = 0 far tail", bivariate(0.0), {30.0, 40.0}, {kInf, kInf}},
                  VELMOR_MVN_BIVARIATE, 0.0, 0.0, log_upper_tail(30.0) + log_upper_tail(40.0)});
  rows.push_back({orthant("trivariate (0.3, -0.2, 0.6)", trivariate(0.3, -0.2, 0.6)), VELMOR_MVN_TRIVARIATE,
                  trivariate_orthant(0.3, -0.2, 0.6), 1e-14, nan});
  rows.push_back({orthant("trivariate (0.9, 0.8, 0.75)", trivariate(0.9, 0.8, 0.75)), VELMOR_MVN_TRIVARIATE,
                  trivariate_orthant(0.9, 0.8, 0.75), 1e-14, nan});
  // For correlation 1/2 the orthant is 1 / (n + 1), here 1/5. The rows with 10 and 40 variables
  // show that the accuracy holds as the dimension grows.
  rows.push_back({orthant("equicorrelated 1/2, n = 4", equicorrelated(4, 0.5)), VELMOR_MVN_FACTOR, 1.0 / 5.0,
                  1e-13, nan});
  rows.push_back({orthant("equicorrelated 1/2, n = 10", equicorrelated(10, 0.5)), VELMOR_MVN_FACTOR,
                  1.0 / 11.0, 1e-13, nan});
  rows.push_back({orthant("equicorrelated 1/2, n = 40", equicorrelated(40, 0.5)), VELMOR_MVN_FACTOR,
                  1.0 / 41.0, 1e-13, nan});
  // An identity matrix of this size is expected to take the factor method under automatic choice,
  // although it would fit the Markov form too.
  rows.push_back({{"independent, n = 6", identity(6), independent_lower, independent_upper}, VELMOR_MVN_FACTOR,
                  product_of_normal_masses(independent_lower, independent_upper), 1e-14, nan});
  // The zeros at places 1 and 3 of the list cut the chain into three independent pairs, so the
  // reference is a product of three bivariate orthants.
  rows.push_back({orthant("Markov blocks (0.6 | -0.4 | 0.8)", markov_matrix({0.6, 0.0, -0.4, 0.0, 0.8})),
                  VELMOR_MVN_MARKOV, bivariate_orthant(0.6) * bivariate_orthant(-0.4) * bivariate_orthant(0.8),
                  1e-13, nan});
  // The tolerance is much wider than in the other rows because the lattice method stops at a
  // requested error, by default 1e-6, and does not go on to rounding level.
  rows.push_back({orthant("interleaved blocks", interleaved_blocks()), VELMOR_MVN_LATTICE,
                  trivariate_orthant(0.3, 0.2, 0.4) * bivariate_orthant(-0.5), 1e-5, nan});
  // Automatic choice would take the factor method for this matrix. Naming the lattice forces it on
  // a problem whose exact answer, 1/8, is known.
  rows.push_back({orthant("named lattice, equicorrelated 1/2, n = 7", equicorrelated(7, 0.5), VELMOR_MVN_LATTICE),
                  VELMOR_MVN_LATTICE, 1.0 / 8.0, 1e-5, nan});
  // Independent variables each lie above 0 with probability 1/2, so the reference is 2^-5 = 1/32.
  // The named method replaces the factor method that the automatic choice takes for an identity
  // matrix.
  rows.push_back({orthant("named Markov, equicorrelated 0, n = 5", identity(5), VELMOR_MVN_MARKOV),
                  VELMOR_MVN_MARKOV, 1.0 / 32.0, 1e-14, nan});
  return rows;
}

// Runs each row and checks code, message, method, value, error estimate and logarithm. The
// assertion on the code stops the test, since the other fields would mean nothing after a fault.
TEST(MvnApi, KnownValuesAndMethods) {
  for (const KnownRow& row : known_rows()) {
    const std::string name = row.problem.name;
    velmor_mvn_result result;
    std::string message;
    ASSERT_EQ(run(row.problem, &result, options_for(row.problem), &message), VELMOR_OK) << name << ": " << message;
    EXPECT_EQ(result.code, VELMOR_OK) << name;
    EXPECT_EQ(message, "") << name;
    EXPECT_EQ(result.method, row.expected_method) << name << ": ran " << velmor_mvn_method_name(result.method);
    EXPECT_NEAR(result.value, row.reference, row.tolerance) << name;
    EXPECT_GE(result.error, 0.0) << name;
    // Only the lattice method samples points, so the count must be positive exactly when that
    // method ran.
    EXPECT_EQ(result.points > 0, row.expected_method == VELMOR_MVN_LATTICE) << name;
    // Rows that underflow have reference 0, whose logarithm is no use, so they bring their own
    // reference.
    if (std::isnan(row.reference_log)) {
      // An error d in the value moves its logarithm by about d / value, so the tolerance is
      // divided by the reference: for 1/41 and 1e-13 it becomes about 4.1e-12. The added 1e-15
      // covers rounding in the logarithm itself.
      EXPECT_NEAR(result.log_value, std::log(row.reference), row.tolerance / row.reference + 1e-15) << name;
    } else {
      EXPECT_NEAR(result.log_value, row.reference_log, 1e-12 * std::fabs(row.reference_log)) << name;
    }
  }
}

// A covariance problem D R D with bounds D a, D b: the correlation problem (R, a, b).
// Scales that are powers of 2 scale exactly, so the bits agree; others agree to rounding
// (the lattice method to its tolerance: bounds that tie may be ordered otherwise).
TEST(MvnApi, CovarianceIsTheScaledCorrelationProblem) {
  // The rows come in two groups, first scales that are powers of 2 for each of the five methods,
  // then general scales with a tolerance above 0.
  const struct {
    Problem correlation;
    std::vector<double> deviation;
    double tolerance;  // 0: the same bits
  } rows[] = {
      {{"bivariate", bivariate(0.4), {-0.5, -kInf}, {1.0, 0.3}}, {2.0, 0.25}, 0.0},
      {{"trivariate", trivariate(0.3, -0.2, 0.6), {-1.0, 0.0, -kInf}, {0.5, kInf, 1.2}}, {4.0, 0.5, 1.0}, 0.0},
      {{"factor", equicorrelated(6, 0.3), repeated(6, -0.5), repeated(6, 1.0)}, {1, 2, 4, 8, 0.5, 0.125}, 0.0},
      {{"markov", markov_matrix({0.5, -0.3, 0.7, 0.2}), repeated(5, -1.0), repeated(5, 0.8)},
       {2, 2, 0.5, 1, 16}, 0.0},
      {{"lattice", interleaved_blocks(), repeated(5, -1.0), repeated(5, 0.8)}, {2, 0.5, 1, 4, 0.25}, 0.0},
      {{"bivariate, scales 3 and 0.7", bivariate(0.4), {-0.5, -kInf}, {1.0, 0.3}}, {3.0, 0.7}, 1e-15},
      {{"factor, scales 1.1 to 1.6", equicorrelated(6, 0.3), repeated(6, -0.5), repeated(6, 1.0)},
       {1.1, 1.2, 1.3, 1.4, 1.5, 1.6}, 1e-14},
      {{"lattice, scales 0.3 to 7", interleaved_blocks(), repeated(5, -1.0), repeated(5, 0.8)},
       {0.3, 7.0, 1.7, 2.9, 0.9}, 1e-5},
  };
  for (const auto& row : rows) {
    const std::string name = row.correlation.name;
    const std::size_t n = row.correlation.matrix.n;
    Problem covariance = row.correlation;
    covariance.matrix_kind = VELMOR_MVN_COVARIANCE;
    // Multiplies bound i by its deviation and entry (i, j) by both deviations. With r = 0.4 and
    // scales 2 and 0.25 the covariance is 0.4 * 0.5 = 0.2 and the variances are 4 and 0.0625. The
    // scales are positive, so infinite bounds keep their sign and zero bounds stay 0.
    for (std::size_t i = 0; i < n; ++i) {
      covariance.lower[i] *= row.deviation[i];
      covariance.upper[i] *= row.deviation[i];
      for (std::size_t j = 0; j < n; ++j) covariance.matrix.entries[i * n + j] *= row.deviation[i] * row.deviation[j];
    }
    velmor_mvn_result expected, actual;
    ASSERT_EQ(run(row.correlation, &expected), VELMOR_OK) << name;
    ASSERT_EQ(run(covariance, &actual), VELMOR_OK) << name;
    // Scaling must not change which structure is recognised, so the method is compared even where
    // the values may differ by rounding.
    EXPECT_EQ(actual.method, expected.method) << name;
    if (row.tolerance == 0.0) {
      expect_same_result(actual, expected, name);
    } else {
      EXPECT_NEAR(actual.value, expected.value, row.tolerance) << name;
    }
  }
}

// Variables of variance 0 are the constant 0: a factor 1 when lower < 0 < upper, else
// P = 0; the others are the problem without them.
TEST(MvnApi, ZeroVarianceVariablesAreConstants) {
  // Variables 1 and 3 constant; 0, 2, 4 the trivariate (0.3, -0.2, 0.6) scaled by 2, 1, 4.
  Matrix covariance = identity(5);
  // The covariances are 0.3 * 2 * 1 = 0.6, -0.2 * 2 * 4 = -1.6 and 0.6 * 1 * 4 = 2.4, and the
  // variances 4, 1 and 16. As the scales are powers of 2, dividing them out gives back the exact
  // correlations, which the bit comparison below relies on.
  covariance.entries = {4.0, 0, 0.6, 0, -1.6,  //
                        0,   0, 0,   0, 0,     //
                        0.6, 0, 1.0, 0, 2.4,   //
                        0,   0, 0,   0, 0,     //
                        -1.6, 0, 2.4, 0, 16.0};
  // The bounds of variables 0, 2 and 4 from the loop below, divided by 2, 1 and 4: -1 / 2 = -0.5,
  // -0.5 / 1 and 1 / 4 = 0.25 below, 2 / 2 = 1, 0.3 and infinity above.
  const Problem reduced{"reduced", trivariate(0.3, -0.2, 0.6), {-0.5, -0.5, 0.25}, {1.0, 0.3, kInf}};
  velmor_mvn_result expected;
  ASSERT_EQ(run(reduced, &expected), VELMOR_OK);
  // Each row sets the bounds of the two constants. A bound equal to 0 counts as outside, so both
  // sides are tried at 0, as well as an interval that misses 0 and one that consists of 0 alone.
  const struct {
    const char* name;
    double lower1, upper1, lower3, upper3;
    bool inside;
  } rows[] = {
      {"both constants inside", -1.0, 1.0, -kInf, kInf, true},
      {"constant at the upper bound 0", -1.0, 0.0, -kInf, kInf, false},
      {"constant at the lower bound 0", 0.0, 1.0, -kInf, kInf, false},
      {"constant below the interval", 0.5, 1.0, -kInf, kInf, false},
      {"interval of one point at 0", -1.0, 1.0, 0.0, 0.0, false},
  };
  for (const auto& row : rows) {
    Problem problem{row.name, covariance, {-1.0, row.lower1, -0.5, row.lower3, 1.0},
                    {2.0, row.upper1, 0.3, row.upper3, kInf}, VELMOR_MVN_AUTO, VELMOR_MVN_COVARIANCE};
    velmor_mvn_result result;
    ASSERT_EQ(run(problem, &result), VELMOR_OK) << row.name;
    // The method is chosen from the three remaining variables and is reported even when a constant
    // already makes the probability 0.
    EXPECT_EQ(result.method, VELMOR_MVN_TRIVARIATE) << row.name;
    if (row.inside) {
      expect_same_result(result, expected, row.name);
    } else {
      EXPECT_EQ(result.value, 0.0) << row.name;
      EXPECT_EQ(result.log_value, -kInf) << row.name;
      EXPECT_EQ(result.error, 0.0) << row.name;
    }
  }
  // Nothing left but constants: P = 1 or 0 without a method.
  Problem constants{"all constant", Matrix{2, {0.0, 0.0, 0.0, 0.0}}, {-1.0, -kInf}, {1.0, 2.0},
                    VELMOR_MVN_AUTO, VELMOR_MVN_COVARIANCE};
  velmor_mvn_result result;
  ASSERT_EQ(run(constants, &result), VELMOR_OK);
  EXPECT_EQ(result.value, 1.0);
  EXPECT_EQ(result.log_value, 0.0);
  // Moves the lower bound of the second constant onto 0, which puts it outside and turns the
  // answer from 1 to 0.
  constants.lower[1] = 0.0;
  ASSERT_EQ(run(constants, &result), VELMOR_OK);
  EXPECT_EQ(result.value, 0.0);
}

// Faults: the code, a word the message must contain, NaN values in the result.
TEST(MvnApi, FaultsNameTheArgument) {
  velmor_mvn_options defaults;
  velmor_mvn_default_options(&defaults);
  // Returns a copy of the defaults with one change made to it, so each row differs from a valid
  // call in a single option.
  auto with = [&](auto change) {
    velmor_mvn_options options = defaults;
    change(options);
    return options;
  };
  // The five matrices each break one rule. The entries are stored by rows of three, so index 1 is
  // [0][1], 4 is [1][1], 5 is [1][2] and 8 is [2][2], the places the messages have to name.
  Matrix infinite = equicorrelated(3, 0.2);
  infinite.entries[1] = kInf;
  Matrix diagonal = equicorrelated(3, 0.2);
  diagonal.entries[4] = 1.1;
  Matrix asymmetric = equicorrelated(3, 0.2);
  // Differs from its mirror entry [2][1] by 1e-9, so a difference this small must still be
  // refused.
  asymmetric.entries[5] = 0.2 + 1e-9;
  Matrix negative_variance = equicorrelated(3, 0.2);
  negative_variance.entries[8] = -2.0;
  // Variable 1 gets variance 0 but a covariance of 0.1 with variable 2. In a semi-definite matrix
  // the square of a covariance is at most the product of the two variances, here 0, so no
  // distribution has this matrix.
  Matrix constant_correlated = identity(3);
  constant_correlated.entries[4] = 0.0;
  set_pair(constant_correlated, 1, 2, 0.1);
  const std::vector<double> zeros3 = repeated(3, 0.0), ones3 = repeated(3, 1.0);
  // For equal correlations r the smallest eigenvalue is 1 + (n - 1) r when r is negative. The two
  // such rows give 1 - 2 * 0.9 = -0.8 and 1 - 3 * 0.5 = -0.5, so neither matrix is semi-definite,
  // although each single correlation lies between -1 and 1.
  const struct {
    Problem problem;
    velmor_mvn_options options;
    int code;
    // A piece of the message that names the argument at fault. The message may say more around it,
    // since it is searched for and not compared whole.
    const char* word;
  } rows[] = {
      {{"NaN lower", equicorrelated(3, 0.2), {0.0, NAN, 0.0}, ones3}, defaults, VELMOR_E_NOT_FINITE, "lower[1]"},
      {{"NaN upper", equicorrelated(3, 0.2), zeros3, {1.0, 1.0, NAN}}, defaults, VELMOR_E_NOT_FINITE, "upper[2]"},
      {{"lower above upper", equicorrelated(3, 0.2), {0.0, 2.0, 0.0}, ones3}, defaults, VELMOR_E_ARGUMENT,
       "lower[1] = 2 is above upper[1] = 1"},
      {{"infinite matrix entry", infinite, zeros3, ones3}, defaults, VELMOR_E_NOT_FINITE, "matrix[0][1]"},
      {{"diagonal 1.1", diagonal, zeros3, ones3}, defaults, VELMOR_E_ARGUMENT, "matrix[1][1]"},
      {{"asymmetric by 1e-9", asymmetric, zeros3, ones3}, defaults, VELMOR_E_ARGUMENT, "symmetric"},
      {orthant("correlation 1.01", bivariate(1.01)), defaults, VELMOR_E_NOT_PSD, "matrix[1][0]"},
      {orthant("trivariate not semi-definite", equicorrelated(3, -0.9)), defaults, VELMOR_E_NOT_PSD,
       "semi-definite"},
      {orthant("exchangeable -0.5, n = 4", equicorrelated(4, -0.5)), defaults, VELMOR_E_NOT_PSD, "semi-definite"},
      {{"negative variance", negative_variance, zeros3, ones3, VELMOR_MVN_AUTO, VELMOR_MVN_COVARIANCE}, defaults,
       VELMOR_E_ARGUMENT, "matrix[2][2]"},
      {{"constant with a covariance", constant_correlated, zeros3, ones3, VELMOR_MVN_AUTO, VELMOR_MVN_COVARIANCE},
       defaults, VELMOR_E_NOT_PSD, "variance 0"},
      {{"unknown matrix kind", equicorrelated(3, 0.2), zeros3, ones3, VELMOR_MVN_AUTO, 2}, defaults,
       VELMOR_E_ARGUMENT, "matrix_kind"},
      {orthant("method 7", equicorrelated(3, 0.2), 7), defaults, VELMOR_E_ARGUMENT, "method"},
      {orthant("method -1", equicorrelated(3, 0.2), -1), defaults, VELMOR_E_ARGUMENT, "method"},
      {orthant("negative abseps", equicorrelated(3, 0.2)), with([](auto& o) { o.abseps = -1e-6; }),
       VELMOR_E_ARGUMENT, "abseps"},
      {orthant("NaN releps", equicorrelated(3, 0.2)), with([](auto& o) { o.releps = NAN; }), VELMOR_E_ARGUMENT,
       "releps"},
      {orthant("max_points 0", equicorrelated(3, 0.2)), with([](auto& o) { o.max_points = 0; }),
       VELMOR_E_ARGUMENT, "max_points"},
      {orthant("threads -1", equicorrelated(3, 0.2)), with([](auto& o) { o.threads = -1; }), VELMOR_E_ARGUMENT,
       "threads"},
      {orthant("named factor on a general matrix", interleaved_blocks(), VELMOR_MVN_FACTOR), defaults,
       VELMOR_E_ARGUMENT, "factor"},
      {orthant("named Markov on a general matrix", interleaved_blocks(), VELMOR_MVN_MARKOV), defaults,
       VELMOR_E_ARGUMENT, "markov"},
      {orthant("named bivariate for n = 3", equicorrelated(3, 0.1), VELMOR_MVN_BIVARIATE), defaults,
       VELMOR_E_ARGUMENT, "two variables"},
      {orthant("lattice beyond its dimensions", identity(102), VELMOR_MVN_LATTICE), defaults, VELMOR_E_ARGUMENT,
       "101"},
  };
  for (const auto& row : rows) {
    const std::string name = row.problem.name;
    velmor_mvn_options options = row.options;
    // The method comes from the problem even in rows with changed options. Without this line the
    // rows that name a method would run with the automatic choice and not show their fault.
    options.method = row.problem.method;
    velmor_mvn_result result;
    std::string message;
    EXPECT_EQ(run(row.problem, &result, options, &message), row.code) << name << ": " << message;
    EXPECT_EQ(result.code, row.code) << name;
    EXPECT_NE(message.find(row.word), std::string::npos) << name << ": \"" << message << "\" lacks " << row.word;
    // After a fault the numbers are NaN, so a host that ignores the code cannot mistake them for a
    // probability.
    EXPECT_TRUE(std::isnan(result.value)) << name;
    EXPECT_TRUE(std::isnan(result.log_value)) << name;
    EXPECT_TRUE(std::isnan(result.error)) << name;
  }
}

// Faults of the pointers and sizes, which the table of problems cannot hold.
TEST(MvnApi, MissingArgumentsAreFaults) {
  // Serves as lower and upper bounds alike, which is valid because no lower bound is above its
  // upper one. The argument changed in the row is then the only fault.
  const double bounds[2] = {0.0, 1.0};
  const double matrix[4] = {1.0, 0.2, 0.2, 1.0};
  velmor_mvn_result result;
  char message[kMessageSize];
  const struct {
    const char* name;
    std::size_t n;
    const double *lower, *upper, *matrix;
    velmor_mvn_result* result;
    const char* word;
  } rows[] = {
      {"n = 0", 0, bounds, bounds, matrix, &result, "n = 0"},
      {"null lower", 2, nullptr, bounds, matrix, &result, "lower"},
      {"null upper", 2, bounds, nullptr, matrix, &result, "upper"},
      {"null matrix", 2, bounds, bounds, nullptr, &result, "matrix"},
      {"null result", 2, bounds, bounds, matrix, nullptr, "result"},
  };
  for (const auto& row : rows) {
    // Passing null for the options is allowed and stands for the defaults; the check on the
    // message shows that the row's own argument was reported and not the options.
    EXPECT_EQ(velmor_mvn_probability(row.n, row.lower, row.upper, row.matrix, VELMOR_MVN_CORRELATION, nullptr,
                                     row.result, message, sizeof message),
              VELMOR_E_ARGUMENT)
        << row.name;
    // This also holds for the row with a null result: the message is then the only account of the
    // fault besides the returned code.
    EXPECT_NE(std::string(message).find(row.word), std::string::npos) << row.name << ": " << message;
  }
}

// The point limit: the last estimate with code 51.
TEST(MvnApi, ToleranceNotMetKeepsTheLastEstimate) {
  Problem problem = orthant("interleaved blocks", interleaved_blocks());
  velmor_mvn_options options = options_for(problem);
  // An error of 1e-14 is far beyond what 5000 points can give here, so the run has to stop at the
  // limit.
  options.abseps = 1e-14;
  options.max_points = 5000;
  velmor_mvn_result result;
  std::string message;
  EXPECT_EQ(run(problem, &result, options, &message), VELMOR_E_TOLERANCE) << message;
  EXPECT_EQ(result.code, VELMOR_E_TOLERANCE);
  EXPECT_NE(message.find("tolerance"), std::string::npos) << message;
  EXPECT_EQ(result.method, VELMOR_MVN_LATTICE);
  EXPECT_GT(result.points, 0u);
  // The limit is a hard bound on the points used, and the error estimate must admit that the
  // tolerance was missed.
  EXPECT_LE(result.points, options.max_points);
  EXPECT_GT(result.error, options.abseps);
  // The estimate is still worth having: within 1e-3 of the exact product of the two block
  // orthants.
  EXPECT_NEAR(result.value, trivariate_orthant(0.3, 0.2, 0.4) * bivariate_orthant(-0.5), 1e-3);
}

// A message longer than the buffer is cut to its first size - 1 bytes and terminated;
// nothing past the buffer is written; no buffer at all is fine.
TEST(MvnApi, MessagesAreCutToTheBuffer) {
  const Problem problem{"lower above upper", equicorrelated(3, 0.2), {0.0, 2.0, 0.0}, repeated(3, 1.0)};
  velmor_mvn_options options = options_for(problem);
  velmor_mvn_result result;
  std::string full;
  // The uncut message is the reference for the cut ones. It must be longer than 8 characters, or
  // the small sizes below would cut nothing.
  ASSERT_EQ(run(problem, &result, options, &full), VELMOR_E_ARGUMENT);
  ASSERT_GT(full.size(), 8u);
  // Size 1 has room for the terminator alone, full.size() loses exactly the last character, and
  // full.size() + 1 is the smallest buffer that holds the whole message. It still fits in buffer,
  // since full was itself read from one of that size.
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{8}, full.size(), full.size() + 1}) {
    char buffer[kMessageSize];
    // A known filler makes a write beyond the stated size visible in the loop below.
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(velmor_mvn_probability(3, problem.lower.data(), problem.upper.data(), problem.matrix.entries.data(),
                                     VELMOR_MVN_CORRELATION, &options, &result, buffer, size),
              VELMOR_E_ARGUMENT);
    const std::size_t kept = std::min(size - 1, full.size());
    EXPECT_EQ(std::string(buffer), full.substr(0, kept)) << "size " << size;
    for (std::size_t i = size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "size " << size << ", byte " << i;
  }
  EXPECT_EQ(velmor_mvn_probability(3, problem.lower.data(), problem.upper.data(), problem.matrix.entries.data(),
                                   VELMOR_MVN_CORRELATION, &options, &result, nullptr, 0),
            VELMOR_E_ARGUMENT);
  // A real pointer with size 0 leaves no room even for the terminator, so the byte must stay as it
  // was.
  char untouched = '#';
  EXPECT_EQ(velmor_mvn_probability(3, problem.lower.data(), problem.upper.data(), problem.matrix.entries.data(),
                                   VELMOR_MVN_CORRELATION, &options, &result, &untouched, 0),
            VELMOR_E_ARGUMENT);
  EXPECT_EQ(untouched, '#');
}

// Fixed linear congruential generator, uniform on [0, 1).
struct Lcg {
  // Wraps modulo 2^64 by unsigned arithmetic, so a given seed yields the same sequence on each
  // platform.
  std::uint64_t state;
  double next() {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Uses the upper 53 bits, as the low bits of such a generator repeat after short periods, and
    // divides by 2^53. A double holds 53 bits exactly, so there is no rounding and 1 is not
    // reached.
    return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
  }
};

// count rectangles of n variables, row-major: one-sided, two-sided and infinite bounds.
void random_rectangles(std::size_t count, std::size_t n, std::uint64_t seed, std::vector<double>* lower,
                       std::vector<double>* upper) {
  Lcg lcg{seed};
  lower->resize(count * n);
  upper->resize(count * n);
  for (std::size_t k = 0; k < count * n; ++k) {
    // The finite lower bound lies in [-2.5, 1.5), and a finite upper one between 0.2 and 2.2 above
    // it, so lower < upper holds for every rectangle.
    const double a = 4.0 * lcg.next() - 2.5;
    // Below 0.3 the lower bound is dropped and above 0.8 the upper one, so about half the
    // intervals are two-sided and none is open on both sides. The third draw is made only when the
    // upper bound is finite; the sequence still depends on the seed alone.
    const double kind = lcg.next();
    (*lower)[k] = kind < 0.3 ? -kInf : a;
    (*upper)[k] = kind > 0.8 ? kInf : a + 0.2 + 2.0 * lcg.next();
  }
}

// Matrices of a batch, one per method and matrix kind.
std::vector<Problem> batch_matrices() {
  Matrix covariance = markov_matrix({0.5, -0.3, 0.7, 0.2});
  // The 0 turns row and column 1 into zeros, so this covariance also holds a constant next to four
  // scaled variables. The others get variances 4, 0.25, 2.25 and 9.
  const double deviation[5] = {2.0, 0.0, 0.5, 1.5, 3.0};
  for (std::size_t i = 0; i < 5; ++i)
    for (std::size_t j = 0; j < 5; ++j) covariance.entries[i * 5 + j] *= deviation[i] * deviation[j];
  // The bounds stay empty here, since the batch test takes its rectangles from random_rectangles.
  return {
      {"normal", identity(1), {}, {}},
      {"bivariate", bivariate(-0.6), {}, {}},
      {"trivariate", trivariate(0.3, -0.2, 0.6), {}, {}},
      {"factor", equicorrelated(7, 0.4), {}, {}},
      {"markov", markov_matrix({0.5, -0.3, 0.7, 0.2, 0.9}), {}, {}},
      {"lattice", interleaved_blocks(), {}, {}},
      {"covariance with a constant", covariance, {}, {}, VELMOR_MVN_AUTO, VELMOR_MVN_COVARIANCE},
  };
}

// A batch gives each rectangle the bits of its single call, for any thread count and on
// every call; a bad rectangle is its own fault and the call reports the first one.
TEST(MvnApi, BatchEqualsSingleCallsForAnyThreadCount) {
  constexpr std::size_t kCount = 40;
  constexpr std::size_t kBadRectangle = 3;  // lower > upper in its variable 0
  for (const Problem& matrix : batch_matrices()) {
    const std::string name = matrix.name;
    const std::size_t n = matrix.matrix.n;
    std::vector<double> lower, upper;
    // The seed depends on n, so matrices of the same size meet the same rectangles.
    random_rectangles(kCount, n, 7 + n, &lower, &upper);
    // Rectangle 3 starts at index 3 * n, which is its variable 0. The random bounds are in order,
    // so this is the one fault in the batch.
    lower[kBadRectangle * n] = 1.0;
    upper[kBadRectangle * n] = 0.5;
    velmor_mvn_options options = options_for(matrix);
    // Looser than the default of 1e-6. Single and batch calls share these options except for the
    // thread count, so their results must agree whatever error is asked for.
    options.abseps = 1e-4;
    std::vector<velmor_mvn_result> single(kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
      // Cuts rectangle i out of the row-major arrays and runs it alone; the result is the
      // reference for entry i of the batch.
      Problem one = matrix;
      one.lower.assign(lower.begin() + i * n, lower.begin() + (i + 1) * n);
      one.upper.assign(upper.begin() + i * n, upper.begin() + (i + 1) * n);
      const int code = run(one, &single[i], options);
      EXPECT_EQ(code, i == kBadRectangle ? VELMOR_E_ARGUMENT : VELMOR_OK) << name << ", rectangle " << i;
    }
    // The second 7 repeats the same call, so a result that depended on how the threads happened to
    // be scheduled, or on state left by an earlier call, could show.
    for (int threads : {1, 2, 7, 7}) {
      options.threads = threads;
      std::vector<velmor_mvn_result> batch(kCount);
      char message[kMessageSize];
      const int code = velmor_mvn_probability_batch(kCount, n, lower.data(), upper.data(), matrix.matrix.entries.data(),
                                                    matrix.matrix_kind, &options, batch.data(), message, sizeof message);
      const std::string what = name + ", " + std::to_string(threads) + " threads";
      EXPECT_EQ(code, VELMOR_E_ARGUMENT) << what;
      // Searching with rfind from position 0 tests whether the message starts with this text. The
      // batch puts the number of the rectangle before the message of the single call.
      EXPECT_EQ(std::string(message).rfind("rectangle 3: lower[0] = 1 is above upper[0] = 0.5", 0), 0u)
          << what << ": " << message;
      // Rectangle 3 is included: its NaN values and its code must match the single call, and its
      // fault must leave its neighbours untouched.
      for (std::size_t i = 0; i < kCount; ++i) expect_same_result(batch[i], single[i], what + ", rectangle " + std::to_string(i));
    }
  }
}

// Pairs of one dimension: each pair the bits of its single call, a bad matrix that
// pair's fault, for any thread count.
TEST(MvnApi, PairsEqualSingleCallsForAnyThreadCount) {
  constexpr std::size_t kN = 5;
  Problem asymmetric = orthant("asymmetric", equicorrelated(kN, 0.2));
  // Entry [0][1] becomes 0.3 while its mirror [1][0] stays 0.2.
  asymmetric.matrix.entries[1] = 0.3;
  // Three valid structures and two faulty ones. Five variables with correlation -0.5 have the
  // eigenvalue 1 - 4 * 0.5 = -1, so that matrix is not semi-definite.
  const std::vector<Problem> correlation_kinds = {
      orthant("factor", equicorrelated(kN, 0.4)),
      orthant("markov", markov_matrix({0.5, -0.3, 0.7, 0.2})),
      orthant("lattice", interleaved_blocks()),
      orthant("not semi-definite", equicorrelated(kN, -0.5)),
      asymmetric,
  };
  constexpr std::size_t kCount = 30;
  std::vector<double> lower, upper, matrices;
  random_rectangles(kCount, kN, 99, &lower, &upper);
  std::vector<std::size_t> kind_of(kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    // Steps through the kinds as 2, 4, 1, 3, 0 and repeats, so each occurs six times in 30 pairs
    // and neighbours have different matrices. Pair 1 gets the asymmetric one, the first fault in
    // the list.
    kind_of[i] = (i * 7 + 2) % correlation_kinds.size();
    const std::vector<double>& entries = correlation_kinds[kind_of[i]].matrix.entries;
    // The matrices stand one after the other, 25 values each, so matrix i starts at i * 25.
    matrices.insert(matrices.end(), entries.begin(), entries.end());
  }
  velmor_mvn_options options;
  velmor_mvn_default_options(&options);
  options.abseps = 1e-4;
  std::vector<velmor_mvn_result> single(kCount);
  // kCount means that no failure has been seen yet.
  std::size_t first_failure = kCount;
  for (std::size_t i = 0; i < kCount; ++i) {
    Problem one = correlation_kinds[kind_of[i]];
    one.lower.assign(lower.begin() + i * kN, lower.begin() + (i + 1) * kN);
    one.upper.assign(upper.begin() + i * kN, upper.begin() + (i + 1) * kN);
    // run must come first in the condition: it fills single[i] for each pair, which the comparison
    // below needs, and it would be skipped if the test on first_failure stood before it.
    if (run(one, &single[i], options) != VELMOR_OK && first_failure == kCount) first_failure = i;
  }
  // Guards the use of first_failure as an index, and makes sure that the test does contain a
  // fault.
  ASSERT_LT(first_failure, kCount);
  for (int threads : {1, 2, 7, 7}) {
    options.threads = threads;
    std::vector<velmor_mvn_result> pairs(kCount);
    char message[kMessageSize];
    const int code = velmor_mvn_probability_pairs(kCount, kN, lower.data(), upper.data(), matrices.data(),
                                                  VELMOR_MVN_CORRELATION, &options, pairs.data(), message,
                                                  sizeof message);
    const std::string what = std::to_string(threads) + " threads";
    // Two kinds of fault with different causes occur among the pairs, and the call must report the
    // one with the lowest index, whichever thread finishes first.
    EXPECT_EQ(code, single[first_failure].code) << what;
    EXPECT_EQ(std::string(message).rfind("rectangle " + std::to_string(first_failure) + ": ", 0), 0u)
        << what << ": " << message;
    for (std::size_t i = 0; i < kCount; ++i)
      expect_same_result(pairs[i], single[i], what + ", pair " + std::to_string(i) + " (" +
                                                  correlation_kinds[kind_of[i]].name + ")");
  }
}

// Faults of a whole batch: a bad matrix or option, missing arrays; every result says so.
// An empty batch succeeds.
TEST(MvnApi, BatchFaultsOfTheWholeCall) {
  constexpr std::size_t kCount = 4;
  const Matrix good = equicorrelated(3, 0.2);
  Matrix asymmetric = good;
  // Differs from entry [1][0], which stays 0.2. The matrix is shared by the whole batch, so this
  // one fault affects all four rectangles.
  asymmetric.entries[1] = 0.25;
  const std::vector<double> lower = repeated(kCount * 3, 0.0), upper = repeated(kCount * 3, 1.0);
  velmor_mvn_options defaults;
  velmor_mvn_default_options(&defaults);
  velmor_mvn_options bad_threads = defaults;
  bad_threads.threads = -2;
  velmor_mvn_options bad_method = defaults;
  bad_method.method = 9;
  const struct {
    const char* name;
    std::size_t n;
    const double* lower;
    const double* matrix;
    int matrix_kind;
    // Points to the local structs above, which outlive the table.
    const velmor_mvn_options* options;
    int code;
    const char* word;
  } rows[] = {
      {"asymmetric matrix", 3, lower.data(), asymmetric.entries.data(), VELMOR_MVN_CORRELATION, &defaults,
       VELMOR_E_ARGUMENT, "symmetric"},
      {"null matrix", 3, lower.data(), nullptr, VELMOR_MVN_CORRELATION, &defaults, VELMOR_E_ARGUMENT, "matrix"},
      {"null lower", 3, nullptr, good.entries.data(), VELMOR_MVN_CORRELATION, &defaults, VELMOR_E_ARGUMENT, "lower"},
      {"n = 0", 0, lower.data(), good.entries.data(), VELMOR_MVN_CORRELATION, &defaults, VELMOR_E_ARGUMENT, "n = 0"},
      {"threads -2", 3, lower.data(), good.entries.data(), VELMOR_MVN_CORRELATION, &bad_threads, VELMOR_E_ARGUMENT,
       "threads"},
      {"method 9", 3, lower.data(), good.entries.data(), VELMOR_MVN_CORRELATION, &bad_method, VELMOR_E_ARGUMENT,
       "method"},
      {"matrix kind 5", 3, lower.data(), good.entries.data(), 5, &defaults, VELMOR_E_ARGUMENT, "matrix_kind"},
  };
  for (const auto& row : rows) {
    // One result per rectangle, even in the row with n = 0: the count is still four, and each
    // entry has to carry the code and a NaN.
    std::vector<velmor_mvn_result> results(kCount);
    char message[kMessageSize];
    EXPECT_EQ(velmor_mvn_probability_batch(kCount, row.n, row.lower, upper.data(), row.matrix, row.matrix_kind,
                                           row.options, results.data(), message, sizeof message),
              row.code)
        << row.name;
    EXPECT_NE(std::string(message).find(row.word), std::string::npos) << row.name << ": " << message;
    for (const velmor_mvn_result& result : results) {
      EXPECT_EQ(result.code, row.code) << row.name;
      EXPECT_TRUE(std::isnan(result.value)) << row.name;
    }
  }
  char message[kMessageSize];
  // Without a results array the fault cannot be marked per rectangle, so the code and the message
  // are all that is left to check.
  EXPECT_EQ(velmor_mvn_probability_batch(kCount, 3, lower.data(), upper.data(), good.entries.data(),
                                         VELMOR_MVN_CORRELATION, nullptr, nullptr, message, sizeof message),
            VELMOR_E_ARGUMENT);
  EXPECT_NE(std::string(message).find("results"), std::string::npos) << message;
  // With a count of 0 there is nothing to read or write, so missing bounds and results are no
  // fault. For pairs this extends to the matrices, of which there would be none.
  EXPECT_EQ(velmor_mvn_probability_batch(0, 3, nullptr, nullptr, good.entries.data(), VELMOR_MVN_CORRELATION,
                                         nullptr, nullptr, message, sizeof message),
            VELMOR_OK);
  EXPECT_EQ(velmor_mvn_probability_pairs(0, 3, nullptr, nullptr, nullptr, VELMOR_MVN_CORRELATION, nullptr, nullptr,
                                         message, sizeof message),
            VELMOR_OK);
  std::vector<velmor_mvn_result> results(kCount);
  // The argument is called matrices here, one per pair, and the message must use that name and not
  // the matrix of the batch call.
  EXPECT_EQ(velmor_mvn_probability_pairs(kCount, 3, lower.data(), upper.data(), nullptr, VELMOR_MVN_CORRELATION,
                                         nullptr, results.data(), message, sizeof message),
            VELMOR_E_ARGUMENT);
  EXPECT_NE(std::string(message).find("matrices"), std::string::npos) << message;
  // The array holds one 3 by 3 matrix of 9 values, while four pairs take 36, so this call relies
  // on the thread count being refused before the matrices are read.
  EXPECT_EQ(velmor_mvn_probability_pairs(kCount, 3, lower.data(), upper.data(), asymmetric.entries.data(),
                                         VELMOR_MVN_CORRELATION, &bad_threads, results.data(), message,
                                         sizeof message),
            VELMOR_E_ARGUMENT);
  EXPECT_NE(std::string(message).find("threads"), std::string::npos) << message;
}

}  // namespace
