// Whether the lattice method's error figure holds: random rectangles of several
// structures, sizes, sides and tolerances, each against an independent reference
// (exchangeable and one-factor matrices, near-singular ones included, by the factor
// integral; AR(1) by the Markov recursion; n = 3 by the trivariate integral; random
// two-factor matrices by a tensor Gauss-Legendre rule over the two factors, here). The
// actual error may exceed the reported one (three standard errors over the shifts) in
// under 1 % of the cases, and never by more than a factor 3.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "mvn/bivariate.h"
#include "mvn/factor.h"
#include "mvn/legendre_rules.h"
#include "mvn/markov.h"
#include "mvn/sov.h"
#include "mvn/trivariate.h"

namespace mvn = velmor::engine::mvn;

namespace {

const double kInf = INFINITY;
const double kPi = 3.14159265358979323846;

// A reference is used only when its own error is this far below the tolerance.
constexpr double kReferenceShare = 1e-2;

// A 64-bit linear congruential generator whose product and sum wrap modulo 2^64. Its whole state
// is one number, so a seed fixes every later draw, and the order of the calls is part of what
// defines a problem.
struct Generator {
  std::uint64_t state;

  double uniform()
  {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // The top 53 bits become a fraction. The added half step keeps 0 out of the results: the
    // smallest value is 2^-54.
    return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
  }
  double between(double a, double b) { return a + (b - a) * uniform(); }
};

// kTrivariate needs n = 3, because its case in draw_problem fills a 3 x 3 matrix by fixed indices.
// The other structures take n from the row.
enum class Structure { kExchangeable, kOneFactor, kNearSingular, kAr1, kTrivariate, kTwoFactor };

const char* structure_name(Structure s)
{
  switch (s) {
    case Structure::kExchangeable: return "exchangeable";
    case Structure::kOneFactor: return "one-factor";
    case Structure::kNearSingular: return "near-singular one-factor";
    case Structure::kAr1: return "AR(1)";
    case Structure::kTrivariate: return "random n = 3";
    case Structure::kTwoFactor: return "random two-factor";
  }
  return "?";
}

struct Problem {
  int n = 0;
  std::vector<double> lower, upper, matrix;
  double reference = 0, reference_error = 0;
};

// Using erfc keeps the relative accuracy of the lower tail. Infinite arguments give exactly 0 or
// 1, so open sides need no special case.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Two-factor correlation R = L L' + diag(1 - |l_i|^2), L of n x 2: P is the integral over
// the factors (t1, t2) of phi(t1) phi(t2) prod_i P(a_i < l_i . t + s_i e_i < b_i), by a
// tensor rule of `panels` panels of 20-point Gauss-Legendre on [-9, 9] per factor.
double two_factor_integral(const std::vector<double>& loading, const Problem& p, int panels)
{
  // The normal mass beyond 9 is about 1e-19 on each side, far below the tolerances tested here.
  constexpr double kCut = 9;
  const double width = 2 * kCut / panels;
  std::vector<double> node, weight;
  for (int panel = 0; panel < panels; ++panel) {
    const double centre = -kCut + (panel + 0.5) * width;
    for (const mvn::LegendreNode& rule : mvn::kLegendreHigh) {
      // Maps the rule from [-1, 1] onto the panel; the factor 0.5 * width on the weight is the
      // Jacobian. With 12 panels the width is 1.5 and the first centre is -8.25.
      node.push_back(centre + 0.5 * width * rule.node);
      weight.push_back(0.5 * width * rule.weight);
    }
  }
  auto density = [](double t) { return std::exp(-0.5 * t * t) / std::sqrt(2 * kPi); };
  double total = 0;
  for (std::size_t i = 0; i < node.size(); ++i)
    for (std::size_t j = 0; j < node.size(); ++j) {
      double value = weight[i] * weight[j] * density(node[i]) * density(node[j]);
      // Given both factors the variables are independent, so their interval probabilities
      // multiply. Once the product reaches 0, the remaining variables cannot change it.
      for (int k = 0; k < p.n && value > 0; ++k) {
        const double l1 = loading[2 * k], l2 = loading[2 * k + 1];
        // The loadings must satisfy l1^2 + l2^2 < 1, or s is zero or NaN. The caller draws lengths
        // up to 0.9, which keeps s at about 0.44 or more.
        const double s = std::sqrt(1 - l1 * l1 - l2 * l2), mean = l1 * node[i] + l2 * node[j];
        value *= normal_cdf((p.upper[k] - mean) / s) - normal_cdf((p.lower[k] - mean) / s);
      }
      total += value;
    }
  return total;
}

// Bounds: one-sided (-inf, b) of probit type, or two-sided around a random centre.
void draw_bounds(Generator& g, bool two_sided, Problem& p)
{
  p.lower.resize(p.n);
  p.upper.resize(p.n);
  for (int i = 0; i < p.n; ++i) {
    if (two_sided) {
      const double centre = g.between(-1, 1), half = g.between(0.6, 2.0);
      p.lower[i] = centre - half;
      p.upper[i] = centre + half;
    } else {
      p.lower[i] = -kInf;
      p.upper[i] = g.between(-0.3, 2.2);
    }
  }
}

// Draws the bounds first, then the structure's parameters, fills the matrix, and computes the
// reference from those same parameters instead of from the matrix. Reordering any draw changes the
// problems that a given seed produces.
Problem draw_problem(Structure structure, int n, bool two_sided, Generator& g)
{
  Problem p;
  p.n = n;
  draw_bounds(g, two_sided, p);
  p.matrix.assign(static_cast<std::size_t>(n) * n, 0.0);
  // Writes both triangles, so the cases below need to visit only j <= i.
  auto set = [&](int i, int j, double r) { p.matrix[i * n + j] = p.matrix[j * n + i] = r; };
  switch (structure) {
    case Structure::kExchangeable: {
      const double rho = g.between(0.1, 0.8);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          set(i, j, i == j ? 1.0 : rho);
      const mvn::FactorProbability f = mvn::exchangeable_rectangle_probability(p.lower.data(), p.upper.data(), rho, n);
      p.reference = f.value;
      p.reference_error = f.error;
      break;
    }
    case Structure::kOneFactor:
    case Structure::kNearSingular: {
      std::vector<double> loading(n);
      for (int i = 0; i < n; ++i) {
        // Near-singular loadings give correlations between about 0.94 (0.97^2) and 0.99 (0.995^2)
        // in modulus. Both structures use one draw here, so the stream stays aligned between them.
        const double size = structure == Structure::kOneFactor ? g.between(0.1, 0.9) : g.between(0.97, 0.995);
        // About three in ten loadings are negative, so the matrix mixes positive and negative
        // correlations.
        loading[i] = g.uniform() < 0.3 ? -size : size;
      }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          set(i, j, i == j ? 1.0 : loading[i] * loading[j]);
      const mvn::FactorProbability f = mvn::factor_rectangle_probability(p.lower.data(), p.upper.data(), loading.data(), n);
      p.reference = f.value;
      p.reference_error = f.error;
      break;
    }
    case Structure::kAr1: {
      const double rho = g.uniform() < 0.25 ? g.between(-0.7, -0.2) : g.between(0.2, 0.9);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          set(i, j, std::pow(rho, i - j));
      const std::vector<double> neighbour(n - 1, rho);
      const mvn::MarkovProbability m =
          mvn::markov_rectangle_probability(p.lower.data(), p.upper.data(), neighbour.data(), n);
      p.reference = m.value;
      p.reference_error = m.error;
      break;
    }
    case Structure::kTrivariate: {
      // A random correlation matrix: normalised Gram matrix of three random vectors.
      double v[3][3];
      for (auto& row : v)
        for (double& x : row)
          x = g.between(-1, 1);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j <= i; ++j) {
          double dot = 0, ii = 0, jj = 0;
          for (int k = 0; k < 3; ++k) {
            // Dividing by both lengths turns the dot product into a cosine, which makes the matrix
            // positive semidefinite whatever the vectors are.
            dot += v[i][k] * v[j][k];
            ii += v[i][k] * v[i][k];
            jj += v[j][k] * v[j][k];
          }
          set(i, j, i == j ? 1.0 : dot / std::sqrt(ii * jj));
        }
      // Row-major entries (1,0), (2,0) and (2,1) of the 3 x 3 matrix.
      const double correlations[3] = {p.matrix[3], p.matrix[6], p.matrix[7]};
      mvn::Probability t;
      mvn::trivariate_rectangle(p.lower.data(), p.upper.data(), correlations, &t);
      p.reference = t.value;
      p.reference_error = t.error;
      break;
    }
    case Structure::kTwoFactor: {
      std::vector<double> loading(2 * n);
      for (int i = 0; i < n; ++i) {
        // The angles span 3.4 radians, slightly more than a half turn, so two loading vectors can
        // point in nearly opposite directions and give negative correlations.
        const double size = g.between(0.2, 0.9), angle = g.between(-1.2, 2.2);
        loading[2 * i] = size * std::cos(angle);
        loading[2 * i + 1] = size * std::sin(angle);
      }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j)
          set(i, j, i == j ? 1.0 : loading[2 * i] * loading[2 * j] + loading[2 * i + 1] * loading[2 * j + 1]);
      p.reference = two_factor_integral(loading, p, 12);
      // The error is estimated as the change against a coarser rule, with panels 2.25 wide instead
      // of 1.5.
      p.reference_error = std::fabs(p.reference - two_factor_integral(loading, p, 8));
      break;
    }
  }
  return p;
}

struct Row {
  Structure structure;
  int n;
  bool two_sided;
  double abseps;
  int problems;
};

}  // namespace

TEST(MvnCoverage, ErrorFigureCoversTheActualError)
{
  // kTrivariate is left out because its dimension is fixed; it gets its own rows below.
  const Structure kAll[] = {Structure::kExchangeable, Structure::kOneFactor, Structure::kNearSingular,
                            Structure::kAr1, Structure::kTwoFactor};
  std::vector<Row> rows;
  // Each side gives 2 trivariate rows of 6 problems and 5 * (5 + 3) = 40 rows of 3, so the two
  // sides make 264 problems.
  for (bool two_sided : {false, true}) {
    rows.push_back({Structure::kTrivariate, 3, two_sided, 1e-4, 6});
    rows.push_back({Structure::kTrivariate, 3, two_sided, 1e-6, 6});
    for (Structure s : kAll) {
      for (int n : {4, 7, 12, 25, 50})
        rows.push_back({s, n, two_sided, 1e-4, 3});
      for (int n : {4, 6, 9})
        rows.push_back({s, n, two_sided, 1e-6, 3});
    }
  }

  int cases = 0, misses = 0;
  double worst_ratio = 0;
  std::string worst;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    for (int k = 0; k < row.problems; ++k) {
      // The seed depends only on the row's position and the problem's number, so a problem can be
      // reproduced without running those before it. Inserting a row changes the problems of all
      // later rows.
      Generator g{1000003u * (r + 1) + 7919u * k};
      const Problem p = draw_problem(row.structure, row.n, row.two_sided, g);
      const std::string name = std::string(structure_name(row.structure)) + ", n = " + std::to_string(row.n) +
                               (row.two_sided ? ", two-sided" : ", one-sided") + ", abseps " +
                               std::to_string(row.abseps) + ", problem " + std::to_string(k);
      // The negated comparison also rejects a NaN error. At abseps 1e-4 the reference must be good
      // to 1e-6. A rejected problem fails the test and is not counted as a case.
      if (!(p.reference_error <= kReferenceShare * row.abseps)) {
        ADD_FAILURE() << name << ": the reference's error " << p.reference_error;
        continue;
      }
      mvn::SovOptions options;
      options.abseps = row.abseps;
      // Taken from the state left after the draws, giving a repeatable seed from 1 to 1000 that
      // varies with the problem.
      options.seed = 1 + g.state % 1000;
      const mvn::SovResult result = mvn::sov_probability(p.n, p.lower.data(), p.upper.data(), p.matrix.data(), options);
      if (result.status != mvn::SovStatus::kOk) {
        ADD_FAILURE() << name << ": status " << static_cast<int>(result.status);
        continue;
      }
      // The reference's own error is not the method's: it is taken off the difference.
      const double actual = std::fmax(0.0, std::fabs(result.value - p.reference) - p.reference_error);
      ++cases;
      if (actual > result.error)
        ++misses;
      // A reported error of 0 is acceptable only for an exact match; otherwise the ratio is
      // infinite and becomes the worst.
      const double ratio = result.error > 0 ? actual / result.error : (actual > 0 ? kInf : 0.0);
      if (ratio > worst_ratio) {
        worst_ratio = ratio;
        worst = name;
      }
      EXPECT_LE(actual, 3 * result.error) << name << ": value " << result.value << ", reference " << p.reference;
    }
  }
  RecordProperty("cases", cases);
  RecordProperty("misses", misses);
  RecordProperty("worst_ratio", std::to_string(worst_ratio));
  std::printf("coverage: %d cases, %d misses, worst ratio %.3f (%s)\n", cases, misses, worst_ratio, worst.c_str());
  // With all 264 cases counted the limit is 2.64, so two misses pass and three fail. If no case
  // was counted, 0 < 0 is false and the test fails too.
  EXPECT_LT(misses, 0.01 * cases) << misses << " misses of " << cases << ", worst ratio " << worst_ratio << " (" << worst << ")";
}
