// Markov (AR(1)-type) rectangle probabilities: zero neighbour correlations give products
// of normal probabilities; orthants of two and three constrained variables have closed
// forms (also at the ends of long chains whose other variables are open, whose
// correlations are then products of neighbour correlations); rectangles of one to fifty
// variables (rho -0.95 to 0.99, binary and ordinal, gaps, probabilities down to 1e-170)
// agree to 1e-10 relative, within the reported error, with a recursion on fine
// Gauss-Legendre panels in long double computed here; the gradient of log P matches
// closed forms and Richardson differences of the value; bad input is refused; AR(1)
// neighbour correlations from positions; the detection of Markov matrices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gauss_legendre.h"
#include "mvn/markov.h"
#include "normal_reference.h"

namespace {

using velmor::engine::kInvalidArgument;
using velmor::engine::kNonFiniteValue;
using velmor::engine::kOk;
using velmor::engine::testing::gauss_legendre;
using velmor::engine::Status;
using velmor::engine::mvn::ar1_neighbour_correlations;
using velmor::engine::mvn::detect_markov;
using velmor::engine::mvn::markov_rectangle_gradient;
using velmor::engine::mvn::markov_rectangle_probability;
using velmor::engine::mvn::MarkovError;

constexpr double kInf = INFINITY;
constexpr double kPi = 3.14159265358979323846;

using velmor::engine::testing::normal_mass;

struct Chain {
  std::vector<double> lower;
  std::vector<double> upper;
  std::vector<double> neighbour;
};

Chain ar1_chain(int n, double rho, double lower, double upper) {
  return Chain{std::vector<double>(n, lower), std::vector<double>(n, upper),
               std::vector<double>(n - 1, rho)};
}

Chain probit_chain(int n, double rho) {
  Chain c = ar1_chain(n, rho, -kInf, kInf);
  for (int i = 0; i < n; ++i) {
    const double eta = -1.0 + 2.0 * ((i * 5) % n) / n;
    if (i % 2 == 0) c.upper[i] = eta; else c.lower[i] = eta;
  }
  return c;
}

// log P by the forward recursion on panels of 12-point Gauss-Legendre rules, the sums in
// long double and the values rescaled at each step. Each interval is cut to its finite
// ends, an open end kReach beyond the other end or 0 (or, for a one-sided interval away
// from 0, 60 / |end| beyond it, where the density has fallen by e^-60); panels are half
// a scale wide (the kernel scales s_(k-1), s_k / |c_k|, 1 and the inverse of a far end).
// The tests' rectangles are not pulled beyond the cuts by their neighbours.
double reference_log_probability(const Chain& c) {
  constexpr int kOrder = 12;
  constexpr double kReach = 13.0;
  constexpr double kPanelScales = 0.5;
  std::vector<long double> rule_nodes, rule_weights;
  gauss_legendre(kOrder, &rule_nodes, &rule_weights);
  const long double sqrt_2pi = sqrtl(2 * 3.141592653589793238462643383279502884L);
  const std::size_t n = c.lower.size();
  std::vector<double> x_prev;
  std::vector<long double> f_prev;
  long double log_scale = 0;
  for (std::size_t k = 0; k < n; ++k) {
    double lo = c.lower[k], hi = c.upper[k];
    if (std::isinf(lo)) lo = hi < 0.0 ? hi - std::min(kReach, 60.0 / -hi) : std::min(hi, 0.0) - kReach;
    if (std::isinf(hi)) hi = lo > 0.0 ? lo + std::min(kReach, 60.0 / lo) : std::max(lo, 0.0) + kReach;
    double scale = 1.0;
    if (k > 0) scale = std::min(scale, std::sqrt(1.0 - c.neighbour[k - 1] * c.neighbour[k - 1]));
    if (k + 1 < n && c.neighbour[k] != 0.0)
      scale = std::min(scale, std::sqrt(1.0 - c.neighbour[k] * c.neighbour[k]) / std::fabs(c.neighbour[k]));
    if (lo > 0.0) scale = std::min(scale, 1.0 / lo);
    if (hi < 0.0) scale = std::min(scale, -1.0 / hi);
    const int panels = std::max(1, static_cast<int>(std::ceil((hi - lo) / (kPanelScales * scale))));
    const long double width = (static_cast<long double>(hi) - lo) / panels;
    std::vector<double> x;
    std::vector<long double> f;
    for (int p = 0; p < panels; ++p) {
      for (int i = 0; i < kOrder; ++i) {
        x.push_back(static_cast<double>(lo + width * (p + 0.5L + 0.5L * rule_nodes[i])));
        f.push_back(0.5L * width * rule_weights[i]);
      }
    }
    if (k == 0) {
      for (std::size_t i = 0; i < x.size(); ++i) f[i] *= expl(-0.5L * x[i] * x[i]) / sqrt_2pi;
    } else {
      const double rho = c.neighbour[k - 1], s = std::sqrt((1.0 - rho) * (1.0 + rho));
      // Terms with |z| above kCut (below e^-700) are left out: the sources where
      // |x_i - rho x_j| <= kCut s, found in the sorted nodes.
      constexpr double kCut = 37.4;
      for (std::size_t i = 0; i < x.size(); ++i) {
        std::size_t from = 0, to = x_prev.size();
        if (rho != 0.0) {
          const double a = (x[i] - kCut * s) / rho, b = (x[i] + kCut * s) / rho;
          from = std::lower_bound(x_prev.begin(), x_prev.end(), std::min(a, b)) - x_prev.begin();
          to = std::upper_bound(x_prev.begin(), x_prev.end(), std::max(a, b)) - x_prev.begin();
        }
        long double sum = 0;
        for (std::size_t j = from; j < to; ++j) {
          const double z = (x[i] - rho * x_prev[j]) / s;
          sum += f_prev[j] * std::exp(-0.5 * z * z);
        }
        f[i] *= sum / (s * sqrt_2pi);
      }
    }
    const long double largest = *std::max_element(f.begin(), f.end());
    for (long double& v : f) v /= largest;
    log_scale += logl(largest);
    x_prev.swap(x);
    f_prev.swap(f);
  }
  long double total = 0;
  for (long double v : f_prev) total += v;
  return static_cast<double>(log_scale + logl(total));
}

// Chains of probit-type rectangles: thresholds spread over [-2, 2] by the golden ratio,
// bounds from above and below in runs of three (binary), or ordinal categories of cut
// points -1, 0.3, 1.2 moving by one every few positions; gaps of 1 to 3 positions
// (neighbour rho^gap) where asked.
enum class Pattern { kBinary, kOrdinal };
Chain probit_rectangles(int n, double rho, Pattern pattern, bool gaps) {
  Chain c = ar1_chain(n, rho, -kInf, kInf);
  const double cuts[] = {-kInf, -1.0, 0.3, 1.2, kInf};
  for (int i = 0; i < n; ++i) {
    const double eta = -2.0 + 4.0 * std::fmod(0.6180339887498949 * (i + 1), 1.0);
    const bool above = (i / 3) % 2 == 1;
    if (pattern == Pattern::kOrdinal) {
      const int category = (i / 4 + (i / 3) % 2) % 4;
      c.lower[i] = cuts[category];
      c.upper[i] = cuts[category + 1];
    } else if (above) {
      c.lower[i] = eta;
    } else {
      c.upper[i] = eta;
    }
  }
  if (gaps)
    for (int i = 0; i + 1 < n; ++i) c.neighbour[i] = std::pow(rho, 1 + (i * 5) % 3);
  return c;
}

TEST(MarkovProbability, ZeroCorrelationsGiveProductsOfNormalProbabilities) {
  struct Row {
    const char* name;
    Chain chain;
  } rows[] = {
      {"one variable", {{-1.0}, {2.0}, {}}},
      {"mixed ends", {{-kInf, 0.5, -1.0, 3.0}, {0.2, kInf, 1.0, 3.5}, {0.0, 0.0, 0.0}}},
      {"far tails", {{10.0, -kInf, 25.0}, {kInf, -8.0, kInf}, {0.0, 0.0}}},
  };
  for (const Row& row : rows) {
    long double log_reference = 0;
    for (std::size_t i = 0; i < row.chain.lower.size(); ++i)
      log_reference += logl(normal_mass(row.chain.lower[i], row.chain.upper[i]));
    const auto r = markov_rectangle_probability(row.chain.lower.data(), row.chain.upper.data(),
                                                row.chain.neighbour.data(), row.chain.lower.size());
    ASSERT_EQ(r.status.code, kOk) << row.name;
    EXPECT_NEAR(r.log_value, double(log_reference), 1e-12 * std::max(1.0L, fabsl(log_reference)))
        << row.name;
  }
}

// Orthant P(X_i < 0 for the constrained i) of a chain whose other variables are open;
// the constrained variables' correlations are the products of the neighbour
// correlations between them.
TEST(MarkovProbability, OrthantsMatchClosedForms) {
  struct Row {
    const char* name;
    std::vector<double> neighbour;
    std::vector<int> constrained;  // two or three indices, increasing
  } rows[] = {
      {"n=2 rho=0.3", {0.3}, {0, 1}},
      {"n=2 rho=-0.5", {-0.5}, {0, 1}},
      {"n=2 rho=0.99", {0.99}, {0, 1}},
      {"n=2 rho=-0.95", {-0.95}, {0, 1}},
      {"n=3 rho=0.6", {0.6, 0.6}, {0, 1, 2}},
      {"n=3 mixed", {0.9, -0.4}, {0, 1, 2}},
      {"n=3 rho=0.99", {0.99, 0.99}, {0, 1, 2}},
      {"n=3 rho=-0.95", {-0.95, -0.95}, {0, 1, 2}},
      {"n=5 ends only", {0.9, 0.8, 0.95, 0.7}, {0, 4}},
      {"n=20 three of them", std::vector<double>(19, 0.97), {0, 9, 19}},
      {"n=50 three of them", std::vector<double>(49, 0.99), {0, 20, 49}},
      {"n=50 alternating", std::vector<double>(49, -0.95), {0, 25, 49}},
      // Neighbour correlations so near 1 that the grids are held to their panel limit.
      {"n=2 rho=0.99999", {0.99999}, {0, 1}},
      {"n=2 rho=-0.9999", {-0.9999}, {0, 1}},
      {"n=5 ends only, rho=0.9999", std::vector<double>(4, 0.9999), {0, 4}},
  };
  for (const Row& row : rows) {
    const std::size_t n = row.neighbour.size() + 1;
    std::vector<double> lower(n, -kInf), upper(n, kInf);
    for (int i : row.constrained) upper[i] = 0.0;
    auto correlation = [&](int i, int j) {
      double product = 1.0;
      for (int k = i; k < j; ++k) product *= row.neighbour[k];
      return product;
    };
    const auto& c = row.constrained;
    const double reference =
        c.size() == 2 ? 0.25 + std::asin(correlation(c[0], c[1])) / (2 * kPi)
                      : 0.125 + (std::asin(correlation(c[0], c[1])) + std::asin(correlation(c[0], c[2])) +
                                 std::asin(correlation(c[1], c[2]))) / (4 * kPi);
    const auto r = markov_rectangle_probability(lower.data(), upper.data(), row.neighbour.data(), n);
    ASSERT_EQ(r.status.code, kOk) << row.name;
    EXPECT_NEAR(r.value, reference, 1e-10 * reference) << row.name;
    EXPECT_LE(r.relative_error, 1e-9) << row.name;
  }
}

TEST(MarkovProbability, RectanglesMatchLongDoubleGaussLegendreRecursion) {
  struct Row {
    std::string name;
    Chain chain;
  };
  std::vector<Row> rows = {
      {"n=4 rho=0.5 two-sided", ar1_chain(4, 0.5, -1.0, 1.5)},
      {"n=5 rho=0.9 probit", probit_chain(5, 0.9)},
      {"n=6 rho=-0.7 probit", probit_chain(6, -0.7)},
      {"n=4 rho=0.99 two-sided", ar1_chain(4, 0.99, -0.5, 1.0)},
      {"n=5 rho=-0.95 probit", probit_chain(5, -0.95)},
      {"n=6 varied neighbours", {{-2.0, -kInf, 0.0, -1.0, 0.3, -kInf}, {1.0, 0.4, kInf, 0.0, 2.0, 1.0},
                                 {0.2, -0.6, 0.85, 0.95, -0.3}}},
      // Small probabilities, relative.
      {"tail 1e-8: n=5 rho=0.5 above 3", ar1_chain(5, 0.5, 3.0, kInf)},
      {"tail 1e-11: n=4 rho=0.9 above 6", ar1_chain(4, 0.9, 6.0, kInf)},
      {"tail 1e-25: n=6 rho=0.3 above 5", ar1_chain(6, 0.3, 5.0, kInf)},
      {"tail 1e-53: n=6 rho=0.2 below -7", ar1_chain(6, 0.2, -kInf, -7.0)},
      {"tail 1e-98: n=8 rho=0.2 below -8.5", ar1_chain(8, 0.2, -kInf, -8.5)},
      {"narrow boxes n=5 rho=0.8", ar1_chain(5, 0.8, 0.9, 1.1)},
  };
  // One to fifty positions, rho from -0.95 to 0.99, binary and ordinal, with and without gaps.
  int index = 0;
  for (int n : {1, 2, 3, 7, 12, 25, 50}) {
    for (double rho : {-0.95, -0.6, 0.3, 0.9, 0.99}) {
      const Pattern pattern = index % 2 == 0 ? Pattern::kBinary : Pattern::kOrdinal;
      const bool gaps = index % 3 == 2;
      ++index;
      rows.push_back({"n=" + std::to_string(n) + " rho=" + std::to_string(rho) +
                          (pattern == Pattern::kBinary ? " binary" : " ordinal") + (gaps ? " gaps" : ""),
                      probit_rectangles(n, rho, pattern, gaps)});
    }
  }
  for (const Row& row : rows) {
    const Chain& c = row.chain;
    const double reference = reference_log_probability(c);
    const auto r = markov_rectangle_probability(c.lower.data(), c.upper.data(), c.neighbour.data(),
                                                c.lower.size());
    ASSERT_EQ(r.status.code, kOk) << row.name;
    const double actual = std::fabs(r.log_value - reference);
    EXPECT_LE(actual, 1e-10) << row.name << " log reference " << reference;
    // The estimate covers the error (the reference's own, near 1e-15 relative, allowed for).
    EXPECT_LE(actual, r.relative_error + 1e-15 * std::fabs(reference)) << row.name << " estimate " << r.relative_error;
    // ... and stays useful: it is the 16-point rule's difference, far above the
    // 20-point rule's error for long chains of high correlation.
    EXPECT_LE(r.relative_error, 1e-8) << row.name << " estimate " << r.relative_error << " actual " << actual;
  }
}

struct Gradient {
  std::vector<double> lower, upper, neighbour;  // d log P by each argument
};

Gradient analytic_gradient(const Chain& c, MarkovError error, velmor::engine::mvn::MarkovProbability* result) {
  const std::size_t n = c.lower.size();
  Gradient g{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n > 1 ? n - 1 : 1)};
  *result = markov_rectangle_gradient(c.lower.data(), c.upper.data(), c.neighbour.data(), n, error,
                                      g.lower.data(), g.upper.data(), g.neighbour.data());
  g.neighbour.resize(n - 1);
  return g;
}

double log_probability(const Chain& c) {
  return markov_rectangle_probability(c.lower.data(), c.upper.data(), c.neighbour.data(), c.lower.size())
      .log_value;
}

// d log P / d argument by central differences of log P at steps h and h / 2, combined
// by Richardson's extrapolation (error of order h^4).
double numeric_derivative(Chain c, std::vector<double> Chain::*member, std::size_t k, double h) {
  const double centre = (c.*member)[k];
  auto difference = [&](double step) {
    (c.*member)[k] = centre + step;
    const double up = log_probability(c);
    (c.*member)[k] = centre - step;
    const double down = log_probability(c);
    return (up - down) / (2 * step);
  };
  const double coarse = difference(h), fine = difference(h / 2);
  return fine + (fine - coarse) / 3;
}

// Derivatives of log P in closed form: at zero correlations, a product of normal
// masses m_k, d log P / d b_k = phi(b_k) / m_k and, from the bivariate density's
// d/drho = d^2/dx dy, d log P / d c_k = (phi(a_k) - phi(b_k)) (phi(a_(k+1)) - phi(b_(k+1)))
// / (m_k m_(k+1)); the orthant of two variables of correlation r, P = 1/4 + asin(r) / 2pi,
// d log P / d r = 1 / (2 pi sqrt(1 - r^2) P), d log P / d b = phi(0) / 2 / P.
TEST(MarkovGradient, MatchesClosedForms) {
  auto phi = [](double x) { return std::isinf(x) ? 0.0 : std::exp(-0.5 * x * x) / std::sqrt(2 * kPi); };
  struct Row {
    std::string name;
    Chain chain;
    Gradient expected;
  };
  std::vector<Row> rows;
  for (const Chain& c : {Chain{{-1.0}, {2.0}, {}}, Chain{{-kInf}, {-6.0}, {}}, Chain{{3.0}, {kInf}, {}},
                         Chain{{-kInf, 0.5, -1.0, 3.0}, {0.2, kInf, 1.0, 3.5}, {0.0, 0.0, 0.0}},
                         Chain{{-2.0, -kInf, 0.3}, {-1.5, -4.0, kInf}, {0.0, 0.0}}}) {
    const std::size_t n = c.lower.size();
    Gradient g{std::vector<double>(n), std::vector<double>(n), std::vector<double>(n - 1)};
    std::vector<double> mass(n);
    for (std::size_t k = 0; k < n; ++k) {
      mass[k] = double(normal_mass(c.lower[k], c.upper[k]));
      g.lower[k] = -phi(c.lower[k]) / mass[k];
      g.upper[k] = phi(c.upper[k]) / mass[k];
    }
    for (std::size_t k = 0; k + 1 < n; ++k)
      g.neighbour[k] = (phi(c.lower[k]) - phi(c.upper[k])) * (phi(c.lower[k + 1]) - phi(c.upper[k + 1])) /
                       (mass[k] * mass[k + 1]);
    rows.push_back({"zero correlations, n=" + std::to_string(n) + " from " + std::to_string(c.lower[0]), c, g});
  }
  for (double r : {0.3, -0.5, 0.9, 0.99, -0.95, 0.99999, -0.9999}) {
    const double p = 0.25 + std::asin(r) / (2 * kPi);
    const double bound = phi(0.0) * 0.5 / p;
    rows.push_back({"orthant n=2 r=" + std::to_string(r), ar1_chain(2, r, -kInf, 0.0),
                    {{0.0, 0.0}, {bound, bound}, {1.0 / (2 * kPi * std::sqrt(1 - r * r) * p)}}});
  }
  // Ends of a chain of three with an open middle: correlation c0 c1 between them.
  {
    const double c0 = 0.8, c1 = -0.6, r = c0 * c1, p = 0.25 + std::asin(r) / (2 * kPi);
    const double dr = 1.0 / (2 * kPi * std::sqrt(1 - r * r) * p), bound = phi(0.0) * 0.5 / p;
    rows.push_back({"orthant of the ends, n=3", {{-kInf, -kInf, -kInf}, {0.0, kInf, 0.0}, {c0, c1}},
                    {{0.0, 0.0, 0.0}, {bound, 0.0, bound}, {dr * c1, dr * c0}}});
  }
  for (const Row& row : rows) {
    velmor::engine::mvn::MarkovProbability r;
    const Gradient g = analytic_gradient(row.chain, MarkovError::kSkip, &r);
    ASSERT_EQ(r.status.code, kOk) << row.name;
    const std::size_t n = row.chain.lower.size();
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(g.lower[k], row.expected.lower[k], 1e-9 * std::max(1.0, std::fabs(row.expected.lower[k])))
          << row.name << " lower " << k;
      EXPECT_NEAR(g.upper[k], row.expected.upper[k], 1e-9 * std::max(1.0, std::fabs(row.expected.upper[k])))
          << row.name << " upper " << k;
    }
    for (std::size_t k = 0; k + 1 < n; ++k)
      EXPECT_NEAR(g.neighbour[k], row.expected.neighbour[k], 1e-9 * std::max(1.0, std::fabs(row.expected.neighbour[k])))
          << row.name << " neighbour " << k;
  }
}

TEST(MarkovGradient, MatchesRichardsonDifferencesOfTheValue) {
  struct Row {
    std::string name;
    Chain chain;
  } rows[] = {
      {"n=2 rho=0.5 two-sided", ar1_chain(2, 0.5, -1.0, 1.5)},
      {"n=4 rho=0.5 two-sided", ar1_chain(4, 0.5, -1.0, 1.5)},
      {"n=5 rho=0.9 probit", probit_chain(5, 0.9)},
      {"n=6 rho=-0.7 probit", probit_chain(6, -0.7)},
      {"n=10 rho=0.6 probit", probit_chain(10, 0.6)},
      {"n=8 rho=0.95 probit", probit_chain(8, 0.95)},
      {"n=5 rho=-0.95 probit", probit_chain(5, -0.95)},
      {"n=4 rho=0.99 two-sided", ar1_chain(4, 0.99, -0.5, 1.0)},
      {"n=6 varied neighbours, ordinal", {{-2.0, -kInf, 0.0, -1.0, 0.3, -kInf}, {1.0, 0.4, kInf, 0.0, 2.0, 1.0},
                                          {0.2, -0.6, 0.85, 0.95, -0.3}}},
      {"n=5 gaps rho=0.7", {{-kInf, 0.5, -kInf, -0.2, -kInf}, {1.0, kInf, -0.3, kInf, 0.8},
                            {0.7, 0.49, 0.7, 0.343}}},
      {"tail 1e-11: n=4 rho=0.9 above 6", ar1_chain(4, 0.9, 6.0, kInf)},
      {"tail 1e-53: n=6 rho=0.2 below -7", ar1_chain(6, 0.2, -kInf, -7.0)},
      {"n=20 rho=0.8 probit", probit_chain(20, 0.8)},
      {"n=50 rho=0.9 binary", probit_rectangles(50, 0.9, Pattern::kBinary, false)},
      {"n=30 rho=0.6 ordinal gaps", probit_rectangles(30, 0.6, Pattern::kOrdinal, true)},
  };
  for (const Row& row : rows) {
    const Chain& c = row.chain;
    const std::size_t n = c.lower.size();
    velmor::engine::mvn::MarkovProbability r, with_error;
    const Gradient g = analytic_gradient(c, MarkovError::kSkip, &r);
    ASSERT_EQ(r.status.code, kOk) << row.name;
    EXPECT_TRUE(std::isnan(r.relative_error)) << row.name;
    const Gradient same = analytic_gradient(c, MarkovError::kEstimate, &with_error);
    const auto value = markov_rectangle_probability(c.lower.data(), c.upper.data(), c.neighbour.data(), n);
    EXPECT_EQ(r.log_value, value.log_value) << row.name;
    EXPECT_EQ(with_error.relative_error, value.relative_error) << row.name;
    auto check = [&](double analytic, std::vector<double> Chain::*member, std::size_t k, double h, const char* what) {
      const double reference = numeric_derivative(c, member, k, h);
      EXPECT_NEAR(analytic, reference, 1e-8 * std::max(1.0, std::fabs(reference)))
          << row.name << " d log P / d " << what << " " << k;
    };
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isfinite(c.lower[k])) check(g.lower[k], &Chain::lower, k, 1e-3, "lower");
      if (std::isfinite(c.upper[k])) check(g.upper[k], &Chain::upper, k, 1e-3, "upper");
      EXPECT_EQ(same.lower[k], g.lower[k]) << row.name;
    }
    for (std::size_t k = 0; k + 1 < n; ++k)
      check(g.neighbour[k], &Chain::neighbour, k, std::min(1e-3, (1 - std::fabs(c.neighbour[k])) / 200), "neighbour");
  }
}

TEST(MarkovGradient, RefusesWhatHasNoGradient) {
  const double lower[] = {-1.0, 0.0}, upper[] = {1.0, 2.0}, neighbour[] = {0.5}, point[] = {0.5, 0.0};
  const double far[] = {1e200, 0.0}, open[] = {kInf, kInf}, nan_bound[] = {NAN, 0.0};
  double d_lower[2] = {-7.0, -7.0}, d_upper[2] = {-7.0, -7.0}, d_neighbour[1] = {-7.0};
  struct Row {
    const char* name;
    const double *lower, *upper;
    double *d_lower, *d_upper, *d_neighbour;
    int code;
  } rows[] = {
      {"no lower derivatives", lower, upper, nullptr, d_upper, d_neighbour, kInvalidArgument},
      {"no neighbour derivatives", lower, upper, d_lower, d_upper, nullptr, kInvalidArgument},
      {"empty interval", point, point, d_lower, d_upper, d_neighbour, kInvalidArgument},
      {"beyond the log range", far, open, d_lower, d_upper, d_neighbour, kInvalidArgument},
      {"NaN bound", nan_bound, upper, d_lower, d_upper, d_neighbour, kNonFiniteValue},
  };
  for (const Row& row : rows) {
    const auto r = markov_rectangle_gradient(row.lower, row.upper, neighbour, 2, MarkovError::kEstimate,
                                             row.d_lower, row.d_upper, row.d_neighbour);
    EXPECT_EQ(r.status.code, row.code) << row.name;
    EXPECT_TRUE(std::isnan(r.value)) << row.name;
    EXPECT_FALSE(r.status.message.empty()) << row.name;
    EXPECT_EQ(d_lower[0], -7.0) << row.name;
    EXPECT_EQ(d_upper[1], -7.0) << row.name;
    EXPECT_EQ(d_neighbour[0], -7.0) << row.name;
  }
}

// Far-out rectangles of neighbour correlations near -1 (log P about -3e4, sums that
// fall to the subnormal range) and near 1 (grids held to their panel limit): a value
// with a finite error and a consistent log, never a fault or NaN.
TEST(MarkovProbability, ExtremeChainsGiveAValue) {
  struct Row {
    const char* name;
    Chain chain;
  } rows[] = {
      {"n=11 alternating signs, c near -0.9995, bounds above",
       {{1.1328977456257672, 2.2208688536664631, 1.7019442306185866, -0.3026033012832503, 0.293908877007929, -kInf,
         2.6130452388454675, 0.4523144501655274, 2.4896476663318321, -kInf, -2.2797328239243466},
        {kInf, kInf, kInf, kInf, kInf, 0.78399209668569281, kInf, kInf, kInf, -1.553448829509215, kInf},
        {-0.99956265253474708, -0.99942406235056769, -0.99937461326725352, -0.99958035703083203,
         -0.99935096715988503, -0.99914554950584511, -0.99945868281776451, -0.99968707988374939,
         -0.9997321241939594, -0.99957905481067}}},
      {"n=5 a jump across 1.3 at c = 0.9998",
       {{2.1501595388952515, 1.1742849656088783, -kInf, -kInf, 2.3025620447815358},
        {kInf, kInf, -2.9897715184100937, 1.3329377013607075, kInf},
        {0.99917371002834132, 0.99988372343568321, 0.99984865558384983, 0.99982191723754621}}},
      {"n=6 c = 0.999999 probit", probit_chain(6, 0.999999)},
      {"n=8 c = -0.99999 probit", probit_chain(8, -0.99999)},
  };
  for (const Row& row : rows) {
    const Chain& c = row.chain;
    const auto r = markov_rectangle_probability(c.lower.data(), c.upper.data(), c.neighbour.data(), c.lower.size());
    ASSERT_EQ(r.status.code, kOk) << row.name << ": " << r.status.message;
    EXPECT_TRUE(std::isfinite(r.log_value) && r.log_value <= 0.0) << row.name << " log " << r.log_value;
    EXPECT_TRUE(std::isfinite(r.relative_error) && r.relative_error >= 0.0) << row.name;
    EXPECT_EQ(r.value, std::exp(r.log_value)) << row.name;
  }
}

TEST(MarkovProbability, BadInputIsRefused) {
  const double lower[] = {-1.0, 0.0}, upper[] = {1.0, 2.0}, neighbour[] = {0.5};
  const double nan_bound[] = {NAN, 0.0}, reversed[] = {1.0, -1.0};
  const double unit[] = {1.0}, not_finite[] = {NAN};
  struct Row {
    const char* name;
    const double *lower, *upper, *neighbour;
    std::size_t n;
    int code;
  } rows[] = {
      {"no variables", lower, upper, neighbour, 0, kInvalidArgument},
      {"null bounds", lower, nullptr, neighbour, 2, kInvalidArgument},
      {"null correlations", lower, upper, nullptr, 2, kInvalidArgument},
      {"NaN bound", nan_bound, upper, neighbour, 2, kNonFiniteValue},
      {"lower above upper", lower, reversed, neighbour, 2, kInvalidArgument},
      {"correlation 1", lower, upper, unit, 2, kInvalidArgument},
      {"NaN correlation", lower, upper, not_finite, 2, kNonFiniteValue},
  };
  for (const Row& row : rows) {
    const auto r = markov_rectangle_probability(row.lower, row.upper, row.neighbour, row.n);
    EXPECT_EQ(r.status.code, row.code) << row.name;
    EXPECT_TRUE(std::isnan(r.value)) << row.name;
    EXPECT_FALSE(r.status.message.empty()) << row.name;
  }
  const double point[] = {0.5, 0.0};
  const auto empty = markov_rectangle_probability(point, point, neighbour, 2);
  EXPECT_EQ(empty.status.code, kOk);
  EXPECT_EQ(empty.value, 0.0);
  EXPECT_TRUE(std::isinf(empty.log_value) && empty.log_value < 0);
  // So far out that no log is representable: P = 0 in double precision, not NaN.
  const double far[] = {1e200, 0.0}, open[] = {INFINITY, INFINITY};
  const auto beyond = markov_rectangle_probability(far, open, neighbour, 2);
  EXPECT_EQ(beyond.status.code, kOk);
  EXPECT_EQ(beyond.value, 0.0);
  EXPECT_TRUE(std::isinf(beyond.log_value) && beyond.log_value < 0);
}

TEST(MarkovProbability, Ar1NeighbourCorrelationsFromPositions) {
  struct Row {
    const char* name;
    double rho;
    std::vector<double> positions;
    int code;
    std::vector<double> expected;
  } rows[] = {
      {"whole gaps", 0.5, {1, 2, 4, 7}, kOk, {0.5, 0.25, 0.125}},
      {"negative rho", -0.5, {0, 1, 3}, kOk, {-0.5, 0.25}},
      {"fractional gaps", 0.81, {0, 0.5, 2.5}, kOk, {0.9, 0.6561}},
      {"negative rho, fractional gap", -0.5, {0, 0.5}, kInvalidArgument, {}},
      {"not increasing", 0.5, {0, 2, 2}, kInvalidArgument, {}},
      {"rho 1", 1.0, {0, 1}, kInvalidArgument, {}},
      {"infinite position", 0.5, {0, kInf}, kNonFiniteValue, {}},
  };
  for (const Row& row : rows) {
    std::vector<double> out(row.positions.size() - 1, -7.0);
    const Status st = ar1_neighbour_correlations(row.rho, row.positions.data(), row.positions.size(), out.data());
    EXPECT_EQ(st.code, row.code) << row.name;
    for (std::size_t k = 0; k < row.expected.size(); ++k)
      EXPECT_NEAR(out[k], row.expected[k], 1e-15) << row.name << " gap " << k;
  }
}

std::vector<double> chain_matrix(const std::vector<double>& neighbour) {
  const std::size_t n = neighbour.size() + 1;
  std::vector<double> m(n * n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    double product = 1.0;
    for (std::size_t j = i + 1; j < n; ++j) {
      product *= neighbour[j - 1];
      m[i * n + j] = m[j * n + i] = product;
    }
  }
  return m;
}

TEST(MarkovDetection, RecognisesMarkovMatricesOnly) {
  std::vector<double> exchangeable(16, 0.4), perturbed = chain_matrix({0.8, 0.6, 0.9});
  for (int i = 0; i < 4; ++i) exchangeable[i * 4 + i] = 1.0;
  perturbed[0 * 4 + 3] += 1e-6;
  perturbed[3 * 4 + 0] += 1e-6;
  struct Row {
    const char* name;
    std::vector<double> matrix;
    double tolerance;
    bool markov;
  } rows[] = {
      {"AR(1) 0.7", chain_matrix({0.7, 0.7, 0.7, 0.7}), 1e-12, true},
      {"AR(1) with gaps", chain_matrix({0.5, 0.25, 0.5}), 1e-12, true},
      {"varied, negative", chain_matrix({-0.9, 0.3, -0.6}), 1e-12, true},
      {"one variable", {1.0}, 1e-12, true},
      {"exchangeable", exchangeable, 1e-12, false},
      {"perturbed beyond tolerance", perturbed, 1e-9, false},
      {"perturbed within tolerance", perturbed, 1e-5, true},
  };
  for (const Row& row : rows) {
    const std::size_t n = static_cast<std::size_t>(std::lround(std::sqrt(double(row.matrix.size()))));
    std::vector<double> neighbour(n, -7.0);
    Status st;
    EXPECT_EQ(detect_markov(row.matrix.data(), n, row.tolerance, neighbour.data(), &st), row.markov)
        << row.name;
    EXPECT_EQ(st.code, kOk) << row.name;
    for (std::size_t k = 0; k + 1 < n; ++k)
      EXPECT_EQ(neighbour[k], row.markov ? row.matrix[k * n + k + 1] : -7.0) << row.name << " " << k;
  }
  std::vector<double> bad = chain_matrix({0.5, 0.5});
  bad[4] = 0.9;
  Status st;
  double neighbour[2];
  EXPECT_FALSE(detect_markov(bad.data(), 3, 1e-12, neighbour, &st));
  EXPECT_EQ(st.code, kInvalidArgument);
}

}  // namespace
