// Separation-of-variables rectangle probabilities against independent references:
// orthant closed forms, products of normal probabilities, one-factor integrals and an
// AR(1) forward recursion computed here by Simpson's rule, and reduced problems for
// singular matrices; the error estimate's coverage; the fault statuses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mvn/sov.h"

namespace mvn = velmor::engine::mvn;

namespace {

const double kInf = INFINITY;
const double kPi = 3.14159265358979323846;

// Reference normal functions from the C library's erfc, independent of the engine's.
double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * kPi); }

// Composite Simpson rule of f over [a, b] with `intervals` (even) pieces.
double simpson(const std::function<double(double)>& f, double a, double b, int intervals)
{
  const double h = (b - a) / intervals;
  double sum = f(a) + f(b);
  for (int i = 1; i < intervals; ++i)
    sum += (i % 2 ? 4 : 2) * f(a + i * h);
  return sum * h / 3;
}

// One-factor correlation R_ij = l_i l_j (i != j): P = int phi(t) prod_i [Phi((b_i - l_i t)/s_i)
// - Phi((a_i - l_i t)/s_i)] dt, s_i = sqrt(1 - l_i^2).
double factor_integral(const std::vector<double>& loading, const std::vector<double>& lower,
                       const std::vector<double>& upper)
{
  auto integrand = [&](double t) {
    double value = density(t);
    for (std::size_t i = 0; i < loading.size(); ++i) {
      const double s = std::sqrt(1 - loading[i] * loading[i]);
      value *= Phi((upper[i] - loading[i] * t) / s) - Phi((lower[i] - loading[i] * t) / s);
    }
    return value;
  };
  return simpson(integrand, -12, 12, 6000);
}

std::vector<double> factor_matrix(const std::vector<double>& loading)
{
  const int n = static_cast<int>(loading.size());
  std::vector<double> r(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      r[i * n + j] = i == j ? 1.0 : loading[i] * loading[j];
  return r;
}

std::vector<double> ar1_matrix(int n, double rho)
{
  std::vector<double> r(n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      r[i * n + j] = std::pow(rho, std::abs(i - j));
  return r;
}

// AR(1) rectangle by the forward recursion f_1 = phi on (a_1, b_1),
// f_{k+1}(x) = int f_k(u) phi((x - rho u)/s)/s du, P = int f_n, on Simpson grids of each
// interval (infinite bounds cut at +-9).
double ar1_recursion(double rho, const std::vector<double>& lower, const std::vector<double>& upper)
{
  const int grid = 1200;
  const double cut = 9, s = std::sqrt(1 - rho * rho);
  auto nodes = [&](int k) {
    std::vector<double> x(grid + 1);
    const double a = std::fmax(lower[k], -cut), b = std::fmin(upper[k], cut);
    for (int i = 0; i <= grid; ++i)
      x[i] = a + (b - a) * i / grid;
    return x;
  };
  auto weights = [&](const std::vector<double>& x) {
    std::vector<double> w(grid + 1);
    const double h = (x[grid] - x[0]) / grid;
    for (int i = 0; i <= grid; ++i)
      w[i] = h / 3 * (i == 0 || i == grid ? 1 : (i % 2 ? 4 : 2));
    return w;
  };
  std::vector<double> x = nodes(0), w = weights(x), f(grid + 1);
  for (int i = 0; i <= grid; ++i)
    f[i] = density(x[i]);
  for (std::size_t k = 1; k < lower.size(); ++k) {
    std::vector<double> next_x = nodes(static_cast<int>(k)), next_f(grid + 1);
    for (int i = 0; i <= grid; ++i) {
      double sum = 0;
      for (int j = 0; j <= grid; ++j)
        sum += w[j] * f[j] * density((next_x[i] - rho * x[j]) / s) / s;
      next_f[i] = sum;
    }
    x = next_x;
    f = next_f;
    w = weights(x);
  }
  double total = 0;
  for (int i = 0; i <= grid; ++i)
    total += w[i] * f[i];
  return total;
}

mvn::SovResult run(const std::vector<double>& lower, const std::vector<double>& upper,
                   const std::vector<double>& matrix, double abseps = 1e-6, double releps = 0)
{
  mvn::SovOptions options;
  options.abseps = abseps;
  options.releps = releps;
  return mvn::sov_probability(static_cast<int>(lower.size()), lower.data(), upper.data(), matrix.data(),
                              options);
}

struct Case {
  std::string name;
  std::vector<double> lower, upper, matrix;
  double reference;
  double tolerance;
  double abseps = 1e-6;
};

void expect_cases(const std::vector<Case>& cases)
{
  const double releps = 0;
  for (const Case& c : cases) {
    const double abseps = c.abseps;
    const mvn::SovResult r = run(c.lower, c.upper, c.matrix, abseps, releps);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << c.name;
    EXPECT_NEAR(r.value, c.reference, c.tolerance) << c.name << " (error estimate " << r.error << ")";
    EXPECT_LE(r.error, std::fmax(abseps, releps * std::fabs(r.value))) << c.name;
  }
}

std::vector<double> filled(int n, double v) { return std::vector<double>(n, v); }

std::vector<double> equicorrelated(int n, double rho)
{
  return factor_matrix(filled(n, std::sqrt(rho)));
}

}  // namespace

TEST(MvnSov, QuantileInvertsTheNormalFunction)
{
  const double rows[] = {1e-300, 1e-100, 1e-20, 1e-10, 1e-5, 0.01, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99};
  for (double p : rows) {
    const double q = mvn::normal_quantile(p);
    EXPECT_NEAR(Phi(q) / p, 1, 1e-12) << "p = " << p;
    const double complement = mvn::normal_quantile(1 - p);
    if (p >= 1e-10) {
      EXPECT_NEAR(Phi(-complement) / p, 1, 1e-15 / p + 1e-12) << "1 - p, p = " << p;
    }
  }
  EXPECT_EQ(mvn::normal_quantile(0.5), 0.0);
  EXPECT_EQ(mvn::normal_quantile(0), -38.5);
  EXPECT_EQ(mvn::normal_quantile(1), 38.5);
}

// P(X > 0) = 1/8 + (asin r12 + asin r13 + asin r23) / (4 pi) for n = 3, and 1/(n+1) for
// an equicorrelated orthant with r = 1/2; a covariance matrix has the orthant of its
// correlation matrix.
TEST(MvnSov, OrthantClosedForms)
{
  auto trivariate = [](double r12, double r13, double r23) {
    return 0.125 + (std::asin(r12) + std::asin(r13) + std::asin(r23)) / (4 * kPi);
  };
  auto matrix3 = [](double r12, double r13, double r23) {
    return std::vector<double>{1, r12, r13, r12, 1, r23, r13, r23, 1};
  };
  std::vector<Case> cases = {
      {"n=3 (0.5, 0.3, 0.2)", filled(3, 0), filled(3, kInf), matrix3(0.5, 0.3, 0.2),
       trivariate(0.5, 0.3, 0.2), 3e-6},
      {"n=3 (-0.4, 0.3, 0.6)", filled(3, 0), filled(3, kInf), matrix3(-0.4, 0.3, 0.6),
       trivariate(-0.4, 0.3, 0.6), 3e-6},
      {"n=3 (-0.45, -0.45, -0.1)", filled(3, -kInf), filled(3, 0), matrix3(-0.45, -0.45, -0.1),
       trivariate(-0.45, -0.45, -0.1), 3e-6},
      {"n=3 (0.99, 0.98, 0.97)", filled(3, 0), filled(3, kInf), matrix3(0.99, 0.98, 0.97),
       trivariate(0.99, 0.98, 0.97), 3e-6},
      {"n=3, upper triangle not read", filled(3, 0), filled(3, kInf), {1, NAN, NAN, 0.5, 1, NAN, 0.3, 0.2, 1},
       trivariate(0.5, 0.3, 0.2), 3e-6},
      {"n=3 covariance diag (4, 1, 9)", filled(3, 0), filled(3, kInf),
       {4, 0.5 * 2 * 1, 0.3 * 2 * 3, 0.5 * 2 * 1, 1, 0.2 * 1 * 3, 0.3 * 2 * 3, 0.2 * 1 * 3, 9},
       trivariate(0.5, 0.3, 0.2), 3e-6},
      {"n=4 r=1/2", filled(4, 0), filled(4, kInf), equicorrelated(4, 0.5), 1.0 / 5, 3e-6},
      {"n=5 r=1/2", filled(5, 0), filled(5, kInf), equicorrelated(5, 0.5), 1.0 / 6, 3e-6},
      {"n=10 r=1/2", filled(10, 0), filled(10, kInf), equicorrelated(10, 0.5), 1.0 / 11, 3e-5, 1e-5},
      {"n=20 r=1/2 lower orthant", filled(20, -kInf), filled(20, 0), equicorrelated(20, 0.5),
       1.0 / 21, 3e-5, 1e-5},
  };
  expect_cases(cases);
}

TEST(MvnSov, IndependentIsAProductOfNormalProbabilities)
{
  struct Row {
    std::vector<double> lower, upper;
  };
  const Row rows[] = {
      {{-1, -kInf, 0.5, -2, 0}, {1, 0.3, kInf, 2.5, 0.1}},
      {{-kInf, -kInf, -kInf}, {-1, -2, -3}},
      {{3, 4, -1, -1, -1, -1, -1, -1}, {kInf, kInf, 1, 1, 1, 1, 1, 1}},
      {filled(mvn::kSovMaxDimension, -2.5), filled(mvn::kSovMaxDimension, kInf)},
  };
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.lower.size());
    std::vector<double> identity(n * n, 0.0);
    double product = 1;
    for (int i = 0; i < n; ++i) {
      identity[i * n + i] = 1;
      product *= Phi(row.upper[i]) - Phi(row.lower[i]);
    }
    const mvn::SovResult r = run(row.lower, row.upper, identity, 1e-6, 1e-6);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << "n = " << n;
    EXPECT_NEAR(r.value / product, 1, 1e-12) << "n = " << n;
  }
}

// Exchangeable and one-factor rectangles against the factor integral.
TEST(MvnSov, OneFactorRectangles)
{
  struct Row {
    std::string name;
    std::vector<double> loading, lower, upper;
    double abseps, tolerance;
  };
  std::vector<Row> rows = {
      {"exchangeable n=5 r=0.3", filled(5, std::sqrt(0.3)), {-1, -0.5, -kInf, 0, -2},
       {1, 2, 0.5, kInf, 0.7}, 1e-6, 3e-6},
      {"exchangeable n=10 r=0.6", filled(10, std::sqrt(0.6)), filled(10, -1.5), filled(10, 2), 1e-5, 3e-5},
      {"exchangeable n=20 r=0.2 one-sided", filled(20, std::sqrt(0.2)), filled(20, -kInf), filled(20, 1.5),
       1e-5, 3e-5},
      {"exchangeable n=20 r=0.9 two-sided", filled(20, std::sqrt(0.9)), filled(20, -2), filled(20, 1), 1e-4,
       3e-4},
      {"one-factor n=7 mixed signs", {0.9, -0.7, 0.5, 0.3, -0.2, 0.8, -0.6},
       {-1, -kInf, 0, -0.5, -2, -kInf, -1}, {1, 0.5, kInf, 1.5, 2, 1, kInf}, 1e-6, 3e-6},
  };
  for (const Row& row : rows) {
    const double reference = factor_integral(row.loading, row.lower, row.upper);
    const mvn::SovResult r = run(row.lower, row.upper, factor_matrix(row.loading), row.abseps);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << row.name;
    EXPECT_NEAR(r.value, reference, row.tolerance) << row.name << " (error estimate " << r.error << ")";
  }
}

// At tight tolerances the integral is far from them after the first rules, and the
// variable order is searched; whichever order is taken, the integral and its error figure
// are those of the rectangle.
TEST(MvnSov, SearchedOrderKeepsTheIntegral)
{
  struct Row {
    std::string name;
    std::vector<double> loading, lower, upper;
    double abseps;
  };
  const std::vector<Row> rows = {
      {"one-factor n=6 two-sided", {0.9, -0.7, 0.5, 0.3, -0.2, 0.8}, {-1, -0.5, -2, -1.5, -0.3, -1},
       {1.5, 2, 0.2, 1, 2.5, 0.8}, 2e-7},
      {"one-factor n=8 one-sided", {0.8, 0.6, -0.5, 0.7, 0.4, -0.3, 0.9, 0.5}, filled(8, -kInf),
       {1.2, 0.4, 1.9, 0.8, 1.5, 2.2, 0.6, 1.1}, 1e-6},
      {"exchangeable n=10 r=0.5 two-sided", filled(10, std::sqrt(0.5)), filled(10, -1.8), filled(10, 1.4),
       1e-6},
  };
  for (const Row& row : rows) {
    const double reference = factor_integral(row.loading, row.lower, row.upper);
    const mvn::SovResult r = run(row.lower, row.upper, factor_matrix(row.loading), row.abseps);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << row.name;
    EXPECT_GT(r.orders, 1) << row.name;
    EXPECT_LE(r.error, row.abseps) << row.name;
    EXPECT_NEAR(r.value, reference, 3 * row.abseps) << row.name << " (error estimate " << r.error << ")";
  }
}

// A given order is the order of the levels; a dependent variable still joins the level of
// the last variable it depends on.
TEST(MvnSov, GivenVariableOrderIsKept)
{
  const std::vector<double> regular = factor_matrix({0.9, -0.7, 0.5, 0.3, 0.6});
  const std::vector<double> lower = filled(5, -1), upper = filled(5, 1);
  const std::vector<int> order = {3, 0, 4, 1, 2};
  mvn::SovProblem problem;
  ASSERT_EQ(mvn::prepare_sov(5, lower.data(), upper.data(), regular.data(), problem, order.data()),
            mvn::SovStatus::kOk);
  EXPECT_EQ(problem.variable, order);

  // Variable 2 is a copy of variable 0: rank 3 of 4, the copy in the level of variable 0.
  std::vector<double> singular = factor_matrix({0.8, 0.5, 0.8, -0.4});
  singular[2 * 4 + 0] = singular[0 * 4 + 2] = 1;
  const std::vector<int> copy_first = {2, 1, 3, 0};
  ASSERT_EQ(mvn::prepare_sov(4, lower.data(), upper.data(), singular.data(), problem, copy_first.data()),
            mvn::SovStatus::kOk);
  EXPECT_EQ(problem.rank, 3);
  EXPECT_EQ(problem.level_begin, (std::vector<int>{0, 2, 3, 4}));
  EXPECT_EQ(problem.variable, (std::vector<int>{0, 2, 1, 3}));  // level 0: rows by index
}

TEST(MvnSov, Ar1RectanglesAgainstTheForwardRecursion)
{
  struct Row {
    double rho;
    std::vector<double> lower, upper;
  };
  const Row rows[] = {
      {0.5, {-1, -1, -1, -1, -1}, {1, 1, 1, 1, 1}},
      {0.8, {-kInf, -0.5, 0, -kInf, -1, -2}, {0.5, kInf, 1.5, 1, kInf, 0}},
      {-0.6, {-1, 0, -1, 0, -1, 0, -1}, {kInf, kInf, kInf, kInf, kInf, kInf, kInf}},
      {0.9, {-2, -2, -2, -2, -2, -2, -2, -2, -2, -2}, {0, 0.5, 1, 1.5, 2, 2, 1.5, 1, 0.5, 0}},
  };
  for (const Row& row : rows) {
    const int n = static_cast<int>(row.lower.size());
    const double reference = ar1_recursion(row.rho, row.lower, row.upper);
    const mvn::SovResult r = run(row.lower, row.upper, ar1_matrix(n, row.rho), 1e-6);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << "n = " << n << ", rho = " << row.rho;
    EXPECT_NEAR(r.value, reference, 3e-6) << "n = " << n << ", rho = " << row.rho << " (error estimate "
                                          << r.error << ")";
  }
}

// Singular matrices against the reduced problem: a duplicated (or negated) variable
// intersects its bounds with the original's; a rank-2 matrix of three variables
// X = A Z is the planar integral over z1 of the interval its three bounds leave to z2.
TEST(MvnSov, SingularMatricesAgainstTheReducedProblem)
{
  const double r = 0.4, s = std::sqrt(1 - r * r);
  // X3 = X1 and X3 = -X1, with X2 correlated r with X1.
  auto pair_probability = [&](double a1, double b1, double a2, double b2) {
    return simpson([&](double x) { return density(x) * (Phi((b2 - r * x) / s) - Phi((a2 - r * x) / s)); },
                   a1, b1, 20000);
  };
  const std::vector<double> duplicate = {1, r, 1, r, 1, r, 1, r, 1};
  const std::vector<double> negated = {1, r, -1, r, 1, -r, -1, -r, 1};
  // Rank 2: rows of A are unit vectors at angles 0, 1, 2.2 radians.
  const double angle[3] = {0, 1, 2.2};
  std::vector<double> rank2(9);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      rank2[i * 3 + j] = std::cos(angle[i] - angle[j]);
  // The first row (angle 0) bounds z1 itself, the other two an interval of z2.
  auto planar = [&](const std::vector<double>& a, const std::vector<double>& b) {
    auto inner = [&](double z1) {
      double lo = -kInf, hi = kInf;
      for (int i = 1; i < 3; ++i) {
        const double c1 = std::cos(angle[i]), c2 = std::sin(angle[i]);
        lo = std::fmax(lo, (a[i] - c1 * z1) / c2);
        hi = std::fmin(hi, (b[i] - c1 * z1) / c2);
      }
      return lo < hi ? density(z1) * (Phi(hi) - Phi(lo)) : 0.0;
    };
    return simpson(inner, std::fmax(a[0], -12.0), std::fmin(b[0], 12.0), 400000);
  };
  // Zero variance: X2 = 0 is inside (-1, 1), so the probability is that of X1 and X3.
  const std::vector<double> zero_variance = {1, 0, r, 0, 0, 0, r, 0, 1};

  std::vector<Case> cases = {
      {"duplicate", {-1, -0.5, -0.3}, {1.2, kInf, 2}, duplicate, pair_probability(-0.3, 1.2, -0.5, 1e300), 2e-6},
      {"negated duplicate", {-1, -0.5, -0.3}, {1.2, 1, 2}, negated, pair_probability(-1, 0.3, -0.5, 1), 2e-6},
      {"duplicate, disjoint bounds", {-1, -0.5, 1.5}, {1.2, 1, 2}, duplicate, 0, 1e-15},
      {"rank 2 of 3", {-1, -0.5, -1.5}, {1, 1.5, 0.8}, rank2, planar({-1, -0.5, -1.5}, {1, 1.5, 0.8}), 2e-6},
      {"rank 2 of 3, orthant: the sector (2.2 - pi/2, pi/2)", {0, 0, 0}, {kInf, kInf, kInf}, rank2,
       (kPi - 2.2) / (2 * kPi), 2e-6},
      {"zero variance inside", {-1, -1, -0.5}, {1, 1, 2}, zero_variance, pair_probability(-1, 1, -0.5, 2), 2e-6},
      {"zero variance outside", {-1, 0, -0.5}, {1, 1, 2}, zero_variance, 0, 0},
  };
  expect_cases(cases);
  const mvn::SovResult rank = run({-1, -0.5, -1.5}, {1, 1.5, 0.8}, rank2);
  EXPECT_EQ(rank.rank, 2);
}

// Random one-factor problems (n = 3..12, mixed one- and two-sided bounds) at abseps 1e-3
// and 1e-4: the actual error may exceed the reported error (three standard errors) in a
// few per cent of cases at most, and never by more than a factor 3.
TEST(MvnSov, ErrorEstimateCoversTheActualError)
{
  std::uint64_t state = 12345;
  auto uniform = [&]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) * 0x1.0p-53;
  };
  const int problems = 60;
  int misses = 0;
  double worst_ratio = 0;
  for (int p = 0; p < problems; ++p) {
    const int n = 3 + static_cast<int>(uniform() * 10);
    std::vector<double> loading(n), lower(n), upper(n);
    for (int i = 0; i < n; ++i) {
      loading[i] = 1.8 * uniform() - 0.9;
      const double centre = 3 * uniform() - 1.5, width = 0.5 + 3 * uniform();
      const double kind = uniform();
      lower[i] = kind < 0.25 ? -kInf : centre - width / 2;
      upper[i] = kind > 0.75 ? kInf : centre + width / 2;
    }
    const double abseps = p % 2 ? 1e-3 : 1e-4;
    const double reference = factor_integral(loading, lower, upper);
    const mvn::SovResult r = run(lower, upper, factor_matrix(loading), abseps);
    ASSERT_EQ(r.status, mvn::SovStatus::kOk) << "problem " << p;
    const double actual = std::fabs(r.value - reference);
    if (actual > r.error)
      ++misses;
    worst_ratio = std::fmax(worst_ratio, actual / r.error);
    EXPECT_LE(actual, 3 * r.error) << "problem " << p << ", n = " << n << ", value " << r.value
                                   << ", reference " << reference;
  }
  RecordProperty("misses", misses);
  RecordProperty("worst_ratio", std::to_string(worst_ratio));
  EXPECT_LE(misses, problems / 20) << "misses " << misses << " of " << problems << ", worst ratio "
                                   << worst_ratio;
}

// The error figure is three standard errors of the estimate, not a loose bound: over
// many seeds the root-mean-square actual error is about a third of the mean reported
// error. One-factor problems of 8 to 16 variables, where the lattice error falls slowly
// enough that the figure comes from the shifts' spread (a bound from the previous rule
// would make it larger); the band allows for the spread of 32 seeds' errors.
TEST(MvnSov, ErrorFigureIsThreeStandardErrors)
{
  struct Row {
    std::string name;
    std::vector<double> loading, lower, upper;
    double abseps;
  };
  const std::vector<double> mixed = {0.9, -0.7, 0.5, 0.3, -0.2, 0.8, -0.6, 0.4};
  std::vector<double> mixed16 = mixed;
  mixed16.insert(mixed16.end(), mixed.rbegin(), mixed.rend());
  const std::vector<Row> rows = {
      {"one-factor n = 8, one-sided, 1e-4", mixed, filled(8, -kInf), filled(8, 1.2), 1e-4},
      {"one-factor n = 8, two-sided, 3e-5", mixed, filled(8, -1.5), filled(8, 1), 3e-5},
      {"one-factor n = 16, one-sided, 1e-4", mixed16, filled(16, -kInf), filled(16, 1.8), 1e-4},
      {"one-factor n = 16, two-sided, 1e-4", mixed16, filled(16, -2), filled(16, 1.5), 1e-4},
  };
  const int seeds = 32;
  const double lowest = 0.55, highest = 1.6;  // rms error / (mean figure / 3)
  for (const Row& row : rows) {
    const double reference = factor_integral(row.loading, row.lower, row.upper);
    const std::vector<double> matrix = factor_matrix(row.loading);
    double squares = 0, figures = 0;
    for (int s = 0; s < seeds; ++s) {
      mvn::SovOptions options;
      options.abseps = row.abseps;
      options.seed = 1000 + s;
      const mvn::SovResult r = mvn::sov_probability(static_cast<int>(row.lower.size()), row.lower.data(),
                                                    row.upper.data(), matrix.data(), options);
      ASSERT_EQ(r.status, mvn::SovStatus::kOk) << row.name << ", seed " << options.seed;
      squares += (r.value - reference) * (r.value - reference);
      figures += r.error;
    }
    const double ratio = std::sqrt(squares / seeds) / (figures / seeds / 3);
    EXPECT_GE(ratio, lowest) << row.name;
    EXPECT_LE(ratio, highest) << row.name;
    std::printf("%s: rms error / (figure / 3) = %.3f\n", row.name.c_str(), ratio);
  }
}

TEST(MvnSov, RepeatedCallsGiveIdenticalBits)
{
  const std::vector<double> lower = {-1, -0.5, -kInf, 0, -2, -1}, upper = {1, 2, 0.5, kInf, 0.7, 1};
  const std::vector<double> matrix = factor_matrix({0.5, 0.6, -0.7, 0.8, 0.3, 0.4});
  const mvn::SovResult first = run(lower, upper, matrix, 1e-5);
  const mvn::SovResult second = run(lower, upper, matrix, 1e-5);
  EXPECT_EQ(std::memcmp(&first.value, &second.value, sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(&first.error, &second.error, sizeof(double)), 0);
  EXPECT_EQ(first.points, second.points);
  mvn::SovOptions other;
  other.abseps = 1e-5;
  other.seed = 7;
  const mvn::SovResult reseeded = mvn::sov_probability(6, lower.data(), upper.data(), matrix.data(), other);
  EXPECT_NE(reseeded.value, first.value);
  EXPECT_NEAR(reseeded.value, first.value, first.error + reseeded.error);
}

TEST(MvnSov, PointCapReturnsTheLastEstimate)
{
  const std::vector<double> lower = filled(6, -1), upper = filled(6, 1.5);
  mvn::SovOptions options;
  options.abseps = 0;
  options.max_points = 100000;
  const std::vector<double> matrix = equicorrelated(6, 0.3);
  const mvn::SovResult r = mvn::sov_probability(6, lower.data(), upper.data(), matrix.data(), options);
  EXPECT_EQ(r.status, mvn::SovStatus::kPointCap);
  EXPECT_LE(r.points, options.max_points);
  EXPECT_GT(r.points, options.max_points / 4);
  EXPECT_NEAR(r.value, factor_integral(filled(6, std::sqrt(0.3)), lower, upper), 1e-4);
  EXPECT_GT(r.error, 0);
}

TEST(MvnSov, BadInputGetsAStatus)
{
  const double nan = NAN;
  struct Row {
    std::string name;
    int n;
    std::vector<double> lower, upper, matrix;
    mvn::SovStatus status;
  };
  const std::vector<double> r3 = {1, 0.2, 0.1, 0.2, 1, 0.3, 0.1, 0.3, 1};
  const std::vector<Row> rows = {
      {"n = 0", 0, {0}, {1}, {1}, mvn::SovStatus::kBadSize},
      {"n too large", mvn::kSovMaxDimension + 1, filled(102, 0), filled(102, 1), filled(102 * 102, 0),
       mvn::SovStatus::kBadSize},
      {"NaN lower", 3, {0, nan, 0}, {1, 1, 1}, r3, mvn::SovStatus::kNonFinite},
      {"NaN upper", 3, {0, 0, 0}, {1, 1, nan}, r3, mvn::SovStatus::kNonFinite},
      {"infinite matrix entry", 3, {0, 0, 0}, {1, 1, 1}, {1, 0.2, 0.1, kInf, 1, 0.3, 0.1, 0.3, 1},
       mvn::SovStatus::kNonFinite},
      {"NaN diagonal", 3, {0, 0, 0}, {1, 1, 1}, {1, 0.2, 0.1, 0.2, nan, 0.3, 0.1, 0.3, 1},
       mvn::SovStatus::kNonFinite},
      {"lower > upper", 3, {0, 2, 0}, {1, 1, 1}, r3, mvn::SovStatus::kBoundsReversed},
      {"not semi-definite", 3, {0, 0, 0}, {1, 1, 1}, {1, 0.9, 0.9, 0.9, 1, -0.9, 0.9, -0.9, 1},
       mvn::SovStatus::kNotPsd},
      {"correlation above 1", 2, {0, 0}, {1, 1}, {1, 1.2, 1.2, 1}, mvn::SovStatus::kNotPsd},
      {"negative variance", 2, {0, 0}, {1, 1}, {-1, 0, 0, 1}, mvn::SovStatus::kNotPsd},
      {"zero variance, nonzero covariance", 2, {-1, -1}, {1, 1}, {1, 0.5, 0.5, 0}, mvn::SovStatus::kNotPsd},
      {"singular block inconsistent", 3, {-1, -1, -1}, {1, 1, 1}, {1, 1, 0, 1, 1, 0.5, 0, 0.5, 1},
       mvn::SovStatus::kNotPsd},
  };
  for (const Row& row : rows) {
    const mvn::SovResult r = mvn::sov_probability(row.n, row.lower.data(), row.upper.data(), row.matrix.data());
    EXPECT_EQ(r.status, row.status) << row.name;
    EXPECT_TRUE(std::isnan(r.value)) << row.name;
  }
  const double bound = 0, unit = 1;
  EXPECT_EQ(mvn::sov_probability(1, nullptr, &bound, &unit).status, mvn::SovStatus::kBadSize);
  EXPECT_EQ(mvn::sov_probability(1, &bound, &bound, nullptr).status, mvn::SovStatus::kBadSize);

  struct OptionRow {
    std::string name;
    double abseps, releps;
    std::size_t max_points;
  };
  const OptionRow option_rows[] = {
      {"NaN abseps", nan, 0, 1000}, {"negative abseps", -1e-6, 0, 1000},
      {"negative releps", 1e-6, -1, 1000}, {"no points", 1e-6, 0, 0}};
  for (const OptionRow& row : option_rows) {
    mvn::SovOptions options;
    options.abseps = row.abseps;
    options.releps = row.releps;
    options.max_points = row.max_points;
    const mvn::SovResult r = mvn::sov_probability(3, filled(3, 0).data(), filled(3, 1).data(), r3.data(), options);
    EXPECT_EQ(r.status, mvn::SovStatus::kBadOption) << row.name;
  }
}

// Degenerate rectangles: an empty interval, all-infinite bounds, one variable.
TEST(MvnSov, DegenerateRectangles)
{
  const std::vector<double> r3 = {1, 0.2, 0.1, 0.2, 1, 0.3, 0.1, 0.3, 1};
  std::vector<Case> cases = {
      {"equal bounds", {0, 0.5, 0}, {1, 0.5, 1}, r3, 0, 0},
      {"whole space", filled(3, -kInf), filled(3, kInf), r3, 1, 1e-15},
      {"both at +inf", {0, kInf, 0}, {1, kInf, 1}, r3, 0, 0},
      {"one variable", {-1}, {2}, {4}, Phi(1) - Phi(-0.5), 1e-15},
  };
  expect_cases(cases);
}

// Small probabilities asked for to a relative tolerance: upper-tail rectangles, whose
// intervals are sampled through upper tail areas, against the factor integral.
TEST(MvnSov, SmallProbabilitiesToARelativeTolerance)
{
  struct Row {
    std::string name;
    std::vector<double> loading, lower, upper;
  };
  const std::vector<Row> rows = {
      {"n=5 r=0.5, X > 3", filled(5, std::sqrt(0.5)), filled(5, 3), filled(5, kInf)},
      {"n=8 r=0.6, X > 2", filled(8, std::sqrt(0.6)), filled(8, 2), filled(8, kInf)},
      {"n=6 one-factor, two-sided tails", {0.8, 0.6, 0.7, 0.5, 0.9, 0.4}, {2, 2.5, 3, 2, 2.2, 1.5},
       {kInf, 4, kInf, 6, kInf, 3}},
      {"n=4 r=0.2, X < -3", filled(4, std::sqrt(0.2)), filled(4, -kInf), filled(4, -3)},
  };
  const double releps = 1e-3;
  for (const Row& row : rows) {
    const double reference = factor_integral(row.loading, row.lower, row.upper);
    const mvn::SovResult r = run(row.lower, row.upper, factor_matrix(row.loading), 0, releps);
    EXPECT_EQ(r.status, mvn::SovStatus::kOk) << row.name;
    EXPECT_NEAR(r.value / reference, 1, 3 * releps) << row.name << ": reference " << reference;
    EXPECT_LE(r.error, releps * r.value) << row.name;
  }
}
