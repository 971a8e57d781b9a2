// Exponentially tilted separation of variables: small rectangle probabilities (1e-10 to
// 1e-100, and below the smallest double) at n = 5..20 to a relative tolerance, against the
// one-factor integral, the AR(1) forward recursion and, for independent variables, products
// of normal masses in extended precision, and signed loadings and bands against the factor
// integral; the saddle point's bound; the tilted truncated normal draws in both tails;
// repeated calls; problems that are not tilted; where separation of variables tilts, and
// the log value the rectangle entry carries over.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "mvn/factor.h"
#include "mvn/markov.h"
#include "mvn/probability.h"
#include "mvn/sov.h"
#include "mvn/tilting.h"
#include "normal_reference.h"

namespace mvn = velmor::engine::mvn;
using velmor::engine::testing::normal_mass;

namespace {

constexpr double kInf = INFINITY;
constexpr double kReleps = 1e-3;

enum class Structure { kExchangeable, kOneFactor, kAr1 };

const char* structure_name(Structure s)
{
  switch (s) {
    case Structure::kExchangeable: return "exchangeable 0.5";
    case Structure::kOneFactor: return "one-factor 0.3..0.9";
    case Structure::kAr1: return "AR(1) 0.7";
  }
  return "?";
}

// A rectangle with its correlation matrix (row-major) and log P from an independent method.
struct Problem {
  std::vector<double> lower, upper, matrix;
  double log_reference;
};

// Exchangeable and AR(1): X_i > t; one-factor with loadings rising from 0.3 to 0.9: X_i < -t.
// References: the factor integral and the forward recursion, whose logs are accurate far
// below the smallest double.
Problem tail_problem(Structure structure, int n, double t)
{
  Problem p{std::vector<double>(n, t), std::vector<double>(n, kInf), std::vector<double>(n * n), 0};
  std::vector<double> loading(n);
  for (int i = 0; i < n; ++i)
    loading[i] = structure == Structure::kExchangeable ? std::sqrt(0.5) : 0.3 + 0.6 * i / (n - 1);
  if (structure == Structure::kOneFactor) {
    p.lower.assign(n, -kInf);
    p.upper.assign(n, -t);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      p.matrix[i * n + j] = i == j ? 1.0
                            : structure == Structure::kAr1 ? std::pow(0.7, std::abs(i - j))
                                                           : loading[i] * loading[j];
  if (structure == Structure::kAr1) {
    std::vector<double> positions(n), neighbour(n);
    for (int i = 0; i < n; ++i)
      positions[i] = i;
    EXPECT_TRUE(mvn::ar1_neighbour_correlations(0.7, positions.data(), n, neighbour.data()).ok());
    const mvn::MarkovProbability m = mvn::markov_rectangle_probability(p.lower.data(), p.upper.data(), neighbour.data(), n);
    EXPECT_TRUE(m.status.ok());
    p.log_reference = m.log_value;
  } else {
    const mvn::FactorProbability f = mvn::factor_rectangle_probability(p.lower.data(), p.upper.data(), loading.data(), n);
    EXPECT_TRUE(f.status.ok());
    p.log_reference = f.log_value;
  }
  return p;
}

mvn::TiltedResult tilted(const Problem& p, double abseps, double releps, std::uint64_t seed = mvn::kSovDefaultSeed)
{
  mvn::SovProblem problem;
  EXPECT_EQ(mvn::prepare_sov(static_cast<int>(p.lower.size()), p.lower.data(), p.upper.data(), p.matrix.data(), problem),
            mvn::SovStatus::kOk);
  EXPECT_TRUE(mvn::tilting_applies(problem));
  mvn::SovOptions options;
  options.abseps = abseps;
  options.releps = releps;
  options.seed = seed;
  return mvn::tilted_sov_probability(problem, options);
}

// log of the product of normal masses of independent variables, in extended precision.
double independent_log_probability(const std::vector<double>& lower, const std::vector<double>& upper)
{
  long double log_p = 0;
  for (std::size_t i = 0; i < lower.size(); ++i)
    log_p += logl(normal_mass(lower[i], upper[i]));
  return static_cast<double>(log_p);
}

std::vector<double> identity(int n)
{
  std::vector<double> r(n * n, 0.0);
  for (int i = 0; i < n; ++i)
    r[i * n + i] = 1;
  return r;
}

}  // namespace

// Every structure at n = 5, 10, 15, 20 and P near 1e-10, 1e-30, 1e-60, 1e-100 (the bound t
// of each row was chosen for that size). The error estimate must meet the tolerance, the
// actual error may pass it rarely and never by more than 3x; exp(psi*) bounds P.
TEST(TiltedLattice, SmallProbabilitiesToARelativeTolerance)
{
  struct Row {
    Structure structure;
    int n;
    double t;  // P about 1e-10, 1e-30, 1e-60, 1e-100 in turn
  };
  const std::vector<Row> rows = {
      {Structure::kExchangeable, 5, 4.4},  {Structure::kExchangeable, 5, 8.5},
      {Structure::kExchangeable, 5, 12.3}, {Structure::kExchangeable, 5, 16.2},
      {Structure::kExchangeable, 10, 3.9}, {Structure::kExchangeable, 10, 7.9},
      {Structure::kExchangeable, 10, 11.6}, {Structure::kExchangeable, 10, 15.3},
      {Structure::kExchangeable, 15, 3.7}, {Structure::kExchangeable, 15, 7.6},
      {Structure::kExchangeable, 15, 11.3}, {Structure::kExchangeable, 15, 14.9},
      {Structure::kExchangeable, 20, 3.6}, {Structure::kExchangeable, 20, 7.4},
      {Structure::kExchangeable, 20, 11.1}, {Structure::kExchangeable, 20, 14.7},
      {Structure::kOneFactor, 5, 3.7},     {Structure::kOneFactor, 5, 7.2},
      {Structure::kOneFactor, 5, 10.6},    {Structure::kOneFactor, 5, 13.8},
      {Structure::kOneFactor, 10, 3.0},    {Structure::kOneFactor, 10, 6.1},
      {Structure::kOneFactor, 10, 9.1},    {Structure::kOneFactor, 10, 12.0},
      {Structure::kOneFactor, 15, 2.6},    {Structure::kOneFactor, 15, 5.6},
      {Structure::kOneFactor, 15, 8.3},    {Structure::kOneFactor, 15, 11.0},
      {Structure::kOneFactor, 20, 2.4},    {Structure::kOneFactor, 20, 5.2},
      {Structure::kOneFactor, 20, 7.9},    {Structure::kOneFactor, 20, 10.4},
      {Structure::kAr1, 5, 4.4},           {Structure::kAr1, 5, 8.4},
      {Structure::kAr1, 5, 12.2},          {Structure::kAr1, 5, 16.0},
      {Structure::kAr1, 10, 3.2},          {Structure::kAr1, 10, 6.6},
      {Structure::kAr1, 10, 9.7},          {Structure::kAr1, 10, 12.8},
      {Structure::kAr1, 15, 2.6},          {Structure::kAr1, 15, 5.5},
      {Structure::kAr1, 15, 8.2},          {Structure::kAr1, 15, 10.9},
      {Structure::kAr1, 20, 2.1},          {Structure::kAr1, 20, 4.7},
      {Structure::kAr1, 20, 7.2},          {Structure::kAr1, 20, 9.6},
  };
  int misses = 0, beyond_tolerance = 0;
  for (const Row& row : rows) {
    const std::string name = std::string(structure_name(row.structure)) + ", n = " + std::to_string(row.n) +
                             ", t = " + std::to_string(row.t);
    const Problem p = tail_problem(row.structure, row.n, row.t);
    ASSERT_LT(p.log_reference, std::log(1e-9)) << name;
    ASSERT_GT(p.log_reference, std::log(1e-102)) << name;
    const mvn::TiltedResult r = tilted(p, 0, kReleps);
    ASSERT_EQ(r.status, mvn::TiltedResult::Status::kOk) << name;
    const double actual = std::fabs(std::expm1(r.log_value - p.log_reference));
    EXPECT_LE(r.relative_error, kReleps) << name;
    EXPECT_LE(actual, 3 * r.relative_error) << name << ": log P " << p.log_reference << ", estimate " << r.log_value;
    EXPECT_NEAR(r.value / std::exp(p.log_reference), 1, 3 * r.relative_error) << name;
    EXPECT_NEAR(r.error / r.value, r.relative_error, 1e-12) << name;
    EXPECT_GE(r.log_bound, p.log_reference - 1e-9) << name << ": exp(psi*) bounds P";
    misses += actual > r.relative_error;
    beyond_tolerance += actual > kReleps;
  }
  RecordProperty("misses", misses);
  RecordProperty("beyond_tolerance", beyond_tolerance);
  EXPECT_LE(misses, 2) << "rows whose actual error passed the estimate";
  EXPECT_LE(beyond_tolerance, 1) << "rows whose actual error passed the tolerance";
}

// Probabilities far below the smallest double: the value underflows, the log does not.
TEST(TiltedLattice, BelowTheSmallestDouble)
{
  struct Row {
    std::string name;
    Problem problem;
  };
  const std::vector<double> far = {20, 21, 22, 23, 24}, beyond(5, kInf);
  // log Q(x) = -x^2/2 - log x - log sqrt(2 pi) + log(1 - 1/x^2 + 3/x^4 - ...) at x = 1000.
  const double x = 1000, log_q = -0.5 * x * x - std::log(x) - 0.5 * std::log(2 * 3.14159265358979323846) +
                                 std::log1p(-1 / (x * x) + 3 / (x * x * x * x));
  const std::vector<Row> rows = {
      {"exchangeable 0.5, n = 10, X > 28", tail_problem(Structure::kExchangeable, 10, 28)},
      {"one-factor, n = 15, X < -22", tail_problem(Structure::kOneFactor, 15, 22)},
      {"AR(1) 0.7, n = 20, X > 20", tail_problem(Structure::kAr1, 20, 20)},
      {"independent, n = 5, X_i > 20..24", Problem{far, beyond, identity(5), independent_log_probability(far, beyond)}},
      {"independent, n = 3, X_i > 1000", Problem{{x, x, x}, {kInf, kInf, kInf}, identity(3), 3 * log_q}},
  };
  for (const Row& row : rows) {
    ASSERT_LT(row.problem.log_reference, std::log(1e-308) - 10) << row.name;
    const mvn::TiltedResult r = tilted(row.problem, 0, kReleps);
    ASSERT_EQ(r.status, mvn::TiltedResult::Status::kOk) << row.name;
    EXPECT_LT(r.value, 1e-300) << row.name;
    EXPECT_LE(r.relative_error, kReleps) << row.name;
    EXPECT_NEAR(r.log_value, row.problem.log_reference,
                3 * r.relative_error + 1e-15 * std::fabs(row.problem.log_reference))
        << row.name;
  }
}

// Independent variables: the saddle point is mu = 0 and every weight is 1, so the estimate is
// the product of the interval masses, here against that product in extended precision
// (intervals above, below and around 0, one-sided and two-sided, narrow and far out).
TEST(TiltedLattice, IndependentVariablesGiveProductsOfNormalMasses)
{
  struct Row {
    std::string name;
    std::vector<double> lower, upper;
  };
  const std::vector<Row> rows = {
      {"n = 5 upper tails", {3, 4, 5, 3.5, 4.5}, {kInf, kInf, kInf, kInf, kInf}},
      {"n = 5 lower tails", {-kInf, -kInf, -kInf, -kInf, -kInf}, {-3, -4, -5, -3.5, -4.5}},
      {"n = 6 two-sided bands", {3, -6, 2.5, -4, 5, 0.1}, {3.5, -5, 2.6, -3.9, 9, 0.2}},
      {"n = 8 mixed", {2, -kInf, -1, 4, -kInf, 3, -0.5, 6}, {kInf, -2, 1, 4.1, -3, 3.01, 0.5, kInf}},
      {"n = 10 far upper tails", std::vector<double>(10, 9), std::vector<double>(10, kInf)},
  };
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.lower.size());
    const Problem p{row.lower, row.upper, identity(n), independent_log_probability(row.lower, row.upper)};
    const mvn::TiltedResult r = tilted(p, 0, kReleps);
    ASSERT_EQ(r.status, mvn::TiltedResult::Status::kOk) << row.name;
    EXPECT_LE(r.relative_error, kReleps) << row.name;
    EXPECT_NEAR(r.log_value, p.log_reference, 1e-13 * std::fabs(p.log_reference)) << row.name;
    EXPECT_LE(r.relative_error, 1e-13) << row.name;
  }
}

// A draw at u leaves u of the interval's mass below it (in extended precision), in the
// centre, in either tail and beyond 37 standard deviations, where the quantile is found
// from log Q.
TEST(TiltedLattice, TruncatedNormalDrawsSplitTheMass)
{
  struct Row {
    double a, b, u;
    double tolerance;  // on the mass fraction below the draw
  };
  const std::vector<Row> rows = {
      {-1, 2, 0.3, 1e-14},        {-3, 8, 0.999, 1e-14},     {-8, 3, 0.001, 1e-14},
      {-kInf, kInf, 0.75, 1e-14}, {-kInf, 0.5, 0.2, 1e-14},  {0.5, kInf, 0.6, 1e-14},
      {5, 6, 0.5, 1e-13},         {12, kInf, 0.9, 1e-12},    {30, 30.5, 0.25, 1e-11},
      {-kInf, -20, 0.01, 1e-12},  {38, kInf, 0.5, 1e-11},    {40, 40.01, 0.7, 1e-10},
      {60, kInf, 0.999, 1e-10},   {-kInf, -45, 0.4, 1e-10},  {-50.02, -50, 0.1, 1e-10},
      {2, kInf, 0, 0},            {2, 3, 1, 1e-14},          {40, kInf, 0, 1e-15},
      {40, kInf, 1, 1e-15},       {-kInf, -40, 0, 1e-15},
  };
  for (const Row& row : rows) {
    const std::string name = "(" + std::to_string(row.a) + ", " + std::to_string(row.b) + ") at u = " +
                             std::to_string(row.u);
    const mvn::TruncatedDraw d = mvn::truncated_normal_draw(row.a, row.b, row.u);
    const long double whole = normal_mass(row.a, row.b);
    EXPECT_GE(d.x, row.a) << name;
    EXPECT_LE(d.x, row.b) << name;
    ASSERT_TRUE(std::isfinite(d.x)) << name;
    // The draw may come from either end: u of the mass below it, or above it.
    const long double below = normal_mass(row.a, d.x) / whole, above = normal_mass(d.x, row.b) / whole;
    const double off = static_cast<double>(std::fminl(fabsl(below - row.u), fabsl(above - row.u)));
    EXPECT_LE(off, row.tolerance + 1e-15) << name << ": x = " << d.x;
    const double log_mass = d.mass > 0 ? std::log(d.mass) : d.log_mass;
    EXPECT_NEAR(log_mass, static_cast<double>(logl(whole)), 1e-12 * std::fabs(static_cast<double>(logl(whole))) + 1e-13)
        << name;
  }
}

TEST(TiltedLattice, RepeatedCallsGiveIdenticalBitsAndSeedsAgree)
{
  const Problem p = tail_problem(Structure::kExchangeable, 10, 7.9);
  const mvn::TiltedResult first = tilted(p, 0, kReleps), again = tilted(p, 0, kReleps);
  EXPECT_EQ(first.value, again.value);
  EXPECT_EQ(first.log_value, again.log_value);
  EXPECT_EQ(first.error, again.error);
  EXPECT_EQ(first.points, again.points);
  const mvn::TiltedResult other = tilted(p, 0, kReleps, 7);
  EXPECT_NE(first.log_value, other.log_value);
  EXPECT_NEAR(other.log_value, p.log_reference, 3 * other.relative_error);
}

// An absolute tolerance is met in units of exp(psi*): an abseps a little above P (about
// 1.5e-30) ends at the second rule, the first that may stop; a point limit below the tolerance's need gives
// kPointCap with the last estimate.
TEST(TiltedLattice, AbsoluteToleranceAndPointCap)
{
  const Problem p = tail_problem(Structure::kAr1, 20, 4.7);
  const mvn::TiltedResult absolute = tilted(p, 1e-29, 0);
  EXPECT_EQ(absolute.status, mvn::TiltedResult::Status::kOk);
  EXPECT_EQ(absolute.points, static_cast<std::size_t>(mvn::kSovShifts) * (mvn::lattice_points(0) + mvn::lattice_points(1)));
  EXPECT_LE(absolute.error, 1e-29);
  EXPECT_NEAR(absolute.log_value, p.log_reference, 3 * absolute.relative_error);

  mvn::SovProblem problem;
  ASSERT_EQ(mvn::prepare_sov(20, p.lower.data(), p.upper.data(), p.matrix.data(), problem), mvn::SovStatus::kOk);
  mvn::SovOptions options;
  options.abseps = 0;
  options.releps = 1e-9;
  options.max_points = 20000;
  const mvn::TiltedResult capped = mvn::tilted_sov_probability(problem, options);
  EXPECT_EQ(capped.status, mvn::TiltedResult::Status::kPointCap);
  EXPECT_LE(capped.points, 20000u);
  EXPECT_NEAR(capped.log_value, p.log_reference, 3 * capped.relative_error + 1e-3);
}

// Levels of several rows (singular matrices), one variable, an empty rectangle: not tilted.
TEST(TiltedLattice, ProblemsThatAreNotTilted)
{
  struct Row {
    std::string name;
    std::vector<double> lower, upper, matrix;
  };
  const std::vector<Row> rows = {
      {"singular: X3 = X1", {1, 1, 1}, {kInf, kInf, kInf}, {1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5, 1}},
      {"one variable", {3}, {kInf}, {1}},
      {"empty: variance 0 outside its interval", {1, 2}, {kInf, kInf}, {1, 0, 0, 0}},
  };
  for (const Row& row : rows) {
    mvn::SovProblem problem;
    ASSERT_EQ(mvn::prepare_sov(static_cast<int>(row.lower.size()), row.lower.data(), row.upper.data(),
                               row.matrix.data(), problem),
              mvn::SovStatus::kOk)
        << row.name;
    EXPECT_FALSE(mvn::tilting_applies(problem)) << row.name;
  }
}

// sov_probability tilts where it pays: small P with a relative tolerance that binds, or a
// bound below 1e-300; otherwise the untilted integrand runs (and abseps alone is met by it).
TEST(TiltedLattice, SeparationOfVariablesTiltsWhereItPays)
{
  struct Row {
    std::string name;
    Problem problem;
    double abseps, releps;
    bool tilted;
    double log_tolerance;  // on log P
  };
  const Problem small = tail_problem(Structure::kExchangeable, 10, 3.9);          // about 1e-10
  const Problem ordinary = tail_problem(Structure::kExchangeable, 10, 0);         // 1/11
  const Problem underflowing = tail_problem(Structure::kExchangeable, 10, 28);    // below 1e-308
  const Problem ar1 = tail_problem(Structure::kAr1, 15, 8.2);                     // about 1e-60
  const std::vector<double> singular = {1, 0.5, 1, 0.5, 1, 0.5, 1, 0.5, 1};       // X3 = X1
  const Problem singular_small{{3, 3, 3}, {kInf, kInf, kInf}, singular, 0};
  const std::vector<Row> rows = {
      {"P 1e-10, relative tolerance", small, 0, kReleps, true, 3 * kReleps},
      {"P 1e-60 AR(1), relative tolerance", ar1, 0, kReleps, true, 3 * kReleps},
      {"P 1e-10, absolute tolerance binds", small, 1e-6, kReleps, false, kInf},
      {"P 1e-10, absolute tolerance only", small, 1e-6, 0, false, kInf},
      {"P 1/11, relative tolerance", ordinary, 0, kReleps, false, 3 * kReleps},
      {"P below 1e-308, absolute tolerance only", underflowing, 1e-6, 0, true, 0.05},
      {"singular, small P", singular_small, 0, kReleps, false, kInf},
  };
  for (const Row& row : rows) {
    const Problem& p = row.problem;
    mvn::SovOptions options;
    options.abseps = row.abseps;
    options.releps = row.releps;
    const mvn::SovResult r =
        mvn::sov_probability(static_cast<int>(p.lower.size()), p.lower.data(), p.upper.data(), p.matrix.data(), options);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << row.name;
    EXPECT_EQ(r.tilted, row.tilted) << row.name;
    if (std::isfinite(row.log_tolerance)) {
      EXPECT_NEAR(r.log_value, p.log_reference, row.log_tolerance) << row.name;
    }
    if (!r.tilted) {
      EXPECT_EQ(r.log_value, std::log(r.value)) << row.name;
    }
  }
}

// The rectangle-probability entry's lattice method carries the tilted log value over.
TEST(TiltedLattice, RectangleEntryCarriesTheLogValue)
{
  struct Row {
    std::string name;
    Problem problem;
  };
  const std::vector<Row> rows = {
      {"exchangeable 0.5, n = 20, P about 1e-100", tail_problem(Structure::kExchangeable, 20, 14.7)},
      {"AR(1) 0.7, n = 10, P about 1e-30", tail_problem(Structure::kAr1, 10, 6.6)},
      {"one-factor, n = 15, below 1e-308", tail_problem(Structure::kOneFactor, 15, 22)},
  };
  for (const Row& row : rows) {
    const Problem& p = row.problem;
    mvn::RectangleOptions options;
    options.abseps = 0;
    options.releps = kReleps;
    options.method = mvn::RectangleMethod::kLattice;
    mvn::RectangleResult r;
    const velmor::engine::Status status =
        mvn::rectangle_probability(p.lower.size(), p.lower.data(), p.upper.data(), p.matrix.data(), options, &r);
    ASSERT_TRUE(status.ok()) << row.name;
    EXPECT_EQ(r.method, mvn::RectangleMethod::kLattice) << row.name;
    EXPECT_NEAR(r.log_value, p.log_reference, 3 * kReleps) << row.name;
    EXPECT_LE(r.error, kReleps * r.value) << row.name;
  }
}

// Loadings of both signs, bands and tails on opposite sides, through sov_probability (which
// tilts them), against the factor integral.
TEST(TiltedLattice, SignedLoadingsAndBandsAgainstTheFactorIntegral)
{
  struct Row {
    std::string name;
    std::vector<double> loading, lower, upper;
  };
  const std::vector<Row> rows = {
      {"n = 6 signed loadings, tails on each loading's side (P 8e-8)", {0.8, -0.6, 0.7, -0.5, 0.9, -0.4},
       {3, -kInf, 3, -kInf, 3, -kInf}, {kInf, -3, kInf, -3, kInf, -3}},
      {"n = 8 bands (P 3e-8)", {0.5, 0.6, 0.7, 0.8, 0.5, 0.6, 0.7, 0.8}, {2, 2.5, 3, 3.5, 2, 2.5, 3, 3.5},
       {3, 3.5, 4, 4.5, 3, 3.5, 4, 4.5}},
      {"n = 12 bands on each loading's side (P 8e-13)", {0.7, -0.7, 0.7, -0.7, 0.7, -0.7, 0.7, -0.7, 0.7, -0.7, 0.7, -0.7},
       {4, -5, 4, -5, 4, -5, 4, -5, 4, -5, 4, -5}, {5, -4, 5, -4, 5, -4, 5, -4, 5, -4, 5, -4}},
      {"n = 16 tails on opposite sides (P 1e-31)",
       {0.3, 0.4, 0.5, 0.6, 0.3, 0.4, 0.5, 0.6, 0.3, 0.4, 0.5, 0.6, 0.3, 0.4, 0.5, 0.6},
       {2, -kInf, 2, -kInf, 2, -kInf, 2, -kInf, 2, -kInf, 2, -kInf, 2, -kInf, 2, -kInf},
       {kInf, -2, kInf, -2, kInf, -2, kInf, -2, kInf, -2, kInf, -2, kInf, -2, kInf, -2}},
  };
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.loading.size());
    std::vector<double> matrix(n * n);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j)
        matrix[i * n + j] = i == j ? 1.0 : row.loading[i] * row.loading[j];
    const mvn::FactorProbability reference =
        mvn::factor_rectangle_probability(row.lower.data(), row.upper.data(), row.loading.data(), n);
    ASSERT_TRUE(reference.status.ok()) << row.name;
    mvn::SovOptions options;
    options.abseps = 0;
    options.releps = kReleps;
    const mvn::SovResult r = mvn::sov_probability(n, row.lower.data(), row.upper.data(), matrix.data(), options);
    ASSERT_EQ(r.status, mvn::SovStatus::kOk) << row.name;
    EXPECT_TRUE(r.tilted) << row.name;
    EXPECT_LE(r.error, kReleps * r.value) << row.name;
    EXPECT_NEAR(r.value, reference.value, 3 * r.error) << row.name;
    EXPECT_NEAR(r.log_value, reference.log_value, 3 * kReleps) << row.name;
  }
}
