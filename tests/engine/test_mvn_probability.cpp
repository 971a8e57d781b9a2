// The rectangle-probability entry that picks its method: each dimension and structure
// goes to the method expected for it; values against closed forms (normal intervals,
// orthant arcsine formulas for two and three variables, the equicorrelated r = 1/2
// orthant 1 / (n + 1), block-diagonal matrices whose orthants are products of those,
// singular matrices whose dependent variables drop out);
// the lattice method, named, agrees with the factor and Markov methods within the
// error estimates; bad input gets its fault code; repeated calls give the same bits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "../correlation_matrices.h"
#include "mvn/probability.h"

namespace {

using velmor::engine::kInvalidArgument;
using velmor::engine::kNonFiniteValue;
using velmor::engine::kNotPositiveSemidefinite;
using velmor::engine::kOk;
using velmor::engine::kToleranceNotMet;
using velmor::engine::Status;
using velmor::engine::mvn::rectangle_method_name;
using velmor::engine::mvn::rectangle_probability;
using velmor::engine::mvn::RectangleMethod;
using velmor::engine::mvn::RectangleOptions;
using velmor::engine::mvn::RectangleResult;
using velmor::testing::bivariate_orthant;
using velmor::testing::equicorrelated;
using velmor::testing::identity;
using velmor::testing::markov_matrix;
using velmor::testing::Matrix;
using velmor::testing::one_factor;
using velmor::testing::set_pair;
using velmor::testing::trivariate_orthant;

// Marks an open side of a rectangle; negated, it is also the log value expected for a probability
// of 0.
constexpr double kInf = INFINITY;

// Two trivariate blocks {0, 2, 4} and {1, 3, 5}, interleaved so that the matrix is
// neither one-factor nor Markov in its order; its orthant is the product of the blocks'.
Matrix interleaved_blocks() {
  // Pairs across the two blocks keep the identity's 0, which rules out both structures. One-factor
  // needs r01 = l0 l1 = 0, yet r02 = 0.3 and r13 = -0.25 force l0 and l1 to be nonzero. Markov
  // needs r02 = r01 r12 = 0, but it is 0.3. A nonzero cross-block entry would also break the
  // product formula below.
  Matrix m = identity(6);
  set_pair(m, 0, 2, 0.3);
  set_pair(m, 0, 4, 0.2);
  set_pair(m, 2, 4, 0.4);
  set_pair(m, 1, 3, -0.25);
  set_pair(m, 1, 5, 0.5);
  set_pair(m, 3, 5, 0.1);
  return m;
}

// Zero correlation between the blocks makes them independent, so their orthants multiply. The
// arguments follow the set_pair calls above: pairs (0,2), (0,4), (2,4), then (1,3), (1,5), (3,5).
// The arcsine formula gives about 0.19802 * 0.15453 = 0.0306. Change a correlation in one function
// and the other must follow.
double interleaved_blocks_orthant() {
  return trivariate_orthant(0.3, 0.2, 0.4) * trivariate_orthant(-0.25, 0.5, 0.1);
}

// The trivariate (0.3, -0.2, 0.6) with a fourth variable equal to the first: the
// orthant is the trivariate one.
Matrix trivariate_with_copy() {
  Matrix m = identity(4);
  set_pair(m, 0, 1, 0.3);
  set_pair(m, 0, 2, -0.2);
  set_pair(m, 1, 2, 0.6);
  // With correlation 1 between variables 3 and 0, their rows must agree, so the next two entries
  // repeat 0.3 and -0.2. Other values there would leave the matrix not positive semidefinite, and
  // the row would test a fault instead of a singular matrix of rank 3.
  set_pair(m, 3, 0, 1.0);
  set_pair(m, 3, 1, 0.3);
  set_pair(m, 3, 2, -0.2);
  return m;
}

std::vector<double> repeated(std::size_t n, double x) { return std::vector<double>(n, x); }

// One problem for the entry point. The dimension is taken from the matrix alone and the bounds are
// passed as bare pointers, so both vectors must hold matrix.n values. The name is the trace label
// printed when a check fails.
struct Case {
  const char* name;
  Matrix matrix;
  std::vector<double> lower, upper;
  RectangleMethod method;  // asked for
};

Case orthant_case(const char* name, Matrix m, RectangleMethod method = RectangleMethod::kAutomatic) {
  // Taken before m is moved from: the braces below evaluate left to right, so the bounds are built
  // after the matrix has gone into the Case.
  const std::size_t n = m.n;
  return Case{name, std::move(m), repeated(n, 0.0), repeated(n, kInf), method};
}

// Works on a copy of the base options and overwrites their method with the case's. A test
// therefore passes limits such as abseps or max_points through base, but a method set there has no
// effect.
Status run(const Case& c, RectangleResult* result, const RectangleOptions& base = RectangleOptions()) {
  RectangleOptions options = base;
  options.method = c.method;
  return rectangle_probability(c.matrix.n, c.lower.data(), c.upper.data(), c.matrix.entries.data(),
                               options, result);
}

// Known values: the method chosen, the probability to a tolerance.
struct KnownRow {
  // A NaN reference means that no closed form is at hand: the method and the consistency of the
  // result are checked, and the tolerance is ignored.
  Case problem;
  RectangleMethod expected_method;
  double reference;
  double tolerance;
};

// Runs each row through the method its case asks for, which here is the automatic choice, then
// checks which branch was taken, that the result's fields agree with one another, and last the
// value. Changing how the entry point picks a method means revisiting expected_method here.
TEST(MvnRectangleProbability, ChoosesTheMethodAndMatchesClosedForms) {
  const double erf_one_root_half = 0.682689492137085897;  // P(-1 < Z < 1)
  // A centred normal vector and its negative have the same distribution, so the lower orthant must
  // give the same 1/6 as the upper one, this time with the infinite bounds on the other side.
  Matrix lower_orthant_five = equicorrelated(5, 0.5);
  // The equicorrelated 1/2 rows follow 1 / (n + 1) from n = 2 on: the bivariate arcsine formula
  // gives 1/4 + asin(0.5) / (2 pi) = 1/4 + 1/12 = 1/3. With correlation 1 the variables coincide,
  // so the orthant is that of one variable, 0.5, whether n is 2 or 4.
  const KnownRow rows[] = {
      {{"normal (-1, 1)", identity(1), {-1.0}, {1.0}, RectangleMethod::kAutomatic},
       RectangleMethod::kNormal, erf_one_root_half, 1e-15},
      {{"normal (-inf, 0)", identity(1), {-kInf}, {0.0}, RectangleMethod::kAutomatic},
       RectangleMethod::kNormal, 0.5, 1e-16},
      {orthant_case("bivariate r = 0.5", equicorrelated(2, 0.5)), RectangleMethod::kBivariate,
       1.0 / 3.0, 1e-15},
      {orthant_case("bivariate r = -0.3", equicorrelated(2, -0.3)), RectangleMethod::kBivariate,
       bivariate_orthant(-0.3), 1e-15},
      {orthant_case("bivariate r = 0.999", equicorrelated(2, 0.999)), RectangleMethod::kBivariate,
       bivariate_orthant(0.999), 1e-15},
      {orthant_case("bivariate r = 1 + 5e-13, taken as 1", equicorrelated(2, 1.0 + 5e-13)),
       RectangleMethod::kBivariate, 0.5, 1e-16},
      {orthant_case("trivariate r = -1 - 5e-13, taken as -1", [] { Matrix m = identity(3);
         // At -1 the second variable is the negative of the first, so both cannot be positive and
         // the orthant has probability 0, whatever the third does. The excess of 5e-13 must be
         // absorbed as rounding rather than reported as a matrix fault; 1.01 in the bad-input test
         // is reported.
         set_pair(m, 1, 0, -1.0 - 5e-13); return m; }()),
       RectangleMethod::kTrivariate, 0.0, 1e-16},
      {orthant_case("trivariate (0.3, -0.2, 0.6)",
                    [] { Matrix m = identity(3); set_pair(m, 1, 0, 0.3); set_pair(m, 2, 0, -0.2);
                         set_pair(m, 2, 1, 0.6); return m; }()),
       RectangleMethod::kTrivariate, trivariate_orthant(0.3, -0.2, 0.6), 1e-14},
      {orthant_case("trivariate exchangeable -0.4", equicorrelated(3, -0.4)),
       RectangleMethod::kTrivariate, trivariate_orthant(-0.4, -0.4, -0.4), 1e-14},
      {orthant_case("factor n = 4 r = 1/2", equicorrelated(4, 0.5)), RectangleMethod::kFactor,
       1.0 / 5.0, 1e-13},
      {orthant_case("factor n = 5 r = 1/2", equicorrelated(5, 0.5)), RectangleMethod::kFactor,
       1.0 / 6.0, 1e-13},
      {orthant_case("factor n = 10 r = 1/2", equicorrelated(10, 0.5)), RectangleMethod::kFactor,
       1.0 / 11.0, 1e-13},
      {{"factor n = 5 r = 1/2 lower orthant", lower_orthant_five, repeated(5, -kInf),
        repeated(5, 0.0), RectangleMethod::kAutomatic},
       RectangleMethod::kFactor, 1.0 / 6.0, 1e-13},
      {orthant_case("factor n = 4 identity", identity(4)), RectangleMethod::kFactor, 1.0 / 16.0,
       1e-14},
      // Neighbour correlation 0 splits the chain into two bivariate blocks.
      {orthant_case("markov (0.5, 0, -0.4)", markov_matrix({0.5, 0.0, -0.4})),
       RectangleMethod::kMarkov, bivariate_orthant(0.5) * bivariate_orthant(-0.4), 1e-13},
      {orthant_case("markov (-0.7, 0, 0.6, 0) n = 5", markov_matrix({-0.7, 0.0, 0.6, 0.0})),
       RectangleMethod::kMarkov, 0.5 * bivariate_orthant(-0.7) * bivariate_orthant(0.6), 1e-13},
      {orthant_case("lattice, two interleaved trivariate blocks", interleaved_blocks()),
       RectangleMethod::kLattice, interleaved_blocks_orthant(), 1e-5},
      {orthant_case("lattice, exchangeable -0.2 n = 4", equicorrelated(4, -0.2)),
       RectangleMethod::kLattice, NAN, 0.0},
      // Singular matrices: loadings of modulus 1 are neither one-factor nor Markov here.
      {orthant_case("lattice, exchangeable 1 n = 4", equicorrelated(4, 1.0)),
       RectangleMethod::kLattice, 0.5, 1e-15},
      {orthant_case("lattice, trivariate with a copy of its first variable", trivariate_with_copy()),
       RectangleMethod::kLattice, trivariate_orthant(0.3, -0.2, 0.6), 1e-5},
  };
  for (const KnownRow& row : rows) {
    SCOPED_TRACE(row.problem.name);
    RectangleResult result;
    const Status status = run(row.problem, &result);
    // ASSERT leaves the whole test on failure, so later rows are not run; the checks below would
    // mean little without a computed result.
    ASSERT_EQ(status.code, kOk) << status.message;
    EXPECT_EQ(result.method, row.expected_method);
    EXPECT_STREQ(result.method_name, rectangle_method_name(row.expected_method));
    // Comparing two booleans tests both directions: the lattice method must report points, and the
    // other methods must report zero.
    EXPECT_EQ(result.points > 0, row.expected_method == RectangleMethod::kLattice);
    EXPECT_GE(result.error, 0.0);
    // At probability 0 the log is minus infinity, and the difference of two infinities is NaN, so
    // that case needs an equality check instead of a tolerance.
    if (result.value > 0.0) {
      EXPECT_NEAR(result.log_value, std::log(result.value), 1e-12);
    } else {
      EXPECT_EQ(result.log_value, -kInf);
    }
    // This is the exchangeable -0.2 row with n = 4. One-factor would need l_i l_j = -0.2 for every
    // pair, so any three loadings would have pairwise opposite signs, which is impossible; Markov
    // would need r02 = 0.04. Hence the lattice is expected.
    if (std::isnan(row.reference)) continue;  // the branch alone
    EXPECT_NEAR(result.value, row.reference, row.tolerance);
    // The tolerance above is a fixed ceiling; this also requires the reported error to cover the
    // actual one, so an estimate that is too small fails even when the value is close.
    if (row.expected_method == RectangleMethod::kLattice) {
      EXPECT_LE(std::fabs(result.value - row.reference), result.error);
    }
  }
}

// Far tails, where P underflows to 0: the log value stays accurate. References: log of
// products of erfc(x / sqrt 2) / 2 in 40-digit arithmetic.
TEST(MvnRectangleProbability, LogValueHoldsWhereTheProbabilityUnderflows) {
  const struct {
    Case problem;
    RectangleMethod expected_method;
    // Independent variables add their logs. The four-variable row is 4 * log P(Z > 20) = 4 *
    // -203.917155 = -815.66862, and the bivariate row adds log P(Z > 20) and log P(Z > 21).
    double log_reference;
  } rows[] = {
      {{"normal (40, inf)", identity(1), {40.0}, {kInf}, RectangleMethod::kAutomatic},
       RectangleMethod::kNormal, -804.60844201375378817},
      {{"bivariate r = 0, (20, 21) upper orthant", identity(2), {20.0, 21.0}, {kInf, kInf},
        RectangleMethod::kAutomatic},
       RectangleMethod::kBivariate, -428.38287120251173525},
      {{"factor identity n = 4, beyond 20", identity(4), repeated(4, 20.0), repeated(4, kInf),
        RectangleMethod::kAutomatic},
       RectangleMethod::kFactor, -815.66862148438905575},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.problem.name);
    RectangleResult result;
    const Status status = run(row.problem, &result);
    ASSERT_EQ(status.code, kOk) << status.message;
    EXPECT_EQ(result.method, row.expected_method);
    // The tolerance is relative to the log, about 8e-11 for -804.6. An absolute error in the log
    // is a relative error in the probability, so this bounds the probability's relative accuracy
    // too.
    EXPECT_NEAR(result.log_value, row.log_reference, 1e-13 * std::fabs(row.log_reference));
    // Exact equality. The smallest positive double is about exp(-744.4), so the rows at -804.6 and
    // -815.7 expect exactly 0. The row at -428.4 is about 1e-186, still representable, and must
    // equal exp of the reference to the last bit.
    EXPECT_EQ(result.value, std::exp(row.log_reference));
  }
}

// Pins the literal strings. The first test compares a result's name only with what
// rectangle_method_name returns, so a changed spelling would pass there and fail here.
TEST(MvnRectangleProbability, MethodNames) {
  const struct {
    RectangleMethod method;
    const char* name;
  } rows[] = {{RectangleMethod::kAutomatic, "automatic"}, {RectangleMethod::kNormal, "normal"},
              {RectangleMethod::kBivariate, "bivariate"}, {RectangleMethod::kTrivariate, "trivariate"},
              {RectangleMethod::kFactor, "factor"},       {RectangleMethod::kMarkov, "markov"},
              {RectangleMethod::kLattice, "lattice"}};
  for (const auto& row : rows) EXPECT_STREQ(rectangle_method_name(row.method), row.name);
}

// The lattice method, named, against the factor and Markov methods on rectangles
// without closed forms: they agree within the sum of the error estimates.
TEST(MvnRectangleProbability, NamedLatticeAgreesWithStructuredMethods) {
  // The list holds the correlations of neighbours, one fewer than the variables: six here for the
  // seven bounds below, four in the chain for its five.
  Matrix ar1 = markov_matrix({0.8, 0.8, 0.8, 0.8, 0.8, 0.8});
  Matrix chain = markov_matrix({-0.6, 0.3, 0.9, -0.5});
  Matrix factor_six = one_factor({0.9, 0.7, -0.5, 0.3, 0.8, 0.6});
  Matrix exchangeable_eight = equicorrelated(8, 0.3);
  const struct {
    Case problem;
    RectangleMethod structured;
  } rows[] = {
      {{"AR(1) 0.8 n = 7, probit bounds", ar1, {-kInf, 0.3, -kInf, -0.5, -kInf, 0.0, -kInf},
        {0.5, kInf, 1.2, kInf, -0.2, kInf, 0.8}, RectangleMethod::kAutomatic},
       RectangleMethod::kMarkov},
      {{"Markov (-0.6, 0.3, 0.9, -0.5), boxes", chain, {-1.0, -0.5, -2.0, 0.0, -1.5},
        {1.0, 2.0, 0.5, 1.5, 1.5}, RectangleMethod::kAutomatic},
       RectangleMethod::kMarkov},
      {{"one-factor n = 6, mixed bounds", factor_six, {-kInf, -1.0, 0.2, -kInf, -0.7, -2.0},
        {0.4, 1.0, kInf, 1.1, kInf, 0.0}, RectangleMethod::kAutomatic},
       RectangleMethod::kFactor},
      {{"exchangeable 0.3 n = 8, upper tail", exchangeable_eight, repeated(8, 0.5),
        repeated(8, kInf), RectangleMethod::kAutomatic},
       RectangleMethod::kFactor},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.problem.name);
    RectangleResult structured, lattice;
    Status status = run(row.problem, &structured);
    ASSERT_EQ(status.code, kOk) << status.message;
    // Without this check the automatic choice could itself be the lattice, and the comparison
    // below would set the lattice against itself.
    EXPECT_EQ(structured.method, row.structured);
    // A copy that differs only in the method, so both runs see the same matrix and bounds.
    Case named = row.problem;
    named.method = RectangleMethod::kLattice;
    status = run(named, &lattice);
    ASSERT_EQ(status.code, kOk) << status.message;
    EXPECT_EQ(lattice.method, RectangleMethod::kLattice);
    // Keeps the next check meaningful: a large reported error would make any two values agree.
    EXPECT_LE(lattice.error, 1e-6);
    // Each value may be off by its own error, so the two can differ by up to the sum.
    EXPECT_LE(std::fabs(lattice.value - structured.value), lattice.error + structured.error)
        << "lattice " << lattice.value << " +- " << lattice.error << ", structured "
        << structured.value;
  }
}

// Bad input: each row gets its fault code, and the result holds no value.
TEST(MvnRectangleProbability, BadInputGetsItsFaultCode) {
  Matrix asymmetric = equicorrelated(3, 0.2);
  // Changes one entry of a mirrored pair and leaves entries[3] at 0.2, so the mismatch is 1e-9.
  // That is far above the 5e-13 excess accepted for a correlation of 1 in the first test.
  asymmetric.entries[1] = 0.2 + 1e-9;
  Matrix off_diagonal_nan = equicorrelated(4, 0.2);
  // The mirrored entry, entries[9], stays 0.2, so this matrix is also asymmetric. Expecting
  // kNonFiniteValue fixes the precedence: a NaN is reported as such and not as a symmetry fault.
  off_diagonal_nan.entries[6] = NAN;
  Matrix off_diagonal_inf = equicorrelated(2, 0.2);
  off_diagonal_inf.entries[1] = kInf;
  // Both mirrored entries are infinite, so the matrix stays symmetric and non-finiteness is its
  // one fault of form.
  off_diagonal_inf.entries[2] = kInf;
  Matrix diagonal = equicorrelated(3, 0.2);
  diagonal.entries[4] = 1.1;
  Matrix not_factor = interleaved_blocks();
  // An equicorrelated matrix has smallest eigenvalue 1 + (n - 1) r for negative r. The rejected
  // rows give 1 - 2 * 0.9 = -0.8 and 1 - 3 * 0.5 = -0.5, while the accepted -0.4 with n = 3 and
  // -0.2 with n = 4 in the first test give 0.2 and 0.4.
  const struct {
    Case problem;
    int code;
  } rows[] = {
      {{"NaN lower bound", equicorrelated(2, 0.1), {NAN, 0.0}, {1.0, 1.0}, RectangleMethod::kAutomatic},
       kNonFiniteValue},
      {{"NaN upper bound n = 5", equicorrelated(5, 0.1), repeated(5, 0.0),
        {1.0, 1.0, 1.0, NAN, 1.0}, RectangleMethod::kAutomatic},
       kNonFiniteValue},
      {{"NaN correlation", off_diagonal_nan, repeated(4, 0.0), repeated(4, 1.0), RectangleMethod::kAutomatic},
       kNonFiniteValue},
      {{"infinite correlation", off_diagonal_inf, repeated(2, 0.0), repeated(2, 1.0),
        RectangleMethod::kAutomatic},
       kNonFiniteValue},
      {{"lower > upper", equicorrelated(3, 0.1), {0.0, 2.0, 0.0}, {1.0, 1.0, 1.0},
        RectangleMethod::kAutomatic},
       kInvalidArgument},
      {{"diagonal 1.1", diagonal, repeated(3, 0.0), repeated(3, 1.0), RectangleMethod::kAutomatic},
       kInvalidArgument},
      {{"asymmetric by 1e-9", asymmetric, repeated(3, 0.0), repeated(3, 1.0), RectangleMethod::kAutomatic},
       kInvalidArgument},
      {orthant_case("bivariate r = 1.01", equicorrelated(2, 1.01)), kNotPositiveSemidefinite},
      {orthant_case("trivariate exchangeable -0.9", equicorrelated(3, -0.9)), kNotPositiveSemidefinite},
      {orthant_case("exchangeable -0.5 n = 4", equicorrelated(4, -0.5)), kNotPositiveSemidefinite},
      {orthant_case("named factor on a general matrix", not_factor, RectangleMethod::kFactor),
       kInvalidArgument},
      {orthant_case("named markov on a general matrix", interleaved_blocks(), RectangleMethod::kMarkov),
       kInvalidArgument},
      {orthant_case("named bivariate for n = 3", equicorrelated(3, 0.1), RectangleMethod::kBivariate),
       kInvalidArgument},
      {orthant_case("named normal for n = 2", equicorrelated(2, 0.1), RectangleMethod::kNormal),
       kInvalidArgument},
      {orthant_case("named lattice beyond its dimensions", identity(102), RectangleMethod::kLattice),
       kInvalidArgument},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.problem.name);
    RectangleResult result;
    const Status status = run(row.problem, &result);
    // EXPECT rather than ASSERT, so one wrong code does not hide the rows after it.
    EXPECT_EQ(status.code, row.code) << status.message;
    EXPECT_FALSE(status.message.empty());
    EXPECT_TRUE(std::isnan(result.value));
  }
}

// Calls the entry point directly, because run takes the size from the matrix and the pointers from
// vectors and so cannot express a null array.
TEST(MvnRectangleProbability, BadSizesAndOptions) {
  // Serves as both lower and upper, giving the intervals [0, 0] and [1, 1]: empty of probability
  // but not reversed, so the bounds add no fault of their own to the one a row is testing.
  const double bounds[2] = {0.0, 1.0};
  const double matrix[4] = {1.0, 0.2, 0.2, 1.0};
  RectangleOptions negative_abseps;
  negative_abseps.abseps = -1e-6;
  RectangleOptions nan_releps;
  nan_releps.releps = NAN;
  RectangleOptions no_points;
  no_points.max_points = 0;
  RectangleOptions unknown_method;
  // 99 matches none of the enumerators listed in the MethodNames test; the cast is well defined
  // because a scoped enumeration has a fixed underlying type.
  unknown_method.method = static_cast<RectangleMethod>(99);
  const struct {
    const char* name;
    std::size_t n;
    const double *lower, *upper, *correlation;
    RectangleOptions options;
    int code;
  } rows[] = {
      {"n = 0", 0, bounds, bounds, matrix, RectangleOptions(), kInvalidArgument},
      {"null lower", 2, nullptr, bounds, matrix, RectangleOptions(), kInvalidArgument},
      {"null correlation", 2, bounds, bounds, nullptr, RectangleOptions(), kInvalidArgument},
      {"negative abseps", 2, bounds, bounds, matrix, negative_abseps, kInvalidArgument},
      {"NaN releps", 2, bounds, bounds, matrix, nan_releps, kInvalidArgument},
      {"max_points 0", 2, bounds, bounds, matrix, no_points, kInvalidArgument},
      {"unknown method", 2, bounds, bounds, matrix, unknown_method, kInvalidArgument},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RectangleResult result;
    const Status status = rectangle_probability(row.n, row.lower, row.upper, row.correlation,
                                                row.options, &result);
    EXPECT_EQ(status.code, row.code) << status.message;
    EXPECT_TRUE(std::isnan(result.value));
  }
  // With no result to write to, the returned status is the one place the fault can be seen.
  EXPECT_EQ(rectangle_probability(2, bounds, bounds, matrix, RectangleOptions(), nullptr).code,
            kInvalidArgument);
}

// The point cap: the lattice method's last estimate comes back with kToleranceNotMet.
TEST(MvnRectangleProbability, PointCapReportsToleranceNotMet) {
  const Case problem = orthant_case("interleaved blocks", interleaved_blocks());
  RectangleOptions options;
  // An absolute tolerance of 1e-14 is far out of reach with 5000 points, so the run must end at
  // the cap.
  options.abseps = 1e-14;
  options.max_points = 5000;
  RectangleResult result;
  const Status status = run(problem, &result, options);
  EXPECT_EQ(status.code, kToleranceNotMet) << status.message;
  EXPECT_EQ(result.method, RectangleMethod::kLattice);
  EXPECT_GT(result.points, 0u);
  EXPECT_LE(result.points, options.max_points);
  // The error must still exceed the tolerance, in keeping with the status, yet the value stays
  // usable: within 1e-3 here, against 1e-5 for the same matrix in the first test.
  EXPECT_GT(result.error, options.abseps);
  EXPECT_NEAR(result.value, interleaved_blocks_orthant(), 1e-3);
}

// Repeated calls give the same bits, for each method.
TEST(MvnRectangleProbability, RepeatedCallsGiveTheSameBits) {
  const Case rows[] = {
      orthant_case("bivariate", equicorrelated(2, 0.4)),
      orthant_case("trivariate", equicorrelated(3, -0.3)),
      orthant_case("factor", equicorrelated(6, 0.5)),
      orthant_case("markov", markov_matrix({0.5, -0.2, 0.7, 0.1})),
      orthant_case("lattice", interleaved_blocks()),
      orthant_case("named lattice on exchangeable", equicorrelated(5, 0.5), RectangleMethod::kLattice),
  };
  for (const Case& row : rows) {
    SCOPED_TRACE(row.name);
    // Two separate results, so a second call that wrote nothing could not pass on the first call's
    // contents.
    RectangleResult first, second;
    ASSERT_EQ(run(row, &first).code, kOk);
    ASSERT_EQ(run(row, &second).code, kOk);
    // Compares representations, which is stricter than ==: 0.0 and -0.0 would differ here.
    EXPECT_EQ(std::memcmp(&first.value, &second.value, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&first.log_value, &second.log_value, sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&first.error, &second.error, sizeof(double)), 0);
    EXPECT_EQ(first.points, second.points);
  }
}

}  // namespace
