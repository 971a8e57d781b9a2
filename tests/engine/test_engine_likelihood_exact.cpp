// The exact likelihood of the AR(1) and unstructured models: cluster probabilities
// against closed forms (products of normal probabilities at rho = 0, the bivariate and
// trivariate orthant formulas, with position gaps) and, for four and five observations,
// a two-factor correlation whose rectangle probability is a two-dimensional integral
// over the factors, taken here by Gauss-Legendre; probabilities far below the smallest
// double keep their logs; the same bits for 1 and 7 threads and for repeated calls; the
// gradient against a Richardson extrapolation of differences of the nll; the nll error
// figure against the spread over seeds; refine() and the nll error; the cluster-size
// limit and the faults.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gauss_legendre.h"
#include "../correlation_matrices.h"
#include "engine_fixture.h"
#include "likelihood.h"
#include "normal_reference.h"

namespace velmor::engine {
namespace {

using testing::Built;
using testing::RawData;
using testing::build;
using testing::long_clusters;
using testing::gauss_legendre;
using testing::normal_mass;

LikelihoodOptions exact_options() {
  LikelihoodOptions options;
  options.kind = LikelihoodKind::exact;
  return options;
}

// A binary cluster: per observation its position, response and linear predictor (the
// data's one covariate; the model's intercept 0 and slope 1 make eta the covariate).
struct Cluster {
  std::vector<double> position;
  std::vector<int> response;
  std::vector<double> eta;
};

// The clusters in order, then two of one observation at eta = 0, responses 0 and 1, so
// that both responses occur (their probability is 1/2 each).
RawData binary_data(std::vector<Cluster> clusters) {
  clusters.push_back(Cluster{{1}, {0}, {0.0}});
  clusters.push_back(Cluster{{1}, {1}, {0.0}});
  RawData raw;
  raw.columns = 1;
  raw.names = {"eta"};
  for (std::size_t k = 0; k < clusters.size(); ++k) {
    for (std::size_t t = 0; t < clusters[k].position.size(); ++t) {
      raw.cluster.push_back(static_cast<std::int64_t>(k));
      raw.position.push_back(clusters[k].position[t]);
      raw.response.push_back(clusters[k].response[t]);
      raw.covariates.push_back(clusters[k].eta[t]);
    }
  }
  return raw;
}

// The latent interval of an observation with open outer ends: (-inf, eta) for 1,
// (eta, inf) for 0.
double lower_end(const Cluster& c, std::size_t t) { return c.response[t] == 1 ? -INFINITY : c.eta[t]; }
double upper_end(const Cluster& c, std::size_t t) { return c.response[t] == 1 ? c.eta[t] : INFINITY; }

// log of the product of the observations' normal probabilities (rho = 0).
double log_product(const Cluster& c) {
  long double sum = 0;
  for (std::size_t t = 0; t < c.position.size(); ++t) sum += logl(normal_mass(lower_end(c, t), upper_end(c, t)));
  return static_cast<double>(sum);
}

// A cluster of m observations at positions 1..m with all eta = 0: orthants.
Cluster orthant_cluster(const std::vector<double>& position, const std::vector<int>& response) {
  return Cluster{position, response, std::vector<double>(position.size(), 0.0)};
}

// The sign an observation's orthant gives its variable: X < 0 for 1, X > 0 for 0.
double sign_of(const Cluster& c, std::size_t t) { return c.response[t] == 1 ? -1.0 : 1.0; }

// Orthant closed forms of a cluster of two or three at eta = 0 with correlations r(i, j).
template <typename Correlation>
double log_orthant(const Cluster& c, Correlation r) {
  auto signed_r = [&](std::size_t i, std::size_t j) { return sign_of(c, i) * sign_of(c, j) * r(i, j); };
  if (c.position.size() == 2) return std::log(velmor::testing::bivariate_orthant(signed_r(0, 1)));
  return std::log(velmor::testing::trivariate_orthant(signed_r(0, 1), signed_r(0, 2), signed_r(1, 2)));
}

struct Ar1Row {
  const char* name;
  Cluster cluster;
  double rho;
  double tolerance;  // on log p
};

double ar1_reference(const Ar1Row& row) {
  const Cluster& c = row.cluster;
  if (row.rho == 0 || c.position.size() == 1) return log_product(c);
  return log_orthant(c, [&](std::size_t i, std::size_t j) {
    return std::pow(row.rho, std::fabs(c.position[j] - c.position[i]));
  });
}

// n observations at positions 1..n with linear predictors spread over [-2.5, 2.5] and
// responses alternating in a fixed pattern; far: every observation at eta = -6 with
// response 1 (Phi(-6)^n, below 1e-300 from n = 34 on).
Cluster spread_cluster(int n, bool far) {
  Cluster c;
  for (int t = 0; t < n; ++t) {
    c.position.push_back(t + 1.0);
    c.response.push_back(far ? 1 : (t * 5 + 2) % 3 == 0 ? 1 : 0);
    c.eta.push_back(far ? -6.0 : -2.5 + 5.0 * t / (n > 1 ? n - 1 : 1));
  }
  return c;
}

TEST(EngineExactLikelihood, Ar1ClusterProbabilitiesMatchClosedForms) {
  const double kMarkov = 1e-10;  // the forward recursion's relative accuracy
  const std::vector<Ar1Row> rows = {
      {"one observation", {{1}, {1}, {0.3}}, 0.5, 1e-14},
      {"pair, gap 1, rho 0.6", orthant_cluster({1, 2}, {1, 0}), 0.6, kMarkov},
      {"pair, gap 3, rho -0.7", orthant_cluster({2, 5}, {1, 1}), -0.7, kMarkov},
      {"pair, gap 2.5, rho 0.8", orthant_cluster({0, 2.5}, {0, 0}), 0.8, kMarkov},
      {"pair, gap 1, rho 0.99", orthant_cluster({1, 2}, {1, 1}), 0.99, kMarkov},
      {"pair, gap 1, rho -0.95", orthant_cluster({1, 2}, {0, 0}), -0.95, kMarkov},
      {"triple, gaps 1 and 2, rho 0.9", orthant_cluster({1, 2, 4}, {1, 0, 1}), 0.9, kMarkov},
      {"triple, gaps 1 and 1, rho -0.95", orthant_cluster({1, 2, 3}, {0, 0, 1}), -0.95, kMarkov},
      {"triple, gaps 0.5 and 3.25, rho 0.99", orthant_cluster({0, 0.5, 3.75}, {1, 1, 1}), 0.99, kMarkov},
      {"rho 0, 7 observations", spread_cluster(7, false), 0.0, kMarkov},
      {"rho 0, 30 observations", spread_cluster(30, false), 0.0, kMarkov},
      {"rho 0, 50 observations", spread_cluster(50, false), 0.0, kMarkov},
      {"rho 0, 50 observations at eta -6 (p about 1e-450)", spread_cluster(50, true), 0.0, kMarkov},
  };
  ThreadPool pool(2);
  for (const Ar1Row& row : rows) {
    const Built built = build(binary_data({row.cluster}), Structure::ar1);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::ar1, exact_options(), &likelihood).ok())
        << row.name;
    PatternValues values;
    double nll = 0;
    const Status status = likelihood.evaluate({0.0, 1.0, row.rho}, pool, &values, &nll);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    const double reference = ar1_reference(row);
    EXPECT_NEAR(values.log_probability[0], reference, row.tolerance * std::fmax(1.0, std::fabs(reference)))
        << row.name;
    EXPECT_GE(values.log_error[0], 0.0) << row.name;
    EXPECT_LT(values.log_error[0], 1e-9 * std::fmax(1.0, std::fabs(reference))) << row.name;
    EXPECT_NEAR(nll, -values.log_probability[0] + 2 * std::log(2.0), 1e-14 * nll) << row.name;
  }
}

// Correlation of a two-factor model over five positions: R_ij = a_i a_j + b_i b_j.
constexpr double kLoadingA[5] = {0.8, 0.6, -0.5, 0.7, 0.3};
constexpr double kLoadingB[5] = {0.3, -0.6, 0.4, 0.2, 0.75};
double two_factor(int i, int j) {
  return i == j ? 1.0 : kLoadingA[i] * kLoadingA[j] + kLoadingB[i] * kLoadingB[j];
}

// The unstructured parameters r12, r13, ..., r45 of that matrix.
std::vector<double> two_factor_correlations() {
  std::vector<double> r;
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) r.push_back(two_factor(i, j));
  }
  return r;
}

// log P(lower < X < upper) for the two-factor matrix over the cluster's positions:
// X_i = a_i F + b_i G + s_i E_i, so P = E_{F,G} prod_i P(E_i in its interval), a
// two-dimensional integral, by Gauss-Legendre on [-9, 9]^2 in 20 panels of 20 points each
// way (the factors' mass beyond 9 is 2e-19).
double two_factor_log_probability(const Cluster& c) {
  std::vector<double> node, weight;
  gauss_legendre(20, &node, &weight);
  const int panels = 20;
  const double half_width = 9.0, panel = 2 * half_width / panels;
  std::vector<double> z, w;
  for (int k = 0; k < panels; ++k) {
    for (std::size_t i = 0; i < node.size(); ++i) {
      const double x = -half_width + panel * (k + 0.5 * (node[i] + 1));
      z.push_back(x);
      w.push_back(0.5 * panel * weight[i] * std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI));
    }
  }
  long double sum = 0;
  for (std::size_t f = 0; f < z.size(); ++f) {
    for (std::size_t g = 0; g < z.size(); ++g) {
      long double product = w[f] * w[g];
      for (std::size_t t = 0; t < c.position.size(); ++t) {
        const int i = static_cast<int>(c.position[t]) - 1;
        const double s = std::sqrt(1 - kLoadingA[i] * kLoadingA[i] - kLoadingB[i] * kLoadingB[i]);
        const double mean = kLoadingA[i] * z[f] + kLoadingB[i] * z[g];
        product *= normal_mass((lower_end(c, t) - mean) / s, (upper_end(c, t) - mean) / s);
      }
      sum += product;
    }
  }
  return static_cast<double>(logl(sum));
}

struct UnstructuredRow {
  const char* name;
  Cluster cluster;  // positions 1..5 name the rows of the two-factor matrix
  bool closed_form;  // eta = 0 and two or three observations: the orthant formulas
  double tolerance;  // on log p, before refine (the lattice rule's error is checked apart)
};

TEST(EngineExactLikelihood, UnstructuredClusterProbabilitiesMatchIndependentValues) {
  const std::vector<UnstructuredRow> rows = {
      {"one observation", {{3}, {0}, {-0.4}}, false, 1e-14},
      {"pair 1, 3", orthant_cluster({1, 3}, {1, 0}), true, 1e-13},
      {"pair 2, 5", orthant_cluster({2, 5}, {1, 1}), true, 1e-13},
      {"triple 1, 2, 4", orthant_cluster({1, 2, 4}, {0, 1, 0}), true, 1e-12},
      {"triple 2, 3, 5", orthant_cluster({2, 3, 5}, {1, 1, 1}), true, 1e-12},
      {"pair 1, 4, eta off 0", {{1, 4}, {1, 0}, {0.7, -1.2}}, false, 1e-12},
      {"triple 1, 3, 5, eta off 0", {{1, 3, 5}, {0, 1, 1}, {0.4, 1.5, -0.3}}, false, 1e-11},
      {"four 1, 2, 3, 4", {{1, 2, 3, 4}, {1, 0, 1, 1}, {0.5, -0.3, 1.1, 0.2}}, false, 1e-2},
      {"four 2, 3, 4, 5, far", {{2, 3, 4, 5}, {0, 0, 1, 0}, {2.5, 1.8, -2.2, 2.9}}, false, 1e-2},
      {"five", {{1, 2, 3, 4, 5}, {1, 1, 0, 1, 0}, {0.2, 0.9, -0.5, 1.3, -1.0}}, false, 1e-2},
  };
  std::vector<Cluster> clusters;
  for (const UnstructuredRow& row : rows) clusters.push_back(row.cluster);
  const Built built = build(binary_data(clusters), Structure::unstructured);
  ASSERT_EQ(built.patterns.patterns.size(), rows.size() + 2);
  Likelihood likelihood;
  ASSERT_TRUE(
      Likelihood::create(built.data, built.patterns, Structure::unstructured, exact_options(), &likelihood).ok());
  std::vector<double> natural = {0.0, 1.0};
  const std::vector<double> r = two_factor_correlations();
  natural.insert(natural.end(), r.begin(), r.end());
  ThreadPool pool(3);
  PatternValues values;
  double nll = 0;
  Status status = likelihood.evaluate(natural, pool, &values, &nll);
  ASSERT_TRUE(status.ok()) << status.message;
  std::vector<double> reference(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Cluster& c = rows[k].cluster;
    reference[k] = rows[k].closed_form ? log_orthant(c, [&](std::size_t i, std::size_t j) {
      return two_factor(static_cast<int>(c.position[i]) - 1, static_cast<int>(c.position[j]) - 1);
    })
                                       : two_factor_log_probability(c);
    EXPECT_NEAR(values.log_probability[k], reference[k], rows[k].tolerance) << rows[k].name;
  }
  // Refined to a small error, the lattice clusters meet their error figures.
  bool changed = false;
  status = likelihood.refine(natural, pool, 1e-5, &changed);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(changed);
  status = likelihood.evaluate(natural, pool, &values, &nll);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_LE(likelihood.nll_error(values), 1e-5);
  // Within four standard errors (4/3 of the three-standard-error figure, estimated itself
  // from the shifts' spread).
  for (std::size_t k = 0; k < rows.size(); ++k) {
    EXPECT_NEAR(values.log_probability[k], reference[k],
                std::fmax(4.0 / 3.0 * values.log_error[k], rows[k].tolerance * 1e-6))
        << rows[k].name << ", refined";
  }
}

// The nll's error figure adds the lattice patterns' errors in quadrature, as three
// standard errors of a sum of independent parts: over 32 seeds of the shifts, at the
// first rule, the root-mean-square distance of the nll from the two-factor integrals'
// (plus 2 log 2 for the two single observations) is about a third of the mean figure
// (1.08 times it over 256 seeds, 1.22 over these 64), while a linear sum of the twelve
// patterns' figures is about three times as large.
TEST(EngineExactLikelihood, NllErrorIsThreeStandardErrorsOfTheLatticePatternsSum) {
  const std::vector<Cluster> clusters = {
      {{1, 2, 3, 4}, {1, 0, 1, 1}, {0.5, -0.3, 1.1, 0.2}},
      {{2, 3, 4, 5}, {0, 0, 1, 0}, {0.4, 0.8, -0.2, 0.9}},
      {{1, 2, 3, 4, 5}, {1, 1, 0, 1, 0}, {0.2, 0.9, -0.5, 1.3, -1.0}},
      {{1, 3, 4, 5}, {0, 1, 0, 1}, {-0.6, 0.3, 0.1, -0.4}},
      {{1, 2, 4, 5}, {1, 1, 1, 1}, {0.0, 0.5, -0.5, 1.0}},
      {{1, 2, 3, 5}, {0, 0, 0, 0}, {-1.2, 0.7, 0.2, -0.3}},
      {{1, 2, 3, 4, 5}, {0, 1, 0, 1, 0}, {0.1, -0.2, 0.3, -0.4, 0.5}},
      {{2, 3, 4, 5}, {1, 0, 0, 1}, {1.5, -0.8, 0.6, 0.0}},
      {{1, 2, 3, 4}, {0, 1, 1, 0}, {-0.9, 1.4, -0.1, 0.7}},
      {{1, 2, 3, 4, 5}, {1, 0, 1, 0, 1}, {-0.3, 0.6, 0.9, -1.1, 0.2}},
      {{1, 3, 4, 5}, {1, 1, 0, 0}, {2.0, 0.4, -1.5, 0.8}},
      {{1, 2, 4, 5}, {0, 1, 0, 0}, {0.3, -1.0, 1.2, -0.6}},
  };
  const Built built = build(binary_data(clusters), Structure::unstructured);
  ASSERT_EQ(built.patterns.patterns.size(), clusters.size() + 2);
  double reference = 2 * std::log(2.0);
  for (const Cluster& c : clusters) reference -= two_factor_log_probability(c);
  std::vector<double> natural = {0.0, 1.0};
  const std::vector<double> r = two_factor_correlations();
  natural.insert(natural.end(), r.begin(), r.end());
  ThreadPool pool(3);
  constexpr int kSeeds = 64;
  double squares = 0, figures = 0, linear_figures = 0;
  for (int seed = 0; seed < kSeeds; ++seed) {
    LikelihoodOptions options = exact_options();
    options.order_seed = 1000 + 37 * static_cast<std::uint64_t>(seed);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::unstructured, options, &likelihood).ok());
    PatternValues values;
    double nll = 0;
    const Status status = likelihood.evaluate(natural, pool, &values, &nll);
    ASSERT_TRUE(status.ok()) << "seed " << seed << ": " << status.message;
    squares += (nll - reference) * (nll - reference);
    figures += likelihood.nll_error(values);
    for (std::size_t p = 0; p < values.log_error.size(); ++p) {
      linear_figures += static_cast<double>(built.patterns.patterns[p].count()) * values.log_error[p];
    }
  }
  const double rms = std::sqrt(squares / kSeeds);
  const double ratio = rms / (figures / kSeeds / 3);
  EXPECT_GT(ratio, 0.7) << "root-mean-square distance over a third of the mean figure";
  EXPECT_LT(ratio, 1.5) << "root-mean-square distance over a third of the mean figure";
  EXPECT_LT(rms / (linear_figures / kSeeds / 3), 0.6) << "the same over a third of the linear sum";
}

RawData ohio(bool ordinal) { return testing::ohio_data(VELMOR_EXAMPLE_DATA_DIR, ordinal); }

struct OhioRow {
  const char* name;
  Structure structure;
  bool ordinal;
  std::vector<double> natural;
  double gap = 0;  // positions gap x age (ages -2 to 1 step 1), or none for 0
};

// The Ohio data, with positions gap x age when asked.
RawData ohio_data(const OhioRow& row) {
  RawData raw = ohio(row.ordinal);
  if (row.gap != 0) {
    for (std::size_t i = 0; i < raw.response.size(); ++i) raw.position.push_back(row.gap * raw.covariates[2 * i]);
  }
  return raw;
}

// Ohio points of the structures whose exact kind differs from the approx (clusters of 4:
// AR(1) by the forward recursion, unstructured by the fixed lattice rule).
const std::vector<OhioRow>& ohio_rows() {
  static const std::vector<OhioRow> rows = {
      {"AR(1) binary", Structure::ar1, false, {-1.2, -0.1, 0.2, 0.6}},
      {"AR(1) ordinal", Structure::ar1, true, {-0.3, 1.1, 0.2, -0.25, 0.7}},
      {"AR(1) binary, rho -0.4", Structure::ar1, false, {-1.0, 0.05, 0.1, -0.4}},
      {"AR(1) binary, gaps of 2, rho 0", Structure::ar1, false, {-1.0, 0.05, 0.1, 0.0}, 2.0},
      {"AR(1) ordinal, gaps of 0.5, rho 0.3", Structure::ar1, true, {-0.3, 1.1, 0.2, -0.25, 0.3}, 0.5},
      {"unstructured binary", Structure::unstructured, false, {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65}},
      {"unstructured ordinal", Structure::unstructured, true,
       {-0.3, 1.1, 0.2, -0.25, 0.5, 0.35, 0.3, 0.55, 0.4, 0.6}},
  };
  return rows;
}

TEST(EngineExactLikelihood, SameBitsForOneAndSevenThreadsAndRepeatedCalls) {
  ThreadPool one(1), seven(7);
  for (const OhioRow& row : ohio_rows()) {
    const Built built = build(ohio_data(row), row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, exact_options(), &likelihood).ok())
        << row.name;
    PatternValues serial, values;
    double serial_nll = 0, nll = 0;
    Status status = likelihood.evaluate(row.natural, one, &serial, &serial_nll);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    for (ThreadPool* pool : {&seven, &seven, &one}) {
      ASSERT_TRUE(likelihood.evaluate(row.natural, *pool, &values, &nll).ok()) << row.name;
      EXPECT_EQ(std::memcmp(&nll, &serial_nll, sizeof nll), 0) << row.name << ", " << pool->thread_count();
      EXPECT_EQ(values.log_probability, serial.log_probability) << row.name << ", " << pool->thread_count();
      EXPECT_EQ(values.log_error, serial.log_error) << row.name << ", " << pool->thread_count();
    }
    // The gradient's nll is the evaluation's, bit for bit, and its gradient and scores the
    // same for 1 and 7 threads.
    PatternGradients gradients, serial_gradients;
    std::vector<double> gradient, serial_gradient;
    status = likelihood.evaluate_gradient(row.natural, seven, &gradients, &nll, &gradient);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    EXPECT_EQ(std::memcmp(&nll, &serial_nll, sizeof nll), 0) << row.name << ", gradient";
    ASSERT_TRUE(likelihood.evaluate_gradient(row.natural, one, &serial_gradients, &nll, &serial_gradient).ok());
    EXPECT_EQ(gradient, serial_gradient) << row.name;
    EXPECT_EQ(gradients.score, serial_gradients.score) << row.name;
  }
}

// The gradient against a Richardson extrapolation of central differences of the nll
// itself, (4 D(h / 2) - D(h)) / 3 with h = 1e-3 x max(|x|, 1), whose error is of order h^4.
TEST(EngineExactLikelihood, GradientMatchesARichardsonDifferenceOfTheNll) {
  ThreadPool pool(4);
  for (const OhioRow& row : ohio_rows()) {
    const Built built = build(ohio_data(row), row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, exact_options(), &likelihood).ok())
        << row.name;
    PatternGradients gradients;
    std::vector<double> gradient;
    double nll = 0;
    const Status status = likelihood.evaluate_gradient(row.natural, pool, &gradients, &nll, &gradient);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    auto difference = [&](std::size_t i, double h) {
      std::vector<double> moved = row.natural;
      double up = 0, down = 0;
      moved[i] = row.natural[i] + h;
      EXPECT_TRUE(likelihood.negative_log_likelihood(moved, pool, &up).ok()) << row.name;
      moved[i] = row.natural[i] - h;
      EXPECT_TRUE(likelihood.negative_log_likelihood(moved, pool, &down).ok()) << row.name;
      return (up - down) / (2 * h);
    };
    for (std::size_t i = 0; i < row.natural.size(); ++i) {
      const double h = 1e-3 * std::fmax(std::fabs(row.natural[i]), 1.0);
      const double reference = (4 * difference(i, h / 2) - difference(i, h)) / 3;
      EXPECT_NEAR(gradient[i], reference, 1e-6 * std::fmax(std::fabs(reference), 1.0))
          << row.name << ", parameter " << i + 1;
    }
  }
}

struct SizeRow {
  const char* name;
  Structure structure;
  int size;
  int code;  // of create (0: built, and an evaluation gives a finite nll)
};

TEST(EngineExactLikelihood, ClustersUpToFiftyObservations) {
  const std::vector<SizeRow> rows = {
      {"AR(1), 30", Structure::ar1, 30, kOk},
      {"AR(1), 50", Structure::ar1, 50, kOk},
      {"AR(1), 51", Structure::ar1, 51, kClusterTooLarge},
      {"unstructured, 20", Structure::unstructured, 20, kOk},
      {"unstructured, 51", Structure::unstructured, 51, kClusterTooLarge},
  };
  ThreadPool pool(4);
  for (const SizeRow& row : rows) {
    const Built built = build(long_clusters(3, row.size), row.structure);
    Likelihood likelihood;
    const Status created = Likelihood::create(built.data, built.patterns, row.structure, exact_options(), &likelihood);
    ASSERT_EQ(created.code, row.code) << row.name << ": " << created.message;
    if (row.code != kOk) continue;
    std::vector<double> natural(likelihood.parameter_count(), 0.0);
    natural[0] = 0.1;
    natural[1] = 0.3;
    for (std::size_t i = 2; i < natural.size(); ++i) natural[i] = 0.3;  // equicorrelated: positive definite
    double nll = 0;
    PatternValues values;
    const Status status = likelihood.evaluate(natural, pool, &values, &nll);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;
    EXPECT_TRUE(std::isfinite(nll) && nll > 0) << row.name;
    for (std::size_t p = 0; p < values.log_probability.size(); ++p) {
      EXPECT_LT(values.log_probability[p], 0.0) << row.name << ", pattern " << p;
      EXPECT_TRUE(values.log_error[p] >= 0 && values.log_error[p] < 0.1) << row.name << ", pattern " << p;
    }
  }
}

// refine(): the first call at a point sets the lattice patterns' orders and rules and
// meets the target; a second call at the same point changes nothing; the approx and the
// structures without lattice patterns never change. nll_error adds the lattice patterns'
// count x log_error in quadrature and is NaN for the approx's correlated clusters.
TEST(EngineExactLikelihood, RefineMeetsTheTargetAndThenChangesNothing) {
  ThreadPool pool(4);
  const std::vector<double> natural = {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65};
  const Built built = build(ohio(false), Structure::unstructured);
  Likelihood exact, approx;
  ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::unstructured, exact_options(), &exact).ok());
  ASSERT_TRUE(Likelihood::create(built.data, built.patterns, Structure::unstructured, {}, &approx).ok());
  EXPECT_EQ(exact.kind(), LikelihoodKind::exact);
  EXPECT_EQ(approx.kind(), LikelihoodKind::approx);
  PatternValues values;
  double before = 0, after = 0;
  ASSERT_TRUE(exact.evaluate(natural, pool, &values, &before).ok());
  // Every Ohio cluster has four observations: all lattice patterns, added in quadrature.
  double sum = 0;
  for (std::size_t p = 0; p < values.log_error.size(); ++p) {
    const double error = static_cast<double>(built.patterns.patterns[p].count()) * values.log_error[p];
    sum += error * error;
  }
  sum = std::sqrt(sum);
  EXPECT_DOUBLE_EQ(exact.nll_error(values), sum);
  bool changed = false;
  Status status = exact.refine(natural, pool, kExactNllErrorTarget, &changed);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_TRUE(changed);
  ASSERT_TRUE(exact.evaluate(natural, pool, &values, &after).ok());
  EXPECT_LE(exact.nll_error(values), kExactNllErrorTarget);
  // No more points than the target needs: the rules double, and raises the target does
  // not need are taken back, so the figure ends close to it.
  EXPECT_GE(exact.nll_error(values), 0.5 * kExactNllErrorTarget) << "refined beyond the target's needs";
  EXPECT_NEAR(after, before, 3 * sum);  // within the error figure before refining
  status = exact.refine(natural, pool, kExactNllErrorTarget, &changed);
  ASSERT_TRUE(status.ok()) << status.message;
  EXPECT_FALSE(changed);
  // Faults of refine: a target that is not a number, parameters that are inadmissible.
  EXPECT_EQ(exact.refine(natural, pool, NAN, &changed).code, kInvalidArgument);
  std::vector<double> bad = natural;
  bad[3] = 1.5;
  EXPECT_EQ(exact.refine(bad, pool, kExactNllErrorTarget, &changed).code, kLikelihoodInadmissible);

  ASSERT_TRUE(approx.evaluate(natural, pool, &values, &before).ok());
  EXPECT_TRUE(std::isnan(approx.nll_error(values)));
  ASSERT_TRUE(approx.refine(natural, pool, kExactNllErrorTarget, &changed).ok());
  EXPECT_FALSE(changed);
  // AR(1) exact: no lattice patterns, nothing to refine, a small error.
  const Built ar1 = build(ohio(false), Structure::ar1);
  Likelihood markov;
  ASSERT_TRUE(Likelihood::create(ar1.data, ar1.patterns, Structure::ar1, exact_options(), &markov).ok());
  ASSERT_TRUE(markov.refine({-1.2, -0.1, 0.2, 0.6}, pool, kExactNllErrorTarget, &changed).ok());
  EXPECT_FALSE(changed);
  ASSERT_TRUE(markov.evaluate({-1.2, -0.1, 0.2, 0.6}, pool, &values, &before).ok());
  EXPECT_LT(markov.nll_error(values), 1e-7);
}

struct FaultRow {
  const char* name;
  Structure structure;
  std::vector<Cluster> clusters;
  std::vector<double> natural;
  int code;
};

TEST(EngineExactLikelihood, FaultsAreCodesNeverValues) {
  const Cluster pair = {{1, 2.5}, {1, 0}, {0.0, 0.0}};
  const Cluster four = {{1, 2, 3, 4}, {1, 0, 1, 0}, {0.0, 0.0, 0.0, 0.0}};
  const std::vector<FaultRow> rows = {
      {"AR(1) negative rho, fractional gap", Structure::ar1, {pair}, {0.0, 1.0, -0.5}, kLikelihoodInadmissible},
      {"AR(1) rho 1", Structure::ar1, {pair}, {0.0, 1.0, 1.0}, kLikelihoodInadmissible},
      {"AR(1) probability 0", Structure::ar1, {pair}, {1e300, 0.0, 0.5}, kProbabilityNotPositive},
      {"unstructured probability 0", Structure::unstructured, {four},
       {1e300, 0.0, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1}, kProbabilityNotPositive},
      {"unstructured not positive definite", Structure::unstructured, {four},
       {0.0, 1.0, 0.9, 0.9, 0.0, -0.9, 0.0, 0.0}, kLikelihoodInadmissible},
  };
  ThreadPool pool(3);
  for (const FaultRow& row : rows) {
    const Built built = build(binary_data(row.clusters), row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, exact_options(), &likelihood).ok())
        << row.name;
    double nll = 0;
    Status status = likelihood.negative_log_likelihood(row.natural, pool, &nll);
    EXPECT_EQ(status.code, row.code) << row.name << ": " << status.message;
    EXPECT_FALSE(status.message.empty()) << row.name;
    EXPECT_TRUE(std::isnan(nll)) << row.name;
    PatternGradients gradients;
    std::vector<double> gradient;
    status = likelihood.evaluate_gradient(row.natural, pool, &gradients, &nll, &gradient);
    EXPECT_NE(status.code, kOk) << row.name << ", gradient";
    EXPECT_TRUE(std::isnan(nll)) << row.name << ", gradient";
  }
}

}  // namespace
}  // namespace velmor::engine
