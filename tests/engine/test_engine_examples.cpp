// The twelve example fits (binary and ordinal; exchangeable, AR(1) and unstructured; a
// real and a simulated data set each: Ohio resp ~ age + smoke, Koch y ~ day + trt,
// simulated y ~ x1 + x2), fitted by the engine (likelihood approx, 2 threads) and by the
// library's fitting driver (maxfn 1000, step 1e-4) from the same start, and checked:
//   - the library's own negative log-likelihood at the engine's estimates is the
//     engine's value (relative 1e-9), so both minimise one function;
//   - the engine's minimum is at least as low as the driver's, within 1e-3;
//   - the two sets of estimates agree within 0.05 of the engine's standard errors;
//   - the engine's model-based standard errors agree within 2 % with those of a Hessian
//     computed here: central differences of the library's negative log-likelihood
//     (nllkexch, ..., nllkunstrord, over module variables this test sets) at the
//     engine's estimates, inverted by Cholesky. Each parameter's step is a fraction of
//     its own scale 1 / sqrt(f''), and the standard errors of steps h and h/2 must agree
//     within 0.5 % (the step is stable) before the engine's are compared with h/2's.
// Rows where a check cannot apply as stated say why in the table (see the notes above
// it): local minima of a likelihood with kinks, optima on the edge of positive
// definiteness, and a likelihood too rough for any stable difference step, where the
// engine's standard errors must lie within the spread of those of several steps.
// Parameters: both the engine and the drivers order them intercept (binary) or cut-points
// (ordinal), coefficients, correlations (rho, or r12, r13, ..., r(d-1)d), and both read
// P(y = 1) = Phi(intercept + x'b) and P(y <= c) = Phi(cut_c + x'b): a positive ordinal
// coefficient moves mass to the low categories, the opposite of its binary sense, in
// both. So the mapping between the two vectors is the identity. The data keep their file
// order and carry no positions: AR(1) and unstructured correlations go by the place of an
// observation within its cluster, which is what the drivers use (Koch's days 3, 7, 10, 14
// as positions would give other AR(1) matrices).
// Each example is its own test, so CTest runs them side by side; the driver fits and the
// Hessians take most of the time (2 to 10 s a row optimised).
#include "velmor_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../numeric_csv.h"
#include "capture.h"
#include "velmor.h"

namespace {

constexpr double nll_slack = 1e-3;            // engine nll <= driver nll + this
constexpr double estimate_share_of_se = 0.05; // |engine - driver| <= this * engine se
constexpr double se_tolerance = 0.02;         // relative, engine se against the Hessian's
constexpr double same_function_tolerance = 1e-9; // relative, engine nll against the library's
constexpr double pilot_step = 1e-2;           // of the second differences that set each parameter's scale
constexpr double wide_step = 1.0 / 2;         // Hessian step h = this * scale (and h/2)
constexpr double narrow_step = 1.0 / 32;      // the same, to stay between kinks of the likelihood
constexpr double step_agreement = 5e-3;       // relative, se from h against se from h/2
constexpr double start_correlation = 0.2;     // every correlation's start
constexpr int driver_evaluations = 1000;      // the drivers' maxfn
constexpr double driver_step = 1e-4;          // the drivers' forward-difference step
constexpr int engine_threads = 2;

// ---- data ----

using velmor::testing::NumericCsv;
using velmor::testing::read_numeric_csv;

struct Example {
  const char* name;
  const char* file;  // in VELMOR_EXAMPLE_DATA_DIR (ohio, koch) or VELMOR_TEST_DATA_DIR (sim_...)
  bool ordinal;
  int structure;  // enum velmor_structure
  const char* response;
  std::vector<std::string> covariates;
  // Where a check does not apply as stated, why (nullptr: it applies).
  //   other_minimum: the likelihood has several local minima and the engine, from the
  //     common start, ends in one above the driver's; the nll and estimate checks are
  //     then made on a second engine fit started at the driver's estimates (the standard
  //     errors still on the first).
  //   estimates_excluded: the two fits end at different points for a reason stated.
  //   hessian_excluded: no central-difference Hessian exists at the engine's estimates.
  //   rough: the likelihood has kinks closer than any stable step; the engine's standard
  //     errors must then lie within the spread of those of the Hessians of steps from
  //     1/2 to 1/64 of a parameter's scale (widened by the 2 % tolerance).
  const char* other_minimum;
  const char* estimates_excluded;
  const char* hessian_excluded;
  const char* rough;
  double step_fraction;  // Hessian step h as a fraction of each parameter's scale
};

// One example's data in the forms the two libraries take.
struct ExampleData {
  int rows = 0, columns = 0, categories = 2, common_size = 0;
  std::vector<double> response;
  std::vector<int> response_codes, cluster_codes;
  std::vector<std::int64_t> cluster;
  std::vector<double> row_major, column_major;  // covariates
  std::vector<int> cluster_sizes;                // runs of equal ids, in order
};

ExampleData load(const Example& example) {
  const std::string file = example.file;
  const char* directory = file.rfind("sim_", 0) == 0 ? VELMOR_TEST_DATA_DIR : VELMOR_EXAMPLE_DATA_DIR;
  const NumericCsv table = read_numeric_csv(std::string(directory) + "/" + file);
  ExampleData data;
  data.rows = static_cast<int>(table.rows);
  data.columns = static_cast<int>(example.covariates.size());
  const std::vector<double>& response = table.columns.at(example.response);
  const std::vector<double>& id = table.columns.at("id");
  for (int i = 0; i < data.rows; ++i) {
    data.response.push_back(response[i]);
    data.response_codes.push_back(static_cast<int>(response[i]));
    data.cluster_codes.push_back(static_cast<int>(id[i]));
    data.cluster.push_back(static_cast<std::int64_t>(id[i]));
    if (example.ordinal) data.categories = std::max(data.categories, static_cast<int>(response[i]));
    if (i == 0 || id[i] != id[i - 1]) data.cluster_sizes.push_back(0);
    ++data.cluster_sizes.back();
    for (const std::string& name : example.covariates) data.row_major.push_back(table.columns.at(name)[i]);
  }
  for (const std::string& name : example.covariates) {
    const std::vector<double>& column = table.columns.at(name);
    data.column_major.insert(data.column_major.end(), column.begin(), column.end());
  }
  data.common_size = data.cluster_sizes.empty() ? 0 : data.cluster_sizes.front();
  for (int size : data.cluster_sizes)
    if (size != data.common_size) data.common_size = 0;
  return data;
}

int correlation_count(const Example& example, const ExampleData& data) {
  if (example.structure != VELMOR_UNSTRUCTURED) return 1;
  return data.common_size * (data.common_size - 1) / 2;
}

// ---- the start ----

double normal_cdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }

// Phi^-1(probability) by bisection on erfc, to the last bit that matters for a start.
double normal_quantile(double probability) {
  double low = -10, high = 10;
  for (int step = 0; step < 200; ++step) {
    const double middle = 0.5 * (low + high);
    (normal_cdf(middle) < probability ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

// The start both fits take: intercept or cut-points from the shares of the responses
// (P(y = 1), P(y <= c)), coefficients 0, every correlation start_correlation.
std::vector<double> start_values(const Example& example, const ExampleData& data) {
  std::vector<double> start;
  if (example.ordinal) {
    for (int c = 1; c < data.categories; ++c) {
      int at_most = 0;
      for (int code : data.response_codes) at_most += code <= c ? 1 : 0;
      start.push_back(normal_quantile(static_cast<double>(at_most) / data.rows));
    }
  } else {
    int events = 0;
    for (int code : data.response_codes) events += code == 1 ? 1 : 0;
    start.push_back(normal_quantile(static_cast<double>(events) / data.rows));
  }
  start.insert(start.end(), data.columns, 0.0);
  start.insert(start.end(), correlation_count(example, data), start_correlation);
  return start;
}

// ---- the library: driver fit and likelihood ----

struct DriverFit {
  std::vector<double> estimates;
  double nll = NAN;
  int end_code = -1;  // read from the report
};

DriverFit driver_fit(const Example& example, const ExampleData& data, const std::vector<double>& start) {
  DriverFit fit;
  fit.estimates = start;
  const int np = static_cast<int>(start.size());
  std::vector<double> covariance(static_cast<std::size_t>(np) * np, 0.0);
  const int maxfn = driver_evaluations, print = 1;
  const int bound = example.structure == VELMOR_UNSTRUCTURED ? data.common_size : data.rows;
  const double h = driver_step;
  const double* cov = data.column_major.data();
  const int* resp = data.response_codes.data();
  const int* ids = data.cluster_codes.data();
  double* b = fit.estimates.data();
  const std::string report = captured_stdout([&] {
    if (example.ordinal) {
      auto driver = example.structure == VELMOR_EXCHANGEABLE ? ordprobitexch
                    : example.structure == VELMOR_AR1        ? ordprobitar
                                                             : ordprobitunstr;
      driver(cov, resp, ids, &data.rows, &data.columns, &data.categories, &bound, &maxfn, &print, &h, b,
             &fit.nll, covariance.data());
    } else {
      auto driver = example.structure == VELMOR_EXCHANGEABLE ? velmorexch
                    : example.structure == VELMOR_AR1        ? velmorar
                                                             : velmorunstr;
      driver(cov, resp, ids, &data.rows, &data.columns, &bound, &maxfn, &print, &h, b, &fit.nll,
             covariance.data());
    }
  });
  const std::string marker = "end code =";
  const std::size_t at = report.rfind(marker);
  if (at != std::string::npos) fit.end_code = std::atoi(report.c_str() + at + marker.size());
  return fit;
}

// The library's module variables for an example's data, as its driver sets them (runs of
// equal ids as clusters; d the common size for the unstructured likelihoods).
struct ModuleVariables {
  std::vector<int> responses, sizes, starts;
  double** rows = nullptr;

  explicit ModuleVariables(const ExampleData& data) {
    rows = dmatrix(data.rows + 1, data.columns + 1);
    responses.assign(data.rows + 1, 0);
    for (int i = 1; i <= data.rows; ++i) {
      responses[i] = data.response_codes[i - 1];
      for (int j = 1; j <= data.columns; ++j) rows[i][j] = data.row_major[(i - 1) * data.columns + (j - 1)];
    }
    const int clusters = static_cast<int>(data.cluster_sizes.size());
    sizes.assign(clusters + 1, 0);
    starts.assign(clusters + 1, 1);
    int largest = 0;
    for (int k = 1; k <= clusters; ++k) {
      sizes[k] = data.cluster_sizes[k - 1];
      if (k > 1) starts[k] = starts[k - 1] + sizes[k - 1];
      largest = std::max(largest, sizes[k]);
    }
    ::nn = data.rows;
    ::nc = data.columns;
    ::norc = data.categories;
    ::x = rows;
    ::y = responses.data();
    ::ncl = clusters;
    ::dvec = sizes.data();
    ::dstart = starts.data();
    ::dmax = largest;
    ::d = data.common_size;
  }
  ~ModuleVariables() {
    std::free(rows[0]);
    std::free(rows);
    ::x = nullptr;
    ::y = ::dvec = ::dstart = nullptr;
  }
  ModuleVariables(const ModuleVariables&) = delete;
  ModuleVariables& operator=(const ModuleVariables&) = delete;
};

// The library's negative log-likelihood of the example at natural parameters (the
// module variables must be set).
double library_nll(const Example& example, const std::vector<double>& parameters) {
  std::vector<double> b(parameters.size() + 1, 0.0);
  for (std::size_t i = 0; i < parameters.size(); ++i) b[i + 1] = parameters[i];
  const int np = static_cast<int>(parameters.size());
  double result = NAN;
  void (*likelihood)(int, double*, double*) = nullptr;
  if (example.structure == VELMOR_EXCHANGEABLE) likelihood = example.ordinal ? nllkexchord : nllkexch;
  if (example.structure == VELMOR_AR1) likelihood = example.ordinal ? nllkarord : nllkar1;
  if (example.structure == VELMOR_UNSTRUCTURED) likelihood = example.ordinal ? nllkunstrord : nllkunstr;
  likelihood(np, b.data(), &result);
  return result;
}

// ---- the independent Hessian ----

// Central differences of the library's likelihood at `at`, with step h_i for parameter i:
//   H_ii = (f(+h_i e_i) - 2 f + f(-h_i e_i)) / h_i^2,
//   H_ij = (f(+h_i e_i + h_j e_j) - f(+h_i e_i - h_j e_j) - f(-h_i e_i + h_j e_j)
//           + f(-h_i e_i - h_j e_j)) / (4 h_i h_j).
std::vector<double> central_hessian(const Example& example, const std::vector<double>& at,
                                    const std::vector<double>& step) {
  const std::size_t p = at.size();
  std::vector<double> hessian(p * p, 0.0);
  const double centre = library_nll(example, at);
  auto value = [&](std::size_t i, double di, std::size_t j, double dj) {
    std::vector<double> moved = at;
    moved[i] += di;
    moved[j] += dj;
    return library_nll(example, moved);
  };
  for (std::size_t i = 0; i < p; ++i) {
    const double hi = step[i];
    hessian[i * p + i] = (value(i, hi, i, 0) - 2 * centre + value(i, -hi, i, 0)) / (hi * hi);
    for (std::size_t j = 0; j < i; ++j) {
      const double hj = step[j];
      const double mixed =
          (value(i, hi, j, hj) - value(i, hi, j, -hj) - value(i, -hi, j, hj) + value(i, -hi, j, -hj)) /
          (4 * hi * hj);
      hessian[i * p + j] = hessian[j * p + i] = mixed;
    }
  }
  return hessian;
}

// Each parameter's own scale, 1 / sqrt(f''), from a pilot second difference of step
// pilot_step: the steps of the Hessian are fractions of it, so a coefficient of a
// covariate in the tens (Koch's day) gets a step as small, relative to its standard
// error, as a correlation does.
std::vector<double> parameter_scales(const Example& example, const std::vector<double>& at) {
  std::vector<double> scale(at.size(), NAN);
  const double centre = library_nll(example, at);
  for (std::size_t i = 0; i < at.size(); ++i) {
    std::vector<double> up = at, down = at;
    up[i] += pilot_step;
    down[i] -= pilot_step;
    const double curvature = (library_nll(example, up) - 2 * centre + library_nll(example, down)) /
                             (pilot_step * pilot_step);
    scale[i] = 1 / std::sqrt(curvature);
  }
  return scale;
}

std::vector<double> scaled(const std::vector<double>& scale, double fraction) {
  std::vector<double> step = scale;
  for (double& h : step) h *= fraction;
  return step;
}

// Standard errors sqrt(diag(H^-1)) by the Cholesky factor H = L L'; empty when H is not
// positive definite. (H^-1)_ii = sum_k (L^-1)_ki^2.
std::vector<double> standard_errors(const std::vector<double>& hessian, std::size_t p) {
  std::vector<double> factor(p * p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    double pivot = hessian[j * p + j];
    for (std::size_t k = 0; k < j; ++k) pivot -= factor[j * p + k] * factor[j * p + k];
    if (!(pivot > 0)) return {};
    factor[j * p + j] = std::sqrt(pivot);
    for (std::size_t i = j + 1; i < p; ++i) {
      double sum = hessian[i * p + j];
      for (std::size_t k = 0; k < j; ++k) sum -= factor[i * p + k] * factor[j * p + k];
      factor[i * p + j] = sum / factor[j * p + j];
    }
  }
  // inverse of L, column by column by forward substitution
  std::vector<double> inverse(p * p, 0.0);
  for (std::size_t column = 0; column < p; ++column) {
    for (std::size_t i = column; i < p; ++i) {
      double sum = i == column ? 1.0 : 0.0;
      for (std::size_t k = column; k < i; ++k) sum -= factor[i * p + k] * inverse[k * p + column];
      inverse[i * p + column] = sum / factor[i * p + i];
    }
  }
  std::vector<double> se(p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    double variance = 0;
    for (std::size_t k = 0; k < p; ++k) variance += inverse[k * p + i] * inverse[k * p + i];
    se[i] = std::sqrt(variance);
  }
  return se;
}

// ---- the engine ----

struct EngineFit {
  int code = -1;
  std::string message;
  long converged = 0, end_code = -1, has_std_errors = 0;
  double nll = NAN;
  std::vector<double> estimates, se;
};

EngineFit engine_fit(const Example& example, const ExampleData& data, const std::vector<double>& start) {
  EngineFit result;
  std::vector<const char*> names;
  for (const std::string& name : example.covariates) names.push_back(name.c_str());
  velmor_model* model = velmor_model_create();
  if (model == nullptr) return result;
  int code = velmor_model_set_data(model, example.ordinal ? VELMOR_ORDINAL : VELMOR_BINARY,
                                   example.ordinal ? data.categories : 0, data.rows, data.columns,
                                   data.response.data(), data.row_major.data(), names.data(),
                                   data.cluster.data(), nullptr, nullptr);
  if (code == 0) code = velmor_model_set_structure(model, example.structure);
  if (code == 0) code = velmor_model_set_likelihood(model, VELMOR_LIKELIHOOD_APPROX);
  if (code == 0) code = velmor_model_set_threads(model, engine_threads);
  if (code == 0) code = velmor_model_set_start(model, start.size(), start.data());
  velmor_fit* fit = nullptr;
  if (code == 0) code = velmor_fit_run(model, &fit);
  result.code = code;
  result.message = fit != nullptr ? velmor_fit_message(fit) : velmor_model_message(model);
  if (code == 0) {
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit, VELMOR_FIT_PARAMETERS));
    result.converged = velmor_fit_integer(fit, VELMOR_FIT_CONVERGED);
    result.end_code = velmor_fit_integer(fit, VELMOR_FIT_END_CODE);
    result.nll = velmor_fit_real(fit, VELMOR_FIT_NLL);
    result.has_std_errors = velmor_fit_integer(fit, VELMOR_FIT_HAS_STD_ERRORS);
    result.message = std::string(velmor_fit_end_message(fit)) + "; " + result.message;
    result.estimates.assign(p, NAN);
    result.se.assign(p, NAN);
    std::vector<double> z(p), p_value(p), lower(p), upper(p);
    velmor_fit_estimates(fit, result.estimates.data());
    velmor_fit_wald(fit, 0, result.se.data(), z.data(), p_value.data(), lower.data(), upper.data());
  }
  velmor_fit_free(fit);
  velmor_model_free(model);
  return result;
}

// ---- the examples ----

// Why some rows differ. The first-order approximation clips each conditional factor to
// [0, 1]; where a clipped factor meets the boundary the likelihood has a kink, and on the
// ordinal AR(1) and unstructured examples such kinks lie within a standard error of the
// optimum (a few, on Koch's 72 clusters; many, on the 300 distinct clusters of the
// simulated ordinal AR(1) set). On the two simulated unstructured sets the approximate
// likelihood falls steadily from the true correlations (determinant 0.23 and 0.38) all
// the way to matrices that are singular, and both fits end there.
constexpr const char* koch_unstructured_minimum =
    "from the shares start the engine ends in a regular local minimum 0.0095 above the driver's";
constexpr const char* singular_edge =
    "both fits end on the edge of positive definiteness (determinant of the correlation matrix "
    "3e-5 for the driver, below 1e-9 for the engine), where a step of a correlation leaves the "
    "admissible set: no optimum inside it";
constexpr const char* rough_everywhere =
    "kinks of the clipped approximation lie closer than any stable step: standard errors of the "
    "central-difference Hessian spread over 10 % between steps of 1/2 and 1/64 of a parameter's "
    "scale (the engine reports its information as unstable)";

const std::vector<Example>& examples() {
  static const std::vector<Example> table = {
      // name, file, ordinal, structure, response, covariates,
      //   other_minimum, estimates_excluded, hessian_excluded, rough, step_fraction
      {"OhioBinaryExchangeable", "ohio.csv", false, VELMOR_EXCHANGEABLE, "resp", {"age", "smoke"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"OhioBinaryAr1", "ohio.csv", false, VELMOR_AR1, "resp", {"age", "smoke"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"OhioBinaryUnstructured", "ohio.csv", false, VELMOR_UNSTRUCTURED, "resp", {"age", "smoke"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"SimulatedBinaryExchangeable", "sim_binary_exch.csv", false, VELMOR_EXCHANGEABLE, "y", {"x1", "x2"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"SimulatedBinaryAr1", "sim_binary_ar1.csv", false, VELMOR_AR1, "y", {"x1", "x2"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"SimulatedBinaryUnstructured", "sim_binary_unstr.csv", false, VELMOR_UNSTRUCTURED, "y", {"x1", "x2"},
       nullptr, singular_edge, singular_edge, nullptr, wide_step},
      {"KochOrdinalExchangeable", "koch.csv", true, VELMOR_EXCHANGEABLE, "y", {"day", "trt"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"KochOrdinalAr1", "koch.csv", true, VELMOR_AR1, "y", {"day", "trt"},
       nullptr, nullptr, nullptr, nullptr, narrow_step},
      {"KochOrdinalUnstructured", "koch.csv", true, VELMOR_UNSTRUCTURED, "y", {"day", "trt"},
       koch_unstructured_minimum, nullptr, nullptr, nullptr, narrow_step},
      {"SimulatedOrdinalExchangeable", "sim_ordinal_exch.csv", true, VELMOR_EXCHANGEABLE, "y", {"x1", "x2"},
       nullptr, nullptr, nullptr, nullptr, wide_step},
      {"SimulatedOrdinalAr1", "sim_ordinal_ar1.csv", true, VELMOR_AR1, "y", {"x1", "x2"},
       nullptr, nullptr, nullptr, rough_everywhere, wide_step},
      {"SimulatedOrdinalUnstructured", "sim_ordinal_unstr.csv", true, VELMOR_UNSTRUCTURED, "y", {"x1", "x2"},
       nullptr, "the driver stops on the edge of positive definiteness 3.2 above the engine's minimum",
       singular_edge, nullptr, wide_step},
  };
  return table;
}

class ExampleFit : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExampleFit, ReachesTheDriversOptimumWithTheHessiansStandardErrors) {
  const Example& example = examples()[GetParam()];
  const ExampleData data = load(example);
  ASSERT_GT(data.rows, 0) << example.name << ": no data in " << example.file;
  const std::vector<double> start = start_values(example, data);
  const std::size_t p = start.size();
  if (example.other_minimum != nullptr) RecordProperty("other_minimum", example.other_minimum);
  if (example.estimates_excluded != nullptr) RecordProperty("estimates_excluded", example.estimates_excluded);
  if (example.hessian_excluded != nullptr) RecordProperty("hessian_excluded", example.hessian_excluded);
  if (example.rough != nullptr) RecordProperty("rough", example.rough);

  const DriverFit driver = driver_fit(example, data, start);
  ASSERT_TRUE(std::isfinite(driver.nll)) << example.name << ": the driver failed";
  ASSERT_EQ(driver.end_code, 0) << example.name << ": the driver did not converge";

  const EngineFit engine = engine_fit(example, data, start);
  ASSERT_EQ(engine.code, 0) << example.name << ": " << engine.message;
  ASSERT_EQ(engine.converged, 1) << example.name << ": " << engine.message;
  ASSERT_EQ(engine.estimates.size(), p) << example.name;

  // One function: the library's likelihood at the engine's estimates is the engine's value.
  {
    const ModuleVariables module(data);
    EXPECT_NEAR(library_nll(example, engine.estimates), engine.nll, same_function_tolerance * engine.nll)
        << example.name;
  }

  // At least as low as the driver, and at the same point: the fit from the common start,
  // or where that ends in another local minimum, a fit from the driver's estimates.
  const EngineFit compared =
      example.other_minimum == nullptr ? engine : engine_fit(example, data, driver.estimates);
  ASSERT_EQ(compared.code, 0) << example.name << ", started at the driver's estimates: " << compared.message;
  EXPECT_LE(compared.nll, driver.nll + nll_slack) << example.name;
  if (example.estimates_excluded == nullptr) {
    ASSERT_EQ(compared.se.size(), p) << example.name;
    for (std::size_t i = 0; i < p; ++i)
      EXPECT_LE(std::fabs(compared.estimates[i] - driver.estimates[i]), estimate_share_of_se * compared.se[i])
          << example.name << ", parameter " << i << ": engine " << compared.estimates[i] << ", driver "
          << driver.estimates[i] << ", engine se " << compared.se[i];
  }

  if (example.hessian_excluded == singular_edge) {
    // A singular correlation matrix is the edge of the parameter space: no Wald standard errors.
    EXPECT_EQ(engine.has_std_errors, 0) << example.name << ": " << engine.message;
    for (std::size_t i = 0; i < p; ++i) EXPECT_TRUE(std::isnan(engine.se[i])) << example.name << ", parameter " << i;
  }
  if (example.hessian_excluded != nullptr) return;
  EXPECT_EQ(engine.has_std_errors, 1) << example.name << ": " << engine.message;
  const ModuleVariables module(data);
  const std::vector<double> scale = parameter_scales(example, engine.estimates);
  if (example.rough != nullptr) {
    std::vector<double> smallest(p, INFINITY), largest(p, 0.0);
    for (double fraction = 1.0 / 2; fraction >= 1.0 / 64; fraction /= 2) {
      const std::vector<double> se =
          standard_errors(central_hessian(example, engine.estimates, scaled(scale, fraction)), p);
      ASSERT_EQ(se.size(), p) << example.name << ": the Hessian with step 1/" << 1 / fraction
                              << " is not positive definite";
      for (std::size_t i = 0; i < p; ++i) {
        smallest[i] = std::min(smallest[i], se[i]);
        largest[i] = std::max(largest[i], se[i]);
      }
    }
    for (std::size_t i = 0; i < p; ++i) {
      EXPECT_GE(engine.se[i], (1 - se_tolerance) * smallest[i]) << example.name << ", parameter " << i;
      EXPECT_LE(engine.se[i], (1 + se_tolerance) * largest[i]) << example.name << ", parameter " << i;
    }
    return;
  }
  const double fraction = example.step_fraction;
  const std::vector<double> se_h =
      standard_errors(central_hessian(example, engine.estimates, scaled(scale, fraction)), p);
  const std::vector<double> se_half =
      standard_errors(central_hessian(example, engine.estimates, scaled(scale, fraction / 2)), p);
  ASSERT_EQ(se_h.size(), p) << example.name << ": the Hessian with step h is not positive definite";
  ASSERT_EQ(se_half.size(), p) << example.name << ": the Hessian with step h/2 is not positive definite";
  for (std::size_t i = 0; i < p; ++i) {
    EXPECT_NEAR(se_h[i] / se_half[i], 1.0, step_agreement)
        << example.name << ", parameter " << i << ": the step is not stable (se " << se_h[i] << " with h, "
        << se_half[i] << " with h/2)";
    EXPECT_NEAR(engine.se[i] / se_half[i], 1.0, se_tolerance)
        << example.name << ", parameter " << i << ": engine se " << engine.se[i] << ", Hessian's " << se_half[i];
  }
}

std::string example_name(const ::testing::TestParamInfo<std::size_t>& info) { return examples()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Examples, ExampleFit, ::testing::Range<std::size_t>(0, examples().size()), example_name);

}  // namespace
