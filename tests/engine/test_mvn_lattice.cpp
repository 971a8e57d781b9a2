// Rank-1 lattice rules: the component-by-component construction against a brute-force
// search of its criterion, the shipped table, and the convergence rate of the rules on
// smooth integrands with known integrals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mvn/lattice.h"

namespace mvn = velmor::engine::mvn;

namespace {

// The smallest criterion value over every candidate for component `dimensions`, the
// first dimensions - 1 components fixed: a direct search of the CBC step.
double brute_force_minimum(std::uint32_t points, std::vector<std::uint32_t> prefix, int dimensions)
{
  double best = INFINITY;
  for (std::uint32_t candidate = 1; candidate < points; ++candidate) {
    prefix[dimensions - 1] = candidate;
    best = std::fmin(best, mvn::lattice_squared_error(points, prefix.data(), dimensions));
  }
  return best;
}

void expect_componentwise_minimal(std::uint32_t points, const std::uint32_t* generator,
                                  int dimensions, const char* what)
{
  std::vector<std::uint32_t> prefix(generator, generator + dimensions);
  for (int d = 2; d <= dimensions; ++d) {
    const double chosen = mvn::lattice_squared_error(points, prefix.data(), d);
    const double best = brute_force_minimum(points, prefix, d);
    EXPECT_LE(chosen, best * (1 + 1e-12)) << what << ": N = " << points << ", component " << d;
  }
}

}  // namespace

TEST(MvnLattice, ConstructionMinimisesEachComponent)
{
  struct Row {
    std::uint32_t points;
    int dimensions;
  };
  const Row rows[] = {{31, 8}, {61, 8}, {127, 6}, {251, 5}, {509, 4}, {1021, 3}};
  for (const Row& row : rows) {
    std::vector<std::uint32_t> generator;
    ASSERT_TRUE(mvn::construct_lattice(row.points, row.dimensions, generator)) << row.points;
    ASSERT_EQ(generator.size(), static_cast<std::size_t>(row.dimensions));
    EXPECT_EQ(generator[0], 1u);
    expect_componentwise_minimal(row.points, generator.data(), row.dimensions, "constructed");
  }
}

TEST(MvnLattice, ConstructionRejectsNonPrimes)
{
  const std::uint32_t rows[] = {0, 1, 2, 9, 15, 1024, 65535};
  for (std::uint32_t points : rows) {
    std::vector<std::uint32_t> generator{7};
    EXPECT_FALSE(mvn::construct_lattice(points, 4, generator)) << points;
    EXPECT_TRUE(generator.empty()) << points;
  }
}

TEST(MvnLattice, TableRulesArePrimeDoublingAndComponentwiseMinimal)
{
  for (int rule = 0; rule < mvn::kLatticeRules; ++rule) {
    const std::uint32_t points = mvn::lattice_points(rule);
    for (std::uint32_t d = 2; d * d <= points; ++d)
      ASSERT_NE(points % d, 0u) << "rule " << rule << " has a composite count " << points;
    if (rule > 0) {
      const double ratio = static_cast<double>(points) / mvn::lattice_points(rule - 1);
      EXPECT_GT(ratio, 1.9) << "rule " << rule;
      EXPECT_LT(ratio, 2.1) << "rule " << rule;
    }
    const std::uint32_t* z = mvn::lattice_generator(rule);
    EXPECT_EQ(z[0], 1u) << "rule " << rule;
    for (int j = 0; j < mvn::kLatticeDimensions; ++j) {
      EXPECT_GE(z[j], 1u) << "rule " << rule << ", component " << j;
      EXPECT_LE(z[j], points / 2) << "rule " << rule << ", component " << j;
    }
  }
  EXPECT_EQ(mvn::lattice_points(0), 31u);
  EXPECT_GT(mvn::lattice_points(mvn::kLatticeRules - 1), 1000000u);
  // The small rules' leading components against the direct search.
  const int dimensions[] = {8, 8, 6, 5};
  for (int rule = 0; rule < 4; ++rule)
    expect_componentwise_minimal(mvn::lattice_points(rule), mvn::lattice_generator(rule),
                                 dimensions[rule], "table");
}

namespace {

// prod_j exp(a_j x_j), a_j = 1/j^2 (the weights of the construction), through the tent transform; integral prod (e^a - 1)/a.
double exponential_product(const double* x, int d)
{
  double value = 1;
  for (int j = 0; j < d; ++j)
    value *= std::exp((1 - std::fabs(2 * x[j] - 1)) / ((j + 1) * (j + 1)));
  return value;
}

double exponential_product_integral(int d)
{
  double value = 1;
  for (int j = 0; j < d; ++j) {
    const double a = 1.0 / ((j + 1) * (j + 1));
    value *= std::expm1(a) / a;
  }
  return value;
}

// prod_j (1 + b_j (x_j^2 - x_j + 1/6)), b_j = 6 / j^2: periodic, Fourier coefficients
// falling as 1/h^2; integral 1.
double bernoulli_product(const double* x, int d)
{
  double value = 1;
  for (int j = 0; j < d; ++j)
    value *= 1 + 6.0 / ((j + 1) * (j + 1)) * (x[j] * x[j] - x[j] + 1.0 / 6.0);
  return value;
}

double bernoulli_product_integral(int) { return 1; }

double lattice_error(int rule, int d, double (*f)(const double*, int), double integral)
{
  const std::uint32_t points = mvn::lattice_points(rule);
  const std::uint32_t* z = mvn::lattice_generator(rule);
  std::vector<double> x(d);
  double sum = 0;
  for (std::uint32_t k = 0; k < points; ++k) {
    for (int j = 0; j < d; ++j)
      x[j] = static_cast<double>(static_cast<std::uint64_t>(k) * z[j] % points) / points;
    sum += f(x.data(), d);
  }
  return std::fabs(sum / points - integral);
}

}  // namespace

// Rules of this smoothness converge as N^(-2) up to logarithms. The least-squares slope of
// log error against log N over rules 3..13 (251 to 262 139 points) must be at most -1.5,
// far steeper than the -1/2 of random points.
TEST(MvnLattice, SmoothIntegrandsConvergeAtTheLatticeRate)
{
  struct Row {
    const char* name;
    double (*f)(const double*, int);
    double (*integral)(int);
    int dimensions;
  };
  const Row rows[] = {
      {"exp product, tent, d = 4", exponential_product, exponential_product_integral, 4},
      {"exp product, tent, d = 8", exponential_product, exponential_product_integral, 8},
      {"Bernoulli product, d = 4", bernoulli_product, bernoulli_product_integral, 4},
      {"Bernoulli product, d = 10", bernoulli_product, bernoulli_product_integral, 10},
  };
  const int first_rule = 3, last_rule = 13;
  const double maximum_slope = -1.5;
  for (const Row& row : rows) {
    const double integral = row.integral(row.dimensions);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const int count = last_rule - first_rule + 1;
    for (int rule = first_rule; rule <= last_rule; ++rule) {
      const double x = std::log(static_cast<double>(mvn::lattice_points(rule)));
      const double y = std::log(lattice_error(rule, row.dimensions, row.f, integral));
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
    EXPECT_LE(slope, maximum_slope) << row.name;
  }
}

// The randomized lattice integral against closed forms, in blocks and point by point:
// the smooth products above (the tent transform keeps the uniform measure, so each
// keeps its integral on the periodised points it is handed), a tolerance met with an
// error figure that covers the actual error, and the same bits both ways.
TEST(MvnLattice, RandomizedIntegralMeetsTheToleranceOnClosedForms)
{
  struct Row {
    const char* name;
    double (*f)(const double*, int);
    double (*integral)(int);
    int dimensions;
    double abseps;
  };
  const Row rows[] = {
      {"exp product, d = 2, 1e-6", exponential_product, exponential_product_integral, 2, 1e-6},
      {"exp product, d = 6, 1e-6", exponential_product, exponential_product_integral, 6, 1e-6},
      {"exp product, d = 20, 1e-4", exponential_product, exponential_product_integral, 20, 1e-4},
      {"Bernoulli product, d = 5, 1e-6", bernoulli_product, bernoulli_product_integral, 5, 1e-6},
      {"Bernoulli product, d = 40, 1e-4", bernoulli_product, bernoulli_product_integral, 40, 1e-4},
  };
  for (const Row& row : rows) {
    mvn::LatticeOptions options;
    options.abseps = row.abseps;
    options.seed = 17;
    const int d = row.dimensions;
    auto pointwise = [&](const double* w) { return row.f(w, d); };
    const mvn::LatticeIntegral one = mvn::lattice_integral(d, pointwise, options);
    std::vector<double> point(d);
    auto block = [&](const double* w, int, double* values) {
      for (int p = 0; p < mvn::kLatticeBlock; ++p) {
        for (int j = 0; j < d; ++j)
          point[j] = w[j * mvn::kLatticeBlock + p];
        values[p] = pointwise(point.data());
      }
    };
    const mvn::LatticeIntegral blocks = mvn::lattice_integral_blocks(d, block, options);
    EXPECT_TRUE(one.met) << row.name;
    EXPECT_LE(one.error, row.abseps) << row.name;
    EXPECT_LE(std::fabs(one.value - row.integral(d)), one.error) << row.name;
    EXPECT_EQ(one.value, blocks.value) << row.name;
    EXPECT_EQ(one.error, blocks.error) << row.name;
    EXPECT_EQ(one.points, blocks.points) << row.name;
    EXPECT_GE(one.points, static_cast<std::size_t>(mvn::kLatticeShifts) *
                              (mvn::lattice_points(0) + mvn::lattice_points(1)))
        << row.name << ": the tolerance is met at the second rule at the earliest";
  }
}
