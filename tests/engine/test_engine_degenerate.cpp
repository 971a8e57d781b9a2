// Degenerate data through the engine's C interface, and the stateless prediction entry.
//
// Covariates that are constant, zero, duplicated or combinations of others (with or
// without the intercept, or the ordinal cut-points in its place) are refused by
// velmor_model_set_data with VELMOR_E_RANK and a message naming them; independent columns,
// however close to dependent or badly scaled, pass.
//
// Responses separated by the covariates, completely, quasi-completely (tied rows), jointly
// by two covariates, or in the top ordinal category apart from the rest, set
// VELMOR_FIT_SEPARATION with a message naming the covariates and withhold the standard
// errors, also when the minimiser stopped early; data with one row out of order, an
// ordinal top category separated while the estimates stay finite, and the Ohio and Koch
// fits do not.
//
// velmor_predict against normal probabilities of hand-computed linear predictors (binary
// and ordinal), its faults, and bit-for-bit agreement with a fit's own predictions on the
// Ohio and Koch fits. Correlations that run to the edge of their range (identical
// responses within clusters: rho to 1; responses that differ within every pair: the
// exchangeable rho to 0) set VELMOR_FIT_BOUNDARY and withhold the standard errors.
#include "velmor_engine.h"

#include "../example_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

const double kNaN = std::nan("");

double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }

using velmor::testing::ohio;
using velmor::testing::read_table;
using velmor::testing::Table;
Table koch() { return read_table("koch.csv", "y", {"day", "trt"}, "day", VELMOR_ORDINAL); }

using velmor::testing::Fit;
using velmor::testing::Model;
using velmor::testing::set_table;

// Fits the table (at most max_iterations BFGS iterations, 0 for the default); the run
// itself must succeed (code 0).
void run_fit(const Table& table, int structure, int likelihood, Fit* fit, int max_iterations = 0) {
  Model model;
  ASSERT_EQ(set_table(model.handle, table), 0) << velmor_model_message(model.handle);
  ASSERT_EQ(velmor_model_set_structure(model.handle, structure), 0);
  ASSERT_EQ(velmor_model_set_likelihood(model.handle, likelihood), 0);
  ASSERT_EQ(velmor_model_set_limits(model.handle, max_iterations, 0, 0.0), 0);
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

// ---- linearly dependent covariates ----

// Twelve rows in four clusters of three, mixed responses, the columns built by the row.
struct RankRow {
  const char* name;
  int kind;
  std::vector<std::string> names;
  std::vector<double> (*columns)(int i);  // the covariates of row i
  int code;
  const char* words;  // the whole message
};

double base(int i) { return static_cast<double>((5 * i) % 7) - 2.5; }   // 0..6 permuted, minus 2.5
double other(int i) { return static_cast<double>((i * i) % 5) * 0.5; }  // not a function of base
double level(int i, int l) { return i % 3 == l ? 1.0 : 0.0; }

Table rank_table(const RankRow& row) {
  Table table;
  table.kind = row.kind;
  table.names = row.names;
  for (int i = 0; i < 12; ++i) {
    table.response.push_back(row.kind == VELMOR_BINARY ? (i * 7 % 5) % 2 : 1 + (i * 7 % 5) % 3);
    for (double value : row.columns(i)) table.covariates.push_back(value);
    table.cluster.push_back(i / 3);
  }
  return table;
}

TEST(Rank, LinearlyDependentCovariatesAreRefusedByName) {
  const std::vector<RankRow> rows = {
      {"constant", VELMOR_BINARY, {"x1", "x2"}, [](int i) { return std::vector<double>{base(i), 1.5}; },
       VELMOR_E_RANK, "covariate 'x2' is constant (1.5 on every row; collinear with the intercept)"},
      {"constant, ordinal", VELMOR_ORDINAL, {"dose"}, [](int) { return std::vector<double>{-4.0}; }, VELMOR_E_RANK,
       "covariate 'dose' is constant (-4 on every row; collinear with the cut-points)"},
      {"all zero", VELMOR_BINARY, {"x1", "z", "x3"}, [](int i) { return std::vector<double>{base(i), 0.0, other(i)}; },
       VELMOR_E_RANK, "covariate 'z' is zero on every row"},
      {"duplicated", VELMOR_BINARY, {"x1", "x2", "x3"},
       [](int i) { return std::vector<double>{base(i), other(i), base(i)}; }, VELMOR_E_RANK,
       "covariates are linearly dependent: 'x3' duplicates 'x1'"},
      {"multiple", VELMOR_BINARY, {"x1", "x2"}, [](int i) { return std::vector<double>{other(i), -3 * other(i)}; },
       VELMOR_E_RANK, "covariates are linearly dependent: 'x2' is a multiple of 'x1'"},
      {"shifted", VELMOR_BINARY, {"x1", "x2"}, [](int i) { return std::vector<double>{base(i), base(i) + 3}; },
       VELMOR_E_RANK, "covariates are linearly dependent: 'x2' is a combination of 'x1' and the intercept"},
      {"combination", VELMOR_BINARY, {"x1", "x2", "x3"},
       [](int i) { return std::vector<double>{base(i), other(i), base(i) - 2 * other(i)}; }, VELMOR_E_RANK,
       "covariates are linearly dependent: 'x3' is a combination of 'x1' and 'x2'"},
      {"combination with the intercept", VELMOR_BINARY, {"x1", "x2", "x3"},
       [](int i) { return std::vector<double>{base(i), other(i), 1 + 0.1 * base(i) + other(i)}; }, VELMOR_E_RANK,
       "covariates are linearly dependent: 'x3' is a combination of 'x1', 'x2' and the intercept"},
      {"every level of a factor", VELMOR_BINARY, {"x", "a", "b", "c"},
       [](int i) { return std::vector<double>{base(i), level(i, 0), level(i, 1), level(i, 2)}; }, VELMOR_E_RANK,
       "covariates are linearly dependent: 'c' is a combination of 'a', 'b' and the intercept"},
      {"every level of a factor, ordinal", VELMOR_ORDINAL, {"a", "b", "c"},
       [](int i) { return std::vector<double>{level(i, 0), level(i, 1), level(i, 2)}; }, VELMOR_E_RANK,
       "covariates are linearly dependent: 'c' is a combination of 'a', 'b' and the cut-points"},
      // Independent columns, however badly scaled or nearly dependent.
      {"independent", VELMOR_BINARY, {"x1", "x2"}, [](int i) { return std::vector<double>{base(i), other(i)}; },
       VELMOR_OK, ""},
      {"two levels of three", VELMOR_ORDINAL, {"a", "b"},
       [](int i) { return std::vector<double>{level(i, 0), level(i, 1)}; }, VELMOR_OK, ""},
      {"nearly dependent (1 - R^2 about 1e-7)", VELMOR_BINARY, {"x1", "x2"},
       [](int i) { return std::vector<double>{base(i), base(i) + 1e-3 * other(i)}; }, VELMOR_OK, ""},
      {"large offset, small spread", VELMOR_BINARY, {"year", "x"},
       [](int i) { return std::vector<double>{2000.0 + 0.01 * base(i), other(i)}; }, VELMOR_OK, ""},
      {"one row differs", VELMOR_BINARY, {"x"}, [](int i) { return std::vector<double>{i == 11 ? 1.0 : 0.0}; },
       VELMOR_OK, ""},
      {"tiny scale", VELMOR_BINARY, {"x1", "x2"}, [](int i) { return std::vector<double>{1e-150 * base(i), other(i)}; },
       VELMOR_OK, ""},
  };
  for (const RankRow& row : rows) {
    Model model;
    EXPECT_EQ(set_table(model.handle, rank_table(row)), row.code) << row.name;
    EXPECT_EQ(std::string(velmor_model_message(model.handle)), row.words) << row.name;
    EXPECT_EQ(velmor_model_row_count(model.handle), row.code == VELMOR_OK ? 12u : 0u) << row.name;
  }
}

// ---- responses separated by the covariates ----

// 15 clusters of 3 rows; x runs over -2..2 in steps of 0.25 (no row at 0 unless asked),
// a second covariate w that does not order the responses.
Table separated(int kind, double (*response)(double x, int i), bool with_ties, bool lower_at_zero = false) {
  Table table;
  table.kind = kind;
  table.names = {"x", "w"};
  for (int i = 0; i < 45; ++i) {
    double x = -2.0 + 0.25 * (i % 17);
    if (x == 0.0 && !with_ties) x = 0.125;
    if (x < 0.0 && lower_at_zero) x = 0.0;
    table.response.push_back(response(x, i));
    table.covariates.push_back(x);
    table.covariates.push_back(x == 0.0 && with_ties ? 0.0 : 0.5 * ((7 * i) % 5) - 1.0);
    table.cluster.push_back(i / 3);
  }
  return table;
}

// Binary y = 1 exactly when x > 0; at x = 0 (with ties) both responses occur.
double binary_by_sign(double x, int i) { return x > 0 ? 1 : x < 0 ? 0 : i % 2; }
// Binary y = 1 exactly when x + 2 w > 0.25: neither covariate alone separates.
double binary_by_both(double x, int i) { return x + 2 * (0.5 * ((7 * i) % 5) - 1.0) > 0.25 ? 1 : 0; }
// One row out of order: x > 0 <=> y = 1 but for one row.
double binary_but_one(double x, int i) { return i == 5 ? 1 - binary_by_sign(x, i) : binary_by_sign(x, i); }
// Ordinal 1..3: category 3 exactly when x > 0, categories 1 and 2 mixed at x <= 0. With
// x = 0 on every row below the top category, the cut-points and the slope of x can take
// the top category away from the others without changing the rest: the estimates diverge.
// With the lower rows spread over x < 0, they cannot (one slope for every cut-point),
// and the estimates are finite although the top category is separated.
double ordinal_top(double x, int i) { return x > 0 ? 3 : 1 + (i * 7 % 3 == 0 ? 1 : 0); }
// Ordinal 1..3 from x with overlap: not separated.
double ordinal_mixed(double x, int i) { return x + 0.9 * std::sin(3.0 * i) > 0.5 ? 3 : x + 0.9 * std::cos(5.0 * i) > -0.5 ? 2 : 1; }

struct SeparationRow {
  const char* name;
  Table table;
  int structure;
  int separation;     // VELMOR_FIT_SEPARATION
  const char* words;  // the start of the fit's message when separated
  int max_iterations = 0;  // 0: the default limit
};

TEST(Separation, FlaggedOnlyWithACertificateWhateverTheEndCode) {
  const std::vector<SeparationRow> rows = {
      {"complete: x > 0 <=> y = 1", separated(VELMOR_BINARY, binary_by_sign, false), VELMOR_EXCHANGEABLE, 1,
       "the responses are separated by the covariate (x): estimates diverge; standard errors withheld"},
      {"complete, independence", separated(VELMOR_BINARY, binary_by_sign, false), VELMOR_INDEPENDENCE, 1,
       "the responses are separated by the covariate (x): estimates diverge; standard errors withheld"},
      {"complete, stopped after 5 iterations", separated(VELMOR_BINARY, binary_by_sign, false), VELMOR_EXCHANGEABLE,
       1, "the responses are separated by the covariate (x): estimates diverge; standard errors withheld", 5},
      {"complete, stopped after 12 iterations", separated(VELMOR_BINARY, binary_by_sign, false), VELMOR_EXCHANGEABLE,
       1, "the responses are separated by the covariate (x): estimates diverge; standard errors withheld", 12},
      {"quasi-complete: tied rows at x = 0", separated(VELMOR_BINARY, binary_by_sign, true), VELMOR_EXCHANGEABLE, 1,
       "the responses are quasi-completely separated by the covariate (x): estimates diverge; standard errors "
       "withheld"},
      {"ordinal: the top category", separated(VELMOR_ORDINAL, ordinal_top, false, true), VELMOR_EXCHANGEABLE, 1,
       "the responses y > 2 are separated from y <= 2 by the covariate (x): estimates diverge; standard errors "
       "withheld"},
      {"ordinal: the top category, finite estimates", separated(VELMOR_ORDINAL, ordinal_top, false),
       VELMOR_EXCHANGEABLE, 0, ""},
      {"complete along x + 2 w", separated(VELMOR_BINARY, binary_by_both, false), VELMOR_INDEPENDENCE, 1,
       "the responses are separated by the covariates (x, w): estimates diverge; standard errors withheld"},
      {"one row out of order", separated(VELMOR_BINARY, binary_but_one, false), VELMOR_EXCHANGEABLE, 0, ""},
      {"ordinal, overlapping", separated(VELMOR_ORDINAL, ordinal_mixed, false), VELMOR_EXCHANGEABLE, 0, ""},
      {"Ohio exchangeable", ohio(), VELMOR_EXCHANGEABLE, 0, ""},
      {"Koch exchangeable", koch(), VELMOR_EXCHANGEABLE, 0, ""},
  };
  for (const SeparationRow& row : rows) {
    Fit fit;
    run_fit(row.table, row.structure, VELMOR_LIKELIHOOD_EXACT, &fit, row.max_iterations);
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_SEPARATION), row.separation) << row.name;
    const std::string message = velmor_fit_message(fit.handle);
    if (row.separation == 0) {
      EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_HAS_STD_ERRORS),
                1 - velmor_fit_integer(fit.handle, VELMOR_FIT_BOUNDARY))
          << row.name << ": " << message;
      continue;
    }
    EXPECT_EQ(message.rfind(row.words, 0), 0u) << row.name << ": " << message;
    EXPECT_EQ(velmor_fit_integer(fit.handle, VELMOR_FIT_HAS_STD_ERRORS), 0) << row.name;
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit.handle, VELMOR_FIT_PARAMETERS));
    std::vector<double> se(p, 0.0), z(p), pv(p), lower(p), upper(p), covariance(p * p, 0.0);
    EXPECT_EQ(velmor_fit_wald(fit.handle, 1, se.data(), z.data(), pv.data(), lower.data(), upper.data()),
              VELMOR_E_NOT_POSITIVE_DEFINITE)
        << row.name;
    EXPECT_EQ(velmor_fit_covariance(fit.handle, 0, covariance.data()), VELMOR_E_NOT_POSITIVE_DEFINITE) << row.name;
    for (double value : se) EXPECT_TRUE(std::isnan(value)) << row.name;
    for (double value : covariance) EXPECT_TRUE(std::isnan(value)) << row.name;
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
