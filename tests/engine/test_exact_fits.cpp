// Exact-likelihood fits (VELMOR_LIKELIHOOD_EXACT) through the public C interface, against
// maximum-likelihood references computed independently in R (tests/reference/exact_fits.R:
// cluster probabilities by Gauss-Legendre forward recursion, nested Gauss-Legendre with a
// bivariate rule and quadrature over the common factor, about 1e-12 relative; BFGS to
// reltol 1e-14 on an unconstrained scale; standard errors from a Richardson Hessian),
// stored in tests/engine/exact_fit_references.csv.
// Rows: the twelve examples (Ohio resp ~ age + smoke and Koch y ~ day + trt under every
// structure, each simulated set y ~ x1 + x2 under the structure it was drawn from) and a
// binary AR(1) set of 150 clusters of 10 drawn by tests/reference/simulate_ar1_150x10.R
// (b0 = -0.3, b1 = 0.6, b2 = -0.5, rho = 0.6). Positions are the places within a cluster
// (no position column), as in the references.
// Checks per row:
//   - the fit converges, with the reference's parameter names, its estimates within
//     estimate_share_of_se of the reference's standard errors, its model-based standard
//     errors within se_tolerance (relative) and its log-likelihood within
//     loglik_tolerance of the reference's; the reported nll error is finite (and for
//     AR(1) and unstructured at most 1e-3; the exchangeable figure is the integral's
//     tolerance summed, not refined to a target); the simulated 150 x 10 set also recovers its simulation parameters within
//     two standard errors;
//   - velmor_model_nll at the estimates gives the same bits on repeated calls and on 1
//     and 3 threads;
//   - along a line through the reference optimum (line_points points over +-2 standard
//     errors, or less where a row says why, in a fixed random direction, in units of the reference's standard errors)
//     the nll is smooth: it departs from its least-squares polynomial of degree 12 by no
//     more than the fit's reported nll error plus polynomial_floor (what a smooth nll
//     leaves: below 1.2e-9 on these lines, 1e-12 on most). A step of size J between two
//     points leaves departures of about J / 2, so no step exceeds about twice the error.
#include "velmor_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../numeric_csv.h"

namespace {

// Measured worst: estimates 2.4e-5 se (Ohio unstructured), standard errors 1.2e-5
// relative and log-likelihood 3e-5 (Koch and Ohio unstructured, whose nll errors are
// about 5e-4); the tolerances leave room for lattice rules anywhere within the 1e-3
// error target.
constexpr double estimate_share_of_se = 0.01;  // |engine - reference| <= this * reference se
constexpr double se_tolerance = 5e-3;          // relative, engine se against the reference's
constexpr double loglik_tolerance = 2e-3;      // |engine - reference| log-likelihood
constexpr double largest_nll_error = 1e-3;    // the error the exact AR(1) and unstructured fits promise at most
constexpr double truth_share_of_se = 2.0;     // simulated set: |estimate - truth| <= this * se
constexpr int line_points = 41;               // over +-default_line_reach standard errors
constexpr double default_line_reach = 2.0;
constexpr int line_degree = 12;               // of the least-squares polynomial along the line
constexpr double polynomial_floor = 1e-8;     // what a smooth nll departs from that fit (measured up to 1.2e-9)
constexpr std::uint64_t direction_seed = 20261222;
constexpr int fit_threads = 2;

using velmor::testing::NumericCsv;
using velmor::testing::read_numeric_csv;

struct Example {
  const char* name;
  const char* file;  // without .csv, in VELMOR_EXAMPLE_DATA_DIR (ohio, koch) or VELMOR_TEST_DATA_DIR
  bool ordinal;
  int structure;  // enum velmor_structure
  const char* structure_word;  // as in the references
  const char* response;
  std::vector<std::string> covariates;
  std::vector<double> truth;  // simulation parameters, or empty
  // Half-length of the smoothness line in standard errors, and why where it is not 2.
  double line_reach = default_line_reach;
  const char* shorter_line = nullptr;
};

// The simulated binary unstructured optimum lies close to singular matrices (smallest
// eigenvalue 0.037): along the test's direction the edge is 0.6 standard errors away, and
// the nll's singularity there keeps a polynomial from following it over more than about
// half that distance (the reference's own nll departs from the degree-12 fit by 1.2e-7
// over +-0.5 se, by 1.6e-11 over +-0.3 se).
constexpr const char* near_singular =
    "the correlation matrix leaves positive definiteness 0.6 se from the optimum along the line";

const std::vector<Example>& examples() {
  static const std::vector<Example> table = {
      {"OhioBinaryExchangeable", "ohio", false, VELMOR_EXCHANGEABLE, "exchangeable", "resp", {"age", "smoke"}, {}},
      {"OhioBinaryAr1", "ohio", false, VELMOR_AR1, "ar1", "resp", {"age", "smoke"}, {}},
      {"OhioBinaryUnstructured", "ohio", false, VELMOR_UNSTRUCTURED, "unstructured", "resp", {"age", "smoke"}, {}},
      {"SimulatedBinaryExchangeable", "sim_binary_exch", false, VELMOR_EXCHANGEABLE, "exchangeable", "y",
       {"x1", "x2"}, {}},
      {"SimulatedBinaryAr1", "sim_binary_ar1", false, VELMOR_AR1, "ar1", "y", {"x1", "x2"}, {}},
      {"SimulatedBinaryUnstructured", "sim_binary_unstr", false, VELMOR_UNSTRUCTURED, "unstructured", "y",
       {"x1", "x2"}, {}, 0.3, near_singular},
      {"KochOrdinalExchangeable", "koch", true, VELMOR_EXCHANGEABLE, "exchangeable", "y", {"day", "trt"}, {}},
      {"KochOrdinalAr1", "koch", true, VELMOR_AR1, "ar1", "y", {"day", "trt"}, {}},
      {"KochOrdinalUnstructured", "koch", true, VELMOR_UNSTRUCTURED, "unstructured", "y", {"day", "trt"}, {}},
      {"SimulatedOrdinalExchangeable", "sim_ordinal_exch", true, VELMOR_EXCHANGEABLE, "exchangeable", "y",
       {"x1", "x2"}, {}},
      {"SimulatedOrdinalAr1", "sim_ordinal_ar1", true, VELMOR_AR1, "ar1", "y", {"x1", "x2"}, {}},
      {"SimulatedOrdinalUnstructured", "sim_ordinal_unstr", true, VELMOR_UNSTRUCTURED, "unstructured", "y",
       {"x1", "x2"}, {}},
      {"SimulatedBinaryAr1Clusters150Size10", "sim_binary_ar1_150x10", false, VELMOR_AR1, "ar1", "y", {"x1", "x2"},
       {-0.3, 0.6, -0.5, 0.6}},
  };
  return table;
}

// ---- references ----

struct Reference {
  std::vector<std::string> names;
  std::vector<double> estimates, se;
  double loglik = NAN;
};

// The rows of one (example, structure) from the references file: example, structure,
// parameter, estimate, se, loglik.
Reference read_reference(const Example& example) {
  Reference reference;
  std::ifstream file(VELMOR_EXACT_REFERENCES);
  std::string line;
  std::getline(file, line);  // header
  while (std::getline(file, line)) {
    std::vector<std::string> fields;
    std::stringstream row(line);
    for (std::string field; std::getline(row, field, ',');) fields.push_back(field);
    if (fields.size() != 6 || fields[0] != example.file || fields[1] != example.structure_word) continue;
    reference.names.push_back(fields[2]);
    reference.estimates.push_back(std::stod(fields[3]));
    reference.se.push_back(std::stod(fields[4]));
    reference.loglik = std::stod(fields[5]);
  }
  return reference;
}

// ---- the engine ----

// A model holding one example's data under the exact likelihood.
class ExactModel {
 public:
  explicit ExactModel(const Example& example) : model_(velmor_model_create()) {
    const std::string file = example.file;
    const char* directory = file.rfind("sim_", 0) == 0 ? VELMOR_TEST_DATA_DIR : VELMOR_EXAMPLE_DATA_DIR;
    const NumericCsv table = read_numeric_csv(std::string(directory) + "/" + file + ".csv");
    rows_ = table.rows;
    std::vector<double> response, covariates;
    std::vector<std::int64_t> cluster;
    for (std::size_t i = 0; i < table.rows; ++i) {
      response.push_back(table.column(example.response)[i]);
      cluster.push_back(static_cast<std::int64_t>(table.column("id")[i]));
      for (const std::string& name : example.covariates) covariates.push_back(table.column(name)[i]);
    }
    std::vector<const char*> names;
    for (const std::string& name : example.covariates) names.push_back(name.c_str());
    code_ = model_ == nullptr ? VELMOR_E_MEMORY : 0;
    if (code_ == 0)
      code_ = velmor_model_set_data(model_, example.ordinal ? VELMOR_ORDINAL : VELMOR_BINARY, 0, rows_,
                                    example.covariates.size(), response.data(), covariates.data(), names.data(),
                                    cluster.data(), nullptr, nullptr);
    if (code_ == 0) code_ = velmor_model_set_structure(model_, example.structure);
    if (code_ == 0) code_ = velmor_model_set_likelihood(model_, VELMOR_LIKELIHOOD_EXACT);
    if (code_ == 0) code_ = velmor_model_set_threads(model_, fit_threads);
  }
  ~ExactModel() { velmor_model_free(model_); }
  ExactModel(const ExactModel&) = delete;
  ExactModel& operator=(const ExactModel&) = delete;

  int code() const { return code_; }
  std::size_t rows() const { return rows_; }
  std::string message() const { return model_ == nullptr ? "no memory" : velmor_model_message(model_); }
  velmor_model* get() const { return model_; }

  // The nll at natural parameters on the given threads (NaN after a fault, whose message
  // last_message() keeps).
  double nll(const std::vector<double>& parameters, int threads) {
    double value = NAN;
    if (threads != fit_threads) velmor_model_set_threads(model_, threads);
    const int code = velmor_model_nll(model_, parameters.data(), &value, nullptr);
    last_message_ = code == 0 ? "" : velmor_model_message(model_);
    if (threads != fit_threads) velmor_model_set_threads(model_, fit_threads);
    return value;
  }
  const std::string& last_message() const { return last_message_; }

 private:
  velmor_model* model_;
  int code_ = -1;
  std::size_t rows_ = 0;
  std::string last_message_;
};

struct ExactFit {
  int code = -1;
  std::string message;
  long converged = 0, has_std_errors = 0;
  double loglik = NAN, nll_error = NAN;
  std::vector<std::string> names;
  std::vector<double> estimates, se;
};

ExactFit fit_exact(const ExactModel& model) {
  ExactFit result;
  velmor_fit* fit = nullptr;
  result.code = velmor_fit_run(model.get(), &fit);
  result.message = fit != nullptr ? velmor_fit_message(fit) : model.message();
  if (result.code == 0) {
    const std::size_t p = static_cast<std::size_t>(velmor_fit_integer(fit, VELMOR_FIT_PARAMETERS));
    result.converged = velmor_fit_integer(fit, VELMOR_FIT_CONVERGED);
    result.has_std_errors = velmor_fit_integer(fit, VELMOR_FIT_HAS_STD_ERRORS);
    result.loglik = velmor_fit_real(fit, VELMOR_FIT_LOGLIK);
    result.nll_error = velmor_fit_real(fit, VELMOR_FIT_NLL_ERROR);
    result.message = std::string(velmor_fit_end_message(fit)) + "; " + result.message;
    for (std::size_t i = 0; i < p; ++i) result.names.push_back(velmor_fit_parameter_name(fit, i));
    result.estimates.assign(p, NAN);
    result.se.assign(p, NAN);
    std::vector<double> z(p), p_value(p), lower(p), upper(p);
    velmor_fit_estimates(fit, result.estimates.data());
    velmor_fit_wald(fit, 0, result.se.data(), z.data(), p_value.data(), lower.data(), upper.data());
  }
  velmor_fit_free(fit);
  return result;
}

// A unit direction in the space of parameters scaled by their standard errors, from
// normal deviates of a fixed seed (Box-Muller on the generator's raw output).
std::vector<double> random_direction(std::size_t p, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  auto uniform = [&] { return (static_cast<double>(generator() >> 11) + 0.5) * 0x1p-53; };
  std::vector<double> direction(p);
  double norm = 0;
  for (double& component : direction) {
    component = std::sqrt(-2 * std::log(uniform())) * std::cos(2 * M_PI * uniform());
    norm += component * component;
  }
  for (double& component : direction) component /= std::sqrt(norm);
  return direction;
}

// y minus its least-squares fit by Chebyshev polynomials T_0..T_degree on t in [-1, 1]
// (the points equally spaced), by Gram-Schmidt on the basis columns, twice over, so the
// residual is orthogonal to them to rounding.
std::vector<double> residual_of_polynomial_fit(const std::vector<double>& y, int degree) {
  const std::size_t n = y.size();
  std::vector<std::vector<double>> basis;
  for (int k = 0; k <= degree; ++k) {
    std::vector<double> column(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = -1 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1);
      column[i] = std::cos(k * std::acos(t));
    }
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::vector<double>& q : basis) {
        double dot = 0;
        for (std::size_t i = 0; i < n; ++i) dot += q[i] * column[i];
        for (std::size_t i = 0; i < n; ++i) column[i] -= dot * q[i];
      }
    }
    double norm = 0;
    for (double c : column) norm += c * c;
    for (double& c : column) c /= std::sqrt(norm);
    basis.push_back(column);
  }
  std::vector<double> residual(y);
  const double centre = y[n / 2];
  for (double& r : residual) r -= centre;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::vector<double>& q : basis) {
      double dot = 0;
      for (std::size_t i = 0; i < n; ++i) dot += q[i] * residual[i];
      for (std::size_t i = 0; i < n; ++i) residual[i] -= dot * q[i];
    }
  }
  return residual;
}

// A figure for the test's properties, three significant digits.
std::string figure(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3g", value);
  return text;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The nll along a line through the reference's optimum departs from its least-squares
// polynomial by no more than nll_error + polynomial_floor (see the top of the file).
void expect_smooth_line(const Example& example, std::size_t row, const Reference& reference, ExactModel& model,
                        double nll_error) {
  const std::size_t p = reference.estimates.size();
  const std::vector<double> direction = random_direction(p, direction_seed + row);
  const double line_reach = example.line_reach;
  if (example.shorter_line != nullptr) ::testing::Test::RecordProperty("shorter_line", example.shorter_line);
  const double step = 2 * line_reach / (line_points - 1);
  std::vector<double> values;
  for (int k = 0; k < line_points; ++k) {
    const double t = -line_reach + k * step;
    std::vector<double> point = reference.estimates;
    for (std::size_t i = 0; i < p; ++i) point[i] += t * direction[i] * reference.se[i];
    values.push_back(model.nll(point, fit_threads));
    ASSERT_TRUE(std::isfinite(values.back())) << example.name << ", point " << k << ": " << model.last_message();
  }
  const std::vector<double> residual = residual_of_polynomial_fit(values, line_degree);
  const double allowed = nll_error + polynomial_floor;
  double worst = 0;
  for (int k = 0; k < line_points; ++k) {
    worst = std::max(worst, std::fabs(residual[k]));
    EXPECT_LE(std::fabs(residual[k]), allowed)
        << example.name << ", point " << k << " of the line (t = " << -line_reach + k * step
        << " se): nll " << values[k] << " departs by " << residual[k] << " from the smooth fit (reported nll error "
        << nll_error << ")";
  }
  ::testing::Test::RecordProperty("worst_departure", figure(worst));
}


class ExactExample : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExactExample, FitMatchesTheReferenceAndIsSmoothAlongALine) {
  const Example& example = examples()[GetParam()];
  const Reference reference = read_reference(example);
  ASSERT_FALSE(reference.names.empty()) << example.name << ": no reference rows";
  ExactModel model(example);
  ASSERT_EQ(model.code(), 0) << example.name << ": " << model.message();
  const ExactFit fit = fit_exact(model);
  ASSERT_EQ(fit.code, 0) << example.name << ": " << fit.message;
  EXPECT_EQ(fit.converged, 1) << example.name << ": " << fit.message;
  ASSERT_EQ(fit.names, reference.names) << example.name;
  EXPECT_EQ(fit.has_std_errors, 1) << example.name << ": " << fit.message;
  EXPECT_TRUE(std::isfinite(fit.nll_error) && fit.nll_error >= 0) << example.name << ": " << fit.nll_error;
  if (example.structure != VELMOR_EXCHANGEABLE) {
    EXPECT_LE(fit.nll_error, largest_nll_error) << example.name << ": reported nll error";
  }

  double worst_estimate = 0, worst_se = 0;
  for (std::size_t i = 0; i < reference.names.size(); ++i) {
    const double share = std::fabs(fit.estimates[i] - reference.estimates[i]) / reference.se[i];
    const double se_ratio = fit.se[i] / reference.se[i] - 1;
    worst_estimate = std::max(worst_estimate, share);
    worst_se = std::max(worst_se, std::fabs(se_ratio));
    EXPECT_LE(share, estimate_share_of_se)
        << example.name << ", " << reference.names[i] << ": engine " << fit.estimates[i] << ", reference "
        << reference.estimates[i] << " (se " << reference.se[i] << ")";
    EXPECT_LE(std::fabs(se_ratio), se_tolerance)
        << example.name << ", " << reference.names[i] << ": engine se " << fit.se[i] << ", reference "
        << reference.se[i];
    if (!example.truth.empty()) {
      EXPECT_LE(std::fabs(fit.estimates[i] - example.truth[i]), truth_share_of_se * fit.se[i])
          << example.name << ", " << reference.names[i] << ": estimate " << fit.estimates[i] << ", simulated with "
          << example.truth[i] << " (se " << fit.se[i] << ")";
    }
  }
  EXPECT_NEAR(fit.loglik, reference.loglik, loglik_tolerance) << example.name;
  RecordProperty("worst_estimate_share_of_se", figure(worst_estimate));
  RecordProperty("worst_se_relative", figure(worst_se));
  RecordProperty("loglik_difference", figure(fit.loglik - reference.loglik));
  RecordProperty("nll_error", figure(fit.nll_error));
  ASSERT_TRUE(std::isfinite(fit.nll_error)) << example.name;
  expect_smooth_line(example, GetParam(), reference, model, fit.nll_error);
}

TEST_P(ExactExample, NllRepeatsToTheBit) {
  const Example& example = examples()[GetParam()];
  const Reference reference = read_reference(example);
  ASSERT_FALSE(reference.names.empty()) << example.name << ": no reference rows";
  ExactModel model(example);
  ASSERT_EQ(model.code(), 0) << example.name << ": " << model.message();
  const double first = model.nll(reference.estimates, fit_threads);
  ASSERT_TRUE(std::isfinite(first)) << example.name << ": " << model.last_message();
  EXPECT_NEAR(-first, reference.loglik, loglik_tolerance) << example.name << ": at the reference's estimates";
  const struct {
    const char* call;
    int threads;
  } repeats[] = {{"again", fit_threads}, {"a third time", fit_threads}, {"on 1 thread", 1}, {"on 3 threads", 3}};
  for (const auto& repeat : repeats) {
    const double again = model.nll(reference.estimates, repeat.threads);
    EXPECT_TRUE(same_bits(first, again)) << example.name << ", " << repeat.call << ": " << again << " against "
                                         << first << " (difference " << again - first << ")";
  }
}

std::string example_name(const ::testing::TestParamInfo<std::size_t>& info) { return examples()[info.param].name; }

INSTANTIATE_TEST_SUITE_P(Examples, ExactExample, ::testing::Range<std::size_t>(0, examples().size()), example_name);

}  // namespace
