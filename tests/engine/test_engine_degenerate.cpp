// Degenerate data through the engine's C interface, and the stateless prediction entry.
//
// velmor_predict against normal probabilities of hand-computed linear predictors (binary
// and ordinal), its faults, and bit-for-bit agreement with a fit's own predictions on the
// Ohio and Koch fits. Correlations that run to the edge of their range (identical
// responses within clusters: rho to 1; responses that differ within every pair: the
// exchangeable rho to 0) set VELMOR_FIT_BOUNDARY and withhold the standard errors.
#include "velmor_engine.h"

#include "../numeric_csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kNaN = std::nan("");

double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

// A data set as a host hands it over.
struct Table {
  int kind = VELMOR_BINARY;
  std::vector<double> response;
  std::vector<double> covariates;  // row-major
  std::vector<std::string> names;
  std::vector<std::int64_t> cluster;
  std::vector<double> position;
  std::size_t rows() const { return response.size(); }
  std::size_t columns() const { return names.size(); }
};

Table read_table(const std::string& file_name, const std::string& response, const std::vector<std::string>& covariates,
                 const std::string& position, int kind) {
  const velmor::testing::NumericCsv csv =
      velmor::testing::read_numeric_csv(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/" + file_name);
  Table table;
  table.kind = kind;
  table.names = covariates;
  for (std::size_t i = 0; i < csv.rows; ++i) {
    table.response.push_back(csv.column(response)[i]);
    for (const std::string& covariate : covariates) table.covariates.push_back(csv.column(covariate)[i]);
    table.cluster.push_back(static_cast<std::int64_t>(csv.column("id")[i]));
    if (!position.empty()) table.position.push_back(csv.column(position)[i]);
  }
  return table;
}

Table ohio() { return read_table("ohio.csv", "resp", {"age", "smoke"}, "", VELMOR_BINARY); }
Table koch() { return read_table("koch.csv", "y", {"day", "trt"}, "day", VELMOR_ORDINAL); }

struct Model {
  velmor_model* handle = velmor_model_create();
  ~Model() { velmor_model_free(handle); }
};

struct Fit {
  velmor_fit* handle = nullptr;
  ~Fit() { velmor_fit_free(handle); }
};

int set_table(velmor_model* model, const Table& table) {
  std::vector<const char*> names;
  for (const std::string& name : table.names) names.push_back(name.c_str());
  return velmor_model_set_data(model, table.kind, 0, table.rows(), table.columns(), table.response.data(),
                               table.covariates.empty() ? nullptr : table.covariates.data(), names.data(),
                               table.cluster.data(), table.position.empty() ? nullptr : table.position.data(),
                               nullptr);
}

// Fits the table; the run itself must succeed (code 0).
void run_fit(const Table& table, int structure, int likelihood, Fit* fit) {
  Model model;
  ASSERT_EQ(set_table(model.handle, table), 0) << velmor_model_message(model.handle);
  ASSERT_EQ(velmor_model_set_structure(model.handle, structure), 0);
  ASSERT_EQ(velmor_model_set_likelihood(model.handle, likelihood), 0);
  ASSERT_EQ(velmor_fit_run(model.handle, &fit->handle), 0) << velmor_fit_message(fit->handle);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// ---- velmor_predict: closed forms ----

struct PredictRow {
  const char* name;
  int kind;
  int categories;
  std::vector<double> parameters;  // exactly the ones read: no correlations after them
  std::vector<double> x;           // one row
  double eta;                      // by hand
  std::vector<double> bounds;      // category c has P = Phi(bounds[c]) - Phi(bounds[c - 1])
};

constexpr double kInf = HUGE_VAL;

TEST(Predict, MatchesNormalProbabilitiesOfHandComputedPredictors) {
  const std::vector<PredictRow> rows = {
      // binary: P(1) = Phi(eta), as the interval (-inf, eta] of the latent -z
      {"binary at zero", VELMOR_BINARY, 2, {0.5, -1.0, 2.0}, {1.0, 0.25}, 0.0, {-kInf, 0.0, kInf}},
      {"binary positive", VELMOR_BINARY, 2, {-0.25, 0.5}, {3.0}, 1.25, {-kInf, -1.25, kInf}},
      {"binary far tail", VELMOR_BINARY, 2, {-7.0, 0.5, 0.25}, {-2.0, 4.0}, -7.0, {-kInf, 7.0, kInf}},
      {"binary no covariates", VELMOR_BINARY, 2, {0.75}, {}, 0.75, {-kInf, -0.75, kInf}},
      // ordinal: P(y <= c) = Phi(cut_c + eta)
      {"ordinal three", VELMOR_ORDINAL, 3, {-0.5, 1.0, 0.5}, {2.0}, 1.0, {-kInf, 0.5, 2.0, kInf}},
      {"ordinal four, two columns", VELMOR_ORDINAL, 4, {-1.0, 0.0, 1.5, 0.25, -1.0}, {4.0, 0.5}, 0.5,
       {-kInf, -0.5, 0.5, 2.0, kInf}},
      {"ordinal upper tail", VELMOR_ORDINAL, 3, {-1.0, 1.0, -1.0}, {8.0}, -8.0, {-kInf, -9.0, -7.0, kInf}},
  };
  for (const PredictRow& row : rows) {
    const std::size_t columns = row.x.size();
    double eta = kNaN;
    std::vector<double> probability(row.categories, kNaN);
    ASSERT_EQ(velmor_predict(row.kind, row.categories, columns, row.parameters.data(), 1,
                             row.x.empty() ? nullptr : row.x.data(), &eta, probability.data()),
              VELMOR_OK)
        << row.name;
    EXPECT_EQ(eta, row.eta) << row.name;
    for (int c = 0; c < row.categories; ++c) {
      // P of the interval by the smaller tail: Phi(b) - Phi(a) = Phi(-a) - Phi(-b).
      const double a = row.bounds[c], b = row.bounds[c + 1];
      const double reference = a > 0 ? normal_cdf(-a) - normal_cdf(-b) : normal_cdf(b) - normal_cdf(a);
      EXPECT_NEAR(probability[c], reference, 1e-15 + 1e-13 * reference) << row.name << ", category " << c + 1;
    }
  }
}

TEST(Predict, RowsAreIndependentAndEitherOutputMayBeNull) {
  const std::vector<double> parameters = {-0.5, 1.0, 0.5};  // ordinal, K = 3, one column
  const std::vector<double> x = {2.0, -1.0, 0.0};
  std::vector<double> eta(3, kNaN), probability(9, kNaN), alone(3, kNaN);
  ASSERT_EQ(velmor_predict(VELMOR_ORDINAL, 3, 1, parameters.data(), 3, x.data(), eta.data(), probability.data()), 0);
  const std::vector<double> expected_eta = {1.0, -0.5, 0.0};
  EXPECT_TRUE(same_bits(eta, expected_eta));
  for (std::size_t row = 0; row < 3; ++row) {
    double one = kNaN;
    ASSERT_EQ(velmor_predict(VELMOR_ORDINAL, 3, 1, parameters.data(), 1, &x[row], &one, alone.data()), 0);
    EXPECT_EQ(one, eta[row]) << "row " << row;
    EXPECT_TRUE(same_bits(alone, std::vector<double>(probability.begin() + 3 * row, probability.begin() + 3 * row + 3)))
        << "row " << row;
  }
  std::vector<double> only_probability(9, kNaN), only_eta(3, kNaN);
  EXPECT_EQ(velmor_predict(VELMOR_ORDINAL, 3, 1, parameters.data(), 3, x.data(), nullptr, only_probability.data()), 0);
  EXPECT_EQ(velmor_predict(VELMOR_ORDINAL, 3, 1, parameters.data(), 3, x.data(), only_eta.data(), nullptr), 0);
  EXPECT_TRUE(same_bits(only_probability, probability));
  EXPECT_TRUE(same_bits(only_eta, eta));
  EXPECT_EQ(velmor_predict(VELMOR_ORDINAL, 3, 1, parameters.data(), 0, nullptr, nullptr, nullptr), 0);
}

struct PredictFaultRow {
  const char* name;
  int kind;
  int categories;
  std::vector<double> parameters;
  std::vector<double> x;  // rows x 1
  bool null_parameters, null_covariates;
  int code;
  bool outputs_nan;  // every output entry NaN after the call
};

TEST(Predict, FaultsGetTheirCodes) {
  const std::vector<PredictFaultRow> rows = {
      {"unknown response kind", 2, 2, {0.0, 1.0}, {1.0}, false, false, VELMOR_E_ARGUMENT, false},
      {"one category", VELMOR_ORDINAL, 1, {0.0, 1.0}, {1.0}, false, false, VELMOR_E_ARGUMENT, false},
      {"binary with three categories", VELMOR_BINARY, 3, {0.0, 1.0, 2.0}, {1.0}, false, false, VELMOR_E_ARGUMENT,
       false},
      {"null parameters", VELMOR_BINARY, 2, {0.0, 1.0}, {1.0}, true, false, VELMOR_E_ARGUMENT, false},
      {"null covariates", VELMOR_BINARY, 2, {0.0, 1.0}, {1.0, 2.0}, false, true, VELMOR_E_ARGUMENT, false},
      {"NaN covariate", VELMOR_BINARY, 2, {0.0, 1.0}, {1.0, kNaN}, false, false, VELMOR_E_NOT_FINITE, true},
      {"infinite covariate", VELMOR_ORDINAL, 3, {0.0, 1.0, 1.0}, {kInf}, false, false, VELMOR_E_NOT_FINITE, true},
      {"infinite coefficient", VELMOR_BINARY, 2, {0.0, -kInf}, {1.0, 2.0}, false, false, VELMOR_E_NOT_FINITE, true},
      {"NaN cut-point", VELMOR_ORDINAL, 3, {kNaN, 1.0, 1.0}, {1.0}, false, false, VELMOR_E_NOT_FINITE, true},
      {"cut-points decreasing", VELMOR_ORDINAL, 3, {1.0, 0.0, 1.0}, {1.0}, false, false, VELMOR_E_INADMISSIBLE, false},
      {"cut-points equal", VELMOR_ORDINAL, 3, {0.5, 0.5, 1.0}, {1.0}, false, false, VELMOR_E_INADMISSIBLE, false},
  };
  for (const PredictFaultRow& row : rows) {
    const std::size_t n = row.x.size();
    std::vector<double> eta(n, 0.0), probability(n * (row.categories > 0 ? row.categories : 1), 0.0);
    const int code = velmor_predict(row.kind, row.categories, 1, row.null_parameters ? nullptr : row.parameters.data(),
                                    n, row.null_covariates ? nullptr : row.x.data(), eta.data(), probability.data());
    EXPECT_EQ(code, row.code) << row.name;
    if (row.outputs_nan) {
      for (double value : eta) EXPECT_TRUE(std::isnan(value)) << row.name;
      for (double value : probability) EXPECT_TRUE(std::isnan(value)) << row.name;
    }
  }
}

// ---- velmor_predict against a fit's own predictions ----

struct FitPredictionRow {
  const char* name;
  Table (*table)();
  int structure;
};

TEST(Predict, EqualsTheFitsPredictionsBitForBit) {
  const std::vector<FitPredictionRow> rows = {
      {"Ohio exchangeable", ohio, VELMOR_EXCHANGEABLE},
      {"Koch AR(1), rows sorted by day", koch, VELMOR_AR1},
  };
  for (const FitPredictionRow& row : rows) {
    const Table table = row.table();
    Fit fit;
    run_fit(table, row.structure, VELMOR_LIKELIHOOD_APPROX, &fit);
    const int categories = static_cast<int>(velmor_fit_integer(fit.handle, VELMOR_FIT_CATEGORIES));
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit.handle, VELMOR_FIT_PARAMETERS));
    const std::size_t n = table.rows();
    std::vector<double> estimates(p), fit_eta(n), fit_probability(n * categories);
    ASSERT_EQ(velmor_fit_estimates(fit.handle, estimates.data()), 0) << row.name;
    ASSERT_EQ(velmor_fit_linear_predictor(fit.handle, fit_eta.data()), 0) << row.name;
    ASSERT_EQ(velmor_fit_marginal_probabilities(fit.handle, fit_probability.data()), 0) << row.name;
    std::vector<double> eta(n, kNaN), probability(n * categories, kNaN);
    ASSERT_EQ(velmor_predict(table.kind, categories, table.columns(), estimates.data(), n, table.covariates.data(),
                             eta.data(), probability.data()),
              0)
        << row.name;
    EXPECT_TRUE(same_bits(eta, fit_eta)) << row.name << ": linear predictor";
    EXPECT_TRUE(same_bits(probability, fit_probability)) << row.name << ": marginal probabilities";
  }
}

// ---- correlations on the edge of their range ----

// clusters of `size` rows, one covariate x that varies within and across clusters without
// ordering the responses; response(k, t) gives cluster k's response at position t.
Table clustered(int clusters, int size, int (*response)(int k, int t)) {
  Table table;
  table.names = {"x"};
  for (int k = 0; k < clusters; ++k) {
    for (int t = 0; t < size; ++t) {
      table.response.push_back(response(k, t));
      table.covariates.push_back(0.25 * ((3 * k + t) % 5) - 0.5);
      table.cluster.push_back(k);
      table.position.push_back(t + 1);
    }
  }
  return table;
}

// Identical responses within each cluster, 1 in clusters 0, 2, 3, 5, 7, 8, ...
int same_within_cluster(int k, int) { return (k % 5 == 0 || k % 5 == 2 || k % 5 == 3) ? 1 : 0; }
// Pairs (1, 0) and (0, 1): the two responses of a cluster always differ.
int different_within_pair(int k, int t) { return (k + t) % 2; }

struct BoundaryRow {
  const char* name;
  Table table;
  int structure;
  int likelihood;
  int boundary;       // VELMOR_FIT_BOUNDARY
  const char* words;  // in the fit's message when on the boundary
};

TEST(Boundary, FlaggedWhenTheCorrelationRunsToTheEdgeOfItsRange) {
  const std::vector<BoundaryRow> rows = {
      {"exchangeable, identical responses in clusters: rho to 1", clustered(40, 3, same_within_cluster),
       VELMOR_EXCHANGEABLE, VELMOR_LIKELIHOOD_EXACT, 1, "the exchangeable correlation lies at 1"},
      {"exchangeable approx, identical responses: rho to 1", clustered(40, 3, same_within_cluster),
       VELMOR_EXCHANGEABLE, VELMOR_LIKELIHOOD_APPROX, 1, "the exchangeable correlation lies at 1"},
      {"AR(1), identical responses in clusters: rho to 1", clustered(40, 3, same_within_cluster), VELMOR_AR1,
       VELMOR_LIKELIHOOD_EXACT, 1, "the AR(1) correlation lies at +-1"},
      {"exchangeable, responses differ in every pair: rho to 0", clustered(40, 2, different_within_pair),
       VELMOR_EXCHANGEABLE, VELMOR_LIKELIHOOD_EXACT, 1, "the exchangeable correlation lies at 0"},
      {"Ohio exchangeable", ohio(), VELMOR_EXCHANGEABLE, VELMOR_LIKELIHOOD_EXACT, 0, ""},
      {"Koch AR(1)", koch(), VELMOR_AR1, VELMOR_LIKELIHOOD_EXACT, 0, ""},
  };
  for (const BoundaryRow& row : rows) {
    Fit fit;
    run_fit(row.table, row.structure, row.likelihood, &fit);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_BOUNDARY), row.boundary) << row.name;
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_SEPARATION), 0) << row.name;
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_HAS_STD_ERRORS), 1 - row.boundary) << row.name;
    const std::string message = velmor_fit_message(fit.handle);
    if (row.boundary == 0) continue;
    EXPECT_NE(message.find(row.words), std::string::npos) << row.name << ": " << message;
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit.handle, VELMOR_FIT_PARAMETERS));
    std::vector<double> se(p, 0.0), z(p), pv(p), lower(p), upper(p), covariance(p * p, 0.0);
    EXPECT_EQ(velmor_fit_wald(fit.handle, 0, se.data(), z.data(), pv.data(), lower.data(), upper.data()),
              VELMOR_E_NOT_POSITIVE_DEFINITE)
        << row.name;
    EXPECT_EQ(velmor_fit_covariance(fit.handle, 1, covariance.data()), VELMOR_E_NOT_POSITIVE_DEFINITE) << row.name;
    for (double value : se) EXPECT_TRUE(std::isnan(value)) << row.name;
    for (double value : covariance) EXPECT_TRUE(std::isnan(value)) << row.name;
  }
}

}  // namespace
