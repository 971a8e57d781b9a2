// The engine's gradient and fit: the likelihood's gradient against central differences
// of negative log-likelihoods computed here (independence: products of normal
// probabilities by erfc; exchangeable: the common-factor integral by Simpson's rule) and,
// for the first-order approximation of AR(1) and unstructured models, of the engine's
// own value; the nll of the gradient evaluation against the value's, bit for bit; the
// weighted sum of the pattern scores against the gradient; the independence fit against
// a probit regression solved by Newton's method, with its model-based and cluster-robust
// standard errors from the closed-form Hessian and scores; convergence from the default
// start to a stable observed information on the Ohio and Koch data; the exact AR(1) fit
// of Ohio against a likelihood computed here by a Gauss-Legendre Markov recursion; exact
// fits of every structure within their error target, and the approx fits beside them;
// the cluster-size limits of the two likelihoods.
#include "gauss_legendre.h"
#include "fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"
#include "probit_reference.h"

namespace velmor::engine {
namespace {

using testing::Built;
using testing::RawData;
using testing::build;
using testing::long_clusters;
using testing::gauss_legendre;

RawData ohio(bool ordinal) { return testing::ohio_data(VELMOR_EXAMPLE_DATA_DIR, ordinal); }

constexpr double kOpenEnd = 6;  // open outer ends of the latent intervals of correlated models

double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }
double normal_density(double v) { return std::exp(-0.5 * v * v) / std::sqrt(2 * M_PI); }

// P(lower < Z < upper), each tail from its own side.
double interval(double lower, double upper) {
  if (lower > 0) return normal_cdf(-lower) - normal_cdf(-upper);
  return normal_cdf(upper) - normal_cdf(lower);
}

// The Koch data: ordinal y in 1..3, covariate trt, the days 3, 7, 10, 14 as positions.
RawData koch() {
  RawData raw;
  raw.kind = ResponseKind::ordinal;
  raw.columns = 1;
  raw.names = {"trt"};
  const velmor::testing::NumericCsv table =
      velmor::testing::read_numeric_csv(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/koch.csv");
  for (std::size_t i = 0; i < table.rows; ++i) {
    raw.cluster.push_back(static_cast<std::int64_t>(table.column("id")[i]));
    raw.position.push_back(table.column("day")[i]);
    raw.covariates.push_back(table.column("trt")[i]);
    raw.response.push_back(table.column("y")[i]);
  }
  return raw;
}

// 40 clusters of 1 to 5 rows with a uniform and a 0/1 covariate, responses drawn from an
// exchangeable probit model (rho 0.5; binary intercept -0.3, ordinal cut-points -0.6,
// 0.2, 1.0; slopes 0.8, -0.5); weighted: cluster k weighs 1 + (k mod 3) / 2. With
// extreme, a last cluster has a row with x1 = -9, whose interval under the points below
// ends beyond -6 (its integrand peaks inside [-6, 6] for rho up to about 0.5).
RawData simulated(bool ordinal, bool weighted, bool extreme = true) {
  RawData raw;
  raw.kind = ordinal ? ResponseKind::ordinal : ResponseKind::binary;
  raw.columns = 2;
  raw.names = {"x1", "x2"};
  probit_reference::Generator generator{ordinal ? 11u : 7u};
  const double cuts[3] = {-0.6, 0.2, 1.0};
  auto add = [&](std::int64_t id, double x1, double x2, double latent, double weight) {
    const double eta = 0.8 * x1 - 0.5 * x2;
    double response = 0;
    if (ordinal) {
      response = 4;
      for (int c = 3; c >= 1; --c) {
        if (latent < cuts[c - 1] + eta) response = c;
      }
    } else {
      response = latent < -0.3 + eta ? 1 : 0;
    }
    raw.cluster.push_back(id);
    raw.covariates.push_back(x1);
    raw.covariates.push_back(x2);
    raw.response.push_back(response);
    if (weighted) raw.weight.push_back(weight);
  };
  for (int k = 0; k < 40; ++k) {
    const double common = generator.normal();
    const double weight = 1 + (k % 3) * 0.5;
    for (int t = 0; t < 1 + k % 5; ++t) {
      add(k, -2 + 4 * generator.uniform(), generator.uniform() < 0.4 ? 1 : 0,
          std::sqrt(0.5) * common + std::sqrt(0.5) * generator.normal(), weight);
    }
  }
  if (extreme) {
    add(40, -9, 0, -20, 1);  // latent far below: response 1
    add(40, 0.5, 1, 0.3, 1);
  }
  return raw;
}

// P over the common factor t in [-6, 6] of phi(t) prod_j [Phi(s(u_j)) - Phi(s(l_j))],
// s(c) = (c - sqrt(rho) t) / sqrt(1 - rho), by Simpson's rule on 2400 intervals.
double exchangeable_rectangle(const std::vector<double>& lower, const std::vector<double>& upper, double rho) {
  const int intervals = 2400;
  const double h = 2 * kOpenEnd / intervals, a = std::sqrt(rho), b = std::sqrt(1 - rho);
  double sum = 0;
  for (int i = 0; i <= intervals; ++i) {
    const double t = -kOpenEnd + i * h;
    double f = normal_density(t);
    for (std::size_t j = 0; j < lower.size(); ++j) f *= interval((lower[j] - a * t) / b, (upper[j] - a * t) / b);
    sum += (i == 0 || i == intervals ? 1 : i % 2 == 1 ? 4 : 2) * f;
  }
  return sum * h / 3;
}

// The negative log-likelihood of an independence or exchangeable model, cluster by
// cluster: latent intervals (-inf or -6, eta) / (eta, 6 or inf) for binary 1 / 0,
// (cut_(c-1) + eta, cut_c + eta) for ordinal c; with correlation an outer end whose
// finite end lies beyond -6 or 6 sits one unit past it.
double reference_nll(const Dataset& data, Structure structure, const std::vector<double>& natural) {
  const bool binary = data.kind == ResponseKind::binary;
  const int first = binary ? 1 : data.categories - 1;
  const double open = structure == Structure::independence ? INFINITY : kOpenEnd;
  double nll = 0;
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    std::vector<double> lower, upper;
    for (std::size_t row = data.cluster_start[k]; row < data.cluster_start[k + 1]; ++row) {
      double eta = binary ? natural[0] : 0.0;
      for (std::size_t j = 0; j < data.columns; ++j) eta += natural[first + j] * data.row_covariates(row)[j];
      const int y = data.response[row];
      const bool open_below = y == 1, open_above = binary ? y == 0 : y == data.categories;
      double l = 0, u = 0;
      if (binary) {
        l = y == 1 ? -open : eta;
        u = y == 1 ? eta : open;
      } else {
        l = open_below ? -open : natural[y - 2] + eta;
        u = open_above ? open : natural[y - 1] + eta;
      }
      if (open_below && u < -open) l = u - 1;
      if (open_above && l > open) u = l + 1;
      lower.push_back(l);
      upper.push_back(u);
    }
    double p = 1;
    if (structure == Structure::independence || lower.size() == 1) {
      for (std::size_t j = 0; j < lower.size(); ++j) p *= interval(lower[j], upper[j]);
    } else {
      p = exchangeable_rectangle(lower, upper, natural.back());
    }
    nll -= data.cluster_weight[k] * std::log(p);
  }
  return nll;
}

using NllFunction = std::function<double(const std::vector<double>&)>;

// Central differences: fourth order, (8 (f(+h) - f(-h)) - (f(+2h) - f(-2h))) / 12h, or
// second order.
std::vector<double> differenced_gradient(const NllFunction& f, const std::vector<double>& natural, double h,
                                         bool fourth_order) {
  std::vector<double> gradient(natural.size());
  for (std::size_t i = 0; i < natural.size(); ++i) {
    auto at = [&](double step) {
      std::vector<double> moved = natural;
      moved[i] += step;
      return f(moved);
    };
    gradient[i] = fourth_order ? (8 * (at(h) - at(-h)) - (at(2 * h) - at(-2 * h))) / (12 * h)
                               : (at(h) - at(-h)) / (2 * h);
  }
  return gradient;
}

struct GradientRow {
  const char* name;
  RawData raw;
  Structure structure;
  std::vector<double> natural;
  double tolerance;  // on |engine - reference| / max(1, |reference|)
};

TEST(EngineFit, GradientAgreesWithIndependentDifferences) {
  const std::vector<GradientRow> rows = {
      {"independence binary", simulated(false, false), Structure::independence, {-0.2, 0.7, -0.4}, 1e-8},
      {"independence ordinal, weighted", simulated(true, true), Structure::independence,
       {-0.5, 0.3, 1.1, 0.9, -0.6}, 1e-8},
      {"exchangeable binary, rho 0.4", simulated(false, false), Structure::exchangeable, {-0.2, 0.7, -0.4, 0.4},
       2e-6},
      {"exchangeable binary, weighted, rho 0.85", simulated(false, true, false), Structure::exchangeable,
       {-0.35, 0.9, -0.6, 0.85}, 2e-6},
      {"exchangeable binary, rho 0.002", simulated(false, false), Structure::exchangeable,
       {-0.3, 0.8, -0.5, 0.002}, 2e-6},
      {"exchangeable ordinal, weighted, rho 0.3", simulated(true, true), Structure::exchangeable,
       {-0.5, 0.3, 1.1, 0.9, -0.6, 0.3}, 2e-6},
      {"exchangeable binary Ohio, rho 0.6", ohio(false), Structure::exchangeable, {-1.1, -0.06, 0.14, 0.6}, 2e-6},
      {"AR(1) binary Ohio, rho 0.6", ohio(false), Structure::ar1, {-1.2, -0.1, 0.2, 0.6}, 1e-3},
      {"AR(1) ordinal Ohio, rho -0.3", ohio(true), Structure::ar1, {-0.3, 1.1, 0.2, -0.25, -0.3}, 1e-3},
      {"unstructured binary Ohio", ohio(false), Structure::unstructured,
       {-1.1, -0.1, 0.2, 0.55, 0.45, 0.4, 0.6, 0.5, 0.65}, 1e-3},
      {"unstructured ordinal Ohio", ohio(true), Structure::unstructured,
       {-0.5, 1.0, 0.25, -0.3, 0.5, 0.4, 0.35, 0.55, 0.45, 0.6}, 1e-3},
  };
  ThreadPool pool(4);
  for (const GradientRow& row : rows) {
    const Built built = build(row.raw, row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &likelihood).ok()) << row.name;
    PatternGradients values;
    double nll = 0;
    std::vector<double> gradient;
    const Status status = likelihood.evaluate_gradient(row.natural, pool, &values, &nll, &gradient);
    ASSERT_TRUE(status.ok()) << row.name << ": " << status.message;

    std::vector<double> reference;
    if (row.structure == Structure::independence || row.structure == Structure::exchangeable) {
      const NllFunction f = [&](const std::vector<double>& natural) {
        return reference_nll(built.data, row.structure, natural);
      };
      EXPECT_NEAR(nll, f(row.natural), 1e-6 * std::fabs(nll)) << row.name;
      reference = differenced_gradient(f, row.natural, 1e-4, true);
    } else {
      // The approximation's value, differenced over the whole likelihood: with the
      // engine's relative step of 1e-3 the sum of its per-pattern differences must come
      // out (up to rounding); with a step of 1e-5 the derivative itself (the 1e-3 step
      // costs its truncation error, step^2 / 6 times the third derivative).
      const NllFunction f = [&](const std::vector<double>& natural) {
        double value = NAN;
        EXPECT_TRUE(likelihood.negative_log_likelihood(natural, pool, &value).ok());
        return value;
      };
      for (std::size_t i = 0; i < row.natural.size(); ++i) {
        const double h = 1e-3 * std::fmax(1.0, std::fabs(row.natural[i]));
        std::vector<double> up = row.natural, down = row.natural;
        up[i] += h;
        down[i] -= h;
        const double same_step = (f(up) - f(down)) / (up[i] - down[i]);
        EXPECT_NEAR(gradient[i], same_step, 1e-9 * std::fmax(1.0, std::fabs(same_step)))
            << row.name << ", parameter " << i + 1 << ", the engine's step";
      }
      reference = differenced_gradient(f, row.natural, 1e-5, false);
    }
    for (std::size_t i = 0; i < reference.size(); ++i) {
      EXPECT_NEAR(gradient[i], reference[i], row.tolerance * std::fmax(1.0, std::fabs(reference[i])))
          << row.name << ", parameter " << i + 1;
    }
  }
}

struct StructureRow {
  const char* name;
  RawData raw;
  Structure structure;
  std::vector<double> natural;
};

std::vector<StructureRow> structure_rows() {
  return {
      {"independence ordinal, weighted", simulated(true, true), Structure::independence, {-0.5, 0.3, 1.1, 0.9, -0.6}},
      {"exchangeable binary, weighted", simulated(false, true), Structure::exchangeable, {-0.3, 0.8, -0.5, 0.5}},
      {"exchangeable ordinal Ohio", ohio(true), Structure::exchangeable, {-0.4, 1.2, 0.3, -0.2, 0.45}},
      {"AR(1) binary Ohio", ohio(false), Structure::ar1, {-1.2, -0.1, 0.2, 0.6}},
      {"unstructured ordinal Ohio", ohio(true), Structure::unstructured,
       {-0.5, 1.0, 0.25, -0.3, 0.5, 0.4, 0.35, 0.55, 0.45, 0.6}},
  };
}

// The gradient evaluation reports the value's nll and probabilities bit for bit, and its
// gradient is minus the count- and weight-weighted sum of the pattern scores.
TEST(EngineFit, GradientEvaluationKeepsTheValueAndSumsTheScores) {
  ThreadPool pool(3);
  for (const StructureRow& row : structure_rows()) {
    const Built built = build(row.raw, row.structure);
    Likelihood likelihood;
    ASSERT_TRUE(Likelihood::create(built.data, built.patterns, row.structure, {}, &likelihood).ok()) << row.name;
    PatternValues plain;
    double value = 0;
    ASSERT_TRUE(likelihood.evaluate(row.natural, pool, &plain, &value).ok()) << row.name;
    PatternGradients values;
    double nll = 0;
    std::vector<double> gradient;
    ASSERT_TRUE(likelihood.evaluate_gradient(row.natural, pool, &values, &nll, &gradient).ok()) << row.name;
    EXPECT_EQ(nll, value) << row.name;
    EXPECT_EQ(values.values.probability, plain.probability) << row.name;

    const std::size_t p = row.natural.size();
    for (std::size_t i = 0; i < p; ++i) {
      double sum = 0, size = 0;
      for (std::size_t k = 0; k < built.patterns.patterns.size(); ++k) {
        const Pattern& pattern = built.patterns.patterns[k];
        const double term = pattern.count() * pattern.weight * values.score[k * p + i];
        sum -= term;
        size += std::fabs(term);
      }
      EXPECT_NEAR(gradient[i], sum, 1e-13 * size) << row.name << ", parameter " << i + 1;
    }
  }
}

struct ProbitRow {
  const char* name;
  int rows;
  std::uint64_t seed;
  int cluster_size;
};

// The independence fit of a binary probit regression: estimates by Newton's method,
// model-based standard errors from the inverse closed-form Hessian, robust ones from the
// sandwich of the closed-form scores summed per cluster.
TEST(EngineFit, IndependenceFitIsProbitRegression) {
  const std::vector<ProbitRow> rows = {
      {"300 rows, one per cluster", 300, 77, 1},
      {"400 rows, clusters of 4", 400, 5, 4},
      {"250 rows, clusters of 7", 250, 19, 7},
  };
  for (const ProbitRow& row : rows) {
    const probit_reference::Data reference = probit_reference::simulate(row.rows, row.seed);
    RawData raw;
    raw.columns = 2;
    raw.names = {"u", "b"};
    for (int i = 0; i < reference.rows; ++i) {
      raw.covariates.push_back(reference.x[i * 3 + 1]);
      raw.covariates.push_back(reference.x[i * 3 + 2]);
      raw.response.push_back(reference.y[i]);
      raw.cluster.push_back(i / row.cluster_size);
    }
    const Built built = build(raw, Structure::independence);
    FitSettings settings;
    settings.structure = Structure::independence;
    settings.threads = 2;
    const FitResult fit = fit_model(built.data, built.patterns, settings);
    ASSERT_TRUE(fit.status.ok()) << row.name << ": " << fit.status.message;
    ASSERT_TRUE(fit.optimizer.converged) << row.name << ": " << fit.optimizer.message;
    ASSERT_TRUE(fit.inference.standard_errors) << row.name << ": " << fit.message;

    const std::vector<double> optimum = probit_reference::newton_optimum(reference);
    const std::vector<double> covariance = probit_reference::inverse(probit_reference::hessian(reference, optimum), 3);
    std::vector<double> meat(9, 0.0);
    for (int first = 0; first < reference.rows; first += row.cluster_size) {
      std::vector<double> score(3, 0.0);
      for (int i = first; i < std::min(first + row.cluster_size, reference.rows); ++i) {
        const std::vector<double> g = probit_reference::observation_gradient(reference, i, optimum);
        for (int a = 0; a < 3; ++a) score[a] += g[a];
      }
      for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) meat[a * 3 + b] += score[a] * score[b];
      }
    }
    std::vector<double> robust(9, 0.0);
    for (int a = 0; a < 3; ++a) {
      for (int b = 0; b < 3; ++b) {
        for (int c = 0; c < 3; ++c) {
          for (int d = 0; d < 3; ++d) robust[a * 3 + b] += covariance[a * 3 + c] * meat[c * 3 + d] * covariance[d * 3 + b];
        }
      }
    }
    EXPECT_NEAR(fit.nll, probit_reference::nll(reference, optimum), 1e-9 * fit.nll) << row.name;
    for (int i = 0; i < 3; ++i) {
      const double se = std::sqrt(covariance[i * 3 + i]);
      EXPECT_NEAR(fit.estimates[i], optimum[i], 1e-3 * se) << row.name << ", estimate " << i + 1;
      EXPECT_NEAR(fit.inference.model[i].se, se, 1e-5 * se) << row.name << ", se " << i + 1;
      EXPECT_NEAR(fit.inference.robust[i].se, std::sqrt(robust[i * 3 + i]), 1e-4 * se)
          << row.name << ", robust se " << i + 1;
    }
  }
}

// From the default start every Ohio and Koch fit converges, and at its optimum the
// Richardson estimates of the information from steps h and 2h agree (the gradient is
// smooth at that scale) and the information is positive definite.
TEST(EngineFit, DefaultStartConvergesToAStableInformation) {
  const Structure structures[] = {Structure::independence, Structure::exchangeable, Structure::ar1,
                                  Structure::unstructured};
  const std::vector<std::pair<std::string, RawData>> data_sets = {
      {"Ohio binary", ohio(false)}, {"Ohio ordinal", ohio(true)}, {"Koch by day", koch()}};
  for (const auto& data_set : data_sets) {
    for (Structure structure : structures) {
      const std::string name = data_set.first + ", " + structure_name(structure);
      const Built built = build(data_set.second, structure);
      FitSettings settings;
      settings.structure = structure;
      const FitResult fit = fit_model(built.data, built.patterns, settings);
      ASSERT_TRUE(fit.status.ok()) << name << ": " << fit.status.message;
      EXPECT_TRUE(fit.optimizer.converged) << name << ": " << fit.optimizer.message;
      EXPECT_TRUE(fit.inference.standard_errors) << name << ": " << fit.message;
      EXPECT_TRUE(fit.inference.information.stable) << name << ": " << fit.inference.information.instability;
    }
  }
}

// P(lower < X < upper) for X with correlations rho^|t_i - t_j| over increasing positions
// t: X_1 standard normal, X_(k+1) = r X_k + sqrt(1 - r^2) Z with r = rho^(t_(k+1) - t_k),
// carried forward as a density on the nodes of each interval (cut at +-10, beyond which
// the normal mass is below 1e-23): composite 10-point Gauss-Legendre rules on panels of
// width at most 0.25.
double ar1_rectangle(const std::vector<double>& lower, const std::vector<double>& upper,
                     const std::vector<double>& position, double rho) {
  const double cut = 10, panel_width = 0.25;
  std::vector<double> unit_nodes, unit_weights;
  gauss_legendre(10, &unit_nodes, &unit_weights);
  auto nodes_on = [&](double a, double b, std::vector<double>* x, std::vector<double>* w) {
    a = std::fmax(a, -cut);
    b = std::fmin(b, cut);
    x->clear();
    w->clear();
    const int panels = std::max(1, static_cast<int>(std::ceil((b - a) / panel_width)));
    const double h = (b - a) / panels;
    for (int k = 0; k < panels; ++k) {
      for (std::size_t i = 0; i < unit_nodes.size(); ++i) {
        x->push_back(a + h * (k + 0.5 * (unit_nodes[i] + 1)));
        w->push_back(0.5 * h * unit_weights[i]);
      }
    }
  };
  std::vector<double> x, w, density;
  nodes_on(lower[0], upper[0], &x, &w);
  for (double node : x) density.push_back(normal_density(node));
  for (std::size_t k = 1; k < lower.size(); ++k) {
    const double r = std::pow(rho, position[k] - position[k - 1]), s = std::sqrt(1 - r * r);
    std::vector<double> next_x, next_w, next_density;
    nodes_on(lower[k], upper[k], &next_x, &next_w);
    for (double target : next_x) {
      double sum = 0;
      for (std::size_t i = 0; i < x.size(); ++i) sum += w[i] * density[i] * normal_density((target - r * x[i]) / s);
      next_density.push_back(sum / s);
    }
    x = next_x;
    w = next_w;
    density = next_density;
  }
  double total = 0;
  for (std::size_t i = 0; i < x.size(); ++i) total += w[i] * density[i];
  return total;
}

// The negative log-likelihood of a binary AR(1) model with open latent intervals,
// (-inf, eta) for 1 and (eta, inf) for 0, positions from the data; clusters alike in
// responses, covariates and positions share one rectangle probability.
double binary_ar1_nll(const Dataset& data, const std::vector<double>& natural) {
  std::map<std::vector<double>, double> log_probability;  // by the cluster's rows
  double nll = 0;
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    std::vector<double> lower, upper, position, key;
    for (std::size_t row = data.cluster_start[k]; row < data.cluster_start[k + 1]; ++row) {
      double eta = natural[0];
      for (std::size_t j = 0; j < data.columns; ++j) eta += natural[1 + j] * data.row_covariates(row)[j];
      lower.push_back(data.response[row] == 1 ? -INFINITY : eta);
      upper.push_back(data.response[row] == 1 ? eta : INFINITY);
      position.push_back(data.position[row]);
      key.insert(key.end(), {lower.back(), upper.back(), position.back()});
    }
    auto known = log_probability.find(key);
    if (known == log_probability.end()) {
      known = log_probability.emplace(key, std::log(ar1_rectangle(lower, upper, position, natural.back()))).first;
    }
    nll -= data.cluster_weight[k] * known->second;
  }
  return nll;
}

// The exact AR(1) fit of the Ohio data maximises the likelihood computed here: its nll
// agrees with this one within its reported error (and 1e-9), and at its estimates this
// likelihood's gradient moves no estimate by more than 1e-4 of its standard error
// (g_i se_i, about the size of a Newton step in standard errors; the approx fit's are near
// 0.07).
TEST(EngineFit, ExactAr1FitMaximisesAnIndependentLikelihood) {
  const Built built = build(ohio(false), Structure::ar1);
  FitSettings settings;
  settings.structure = Structure::ar1;
  settings.likelihood.kind = LikelihoodKind::exact;
  const FitResult fit = fit_model(built.data, built.patterns, settings);
  ASSERT_TRUE(fit.status.ok()) << fit.status.message;
  ASSERT_TRUE(fit.optimizer.converged) << fit.optimizer.message;
  ASSERT_TRUE(fit.inference.standard_errors) << fit.message;
  const double reference = binary_ar1_nll(built.data, fit.estimates);
  EXPECT_NEAR(fit.nll, reference, fit.nll_error + 1e-9);
  const NllFunction f = [&](const std::vector<double>& natural) { return binary_ar1_nll(built.data, natural); };
  const std::vector<double> gradient = differenced_gradient(f, fit.estimates, 1e-4, false);
  for (std::size_t i = 0; i < gradient.size(); ++i) {
    EXPECT_LT(std::fabs(gradient[i]) * fit.inference.model[i].se, 1e-4)
        << fit.names[i] << ": gradient " << gradient[i] << ", se " << fit.inference.model[i].se;
  }
}

// clusters binary clusters at positions 1..positions (cluster k lacks position
// 1 + k mod 5 when that is at most positions and k mod 3 = 0), one 0/1 covariate by
// cluster, from latent correlations 0.3 + 0.1 (t + u) / positions between positions t and
// u, intercept -0.2, slope 0.6.
RawData unstructured_clusters(int clusters, int positions, std::uint64_t seed) {
  std::vector<double> factor(static_cast<std::size_t>(positions) * positions, 0.0);  // Cholesky, lower
  for (int t = 0; t < positions; ++t) {
    for (int u = 0; u <= t; ++u) {
      double sum = t == u ? 1.0 : 0.3 + 0.1 * (t + u + 2) / positions;
      for (int v = 0; v < u; ++v) sum -= factor[t * positions + v] * factor[u * positions + v];
      factor[t * positions + u] = t == u ? std::sqrt(sum) : sum / factor[u * positions + u];
    }
  }
  RawData raw;
  raw.columns = 1;
  raw.names = {"x"};
  probit_reference::Generator generator{seed};
  for (int k = 0; k < clusters; ++k) {
    const double x = k % 2;
    std::vector<double> z(positions), latent(positions, 0.0);
    for (int t = 0; t < positions; ++t) z[t] = generator.normal();
    for (int t = 0; t < positions; ++t) {
      for (int u = 0; u <= t; ++u) latent[t] += factor[t * positions + u] * z[u];
    }
    for (int t = 0; t < positions; ++t) {
      if (k % 3 == 0 && t == k % 5) continue;
      raw.cluster.push_back(k);
      raw.position.push_back(t + 1);
      raw.covariates.push_back(x);
      raw.response.push_back(latent[t] < -0.2 + 0.6 * x ? 1 : 0);
    }
  }
  return raw;
}

struct LikelihoodFitRow {
  const char* name;
  RawData raw;
  Structure structure;
};

// Under the exact likelihood every structure's fit from the default start converges with
// standard errors, names its likelihood and reports an nll error within the target of
// 1e-3. Under approx the independence fits are the same to the bit (their probabilities
// are computed alike), the exchangeable ones (the same integral asked to 1e-6, not 1e-9)
// reach the same nll within the approx's error figure, which is over ten times the exact
// one, and the AR(1) and unstructured ones report no error figure (NaN).
TEST(EngineFit, ExactFitsConvergeWithinTheirErrorTarget) {
  const std::vector<LikelihoodFitRow> rows = {
      {"Ohio binary, independence", ohio(false), Structure::independence},
      {"Ohio binary, exchangeable", ohio(false), Structure::exchangeable},
      {"Koch by day (gaps 4, 3, 4), AR(1)", koch(), Structure::ar1},
      {"Ohio ordinal, AR(1)", ohio(true), Structure::ar1},
      {"3 positions, unstructured", unstructured_clusters(150, 3, 5), Structure::unstructured},
      {"4 positions, unstructured", unstructured_clusters(20, 4, 19), Structure::unstructured},
  };
  for (const LikelihoodFitRow& row : rows) {
    const Built built = build(row.raw, row.structure);
    FitSettings settings;
    settings.structure = row.structure;
    settings.likelihood.kind = LikelihoodKind::exact;
    const FitResult exact = fit_model(built.data, built.patterns, settings);
    ASSERT_TRUE(exact.status.ok()) << row.name << ": " << exact.status.message;
    EXPECT_TRUE(exact.optimizer.converged) << row.name << ": " << exact.optimizer.message;
    EXPECT_TRUE(exact.inference.standard_errors) << row.name << ": " << exact.message;
    EXPECT_EQ(exact.likelihood, LikelihoodKind::exact) << row.name;
    EXPECT_TRUE(std::isfinite(exact.nll_error) && exact.nll_error >= 0 && exact.nll_error <= kExactNllErrorTarget)
        << row.name << ": " << exact.nll_error;

    settings.likelihood.kind = LikelihoodKind::approx;
    const FitResult approx = fit_model(built.data, built.patterns, settings);
    ASSERT_TRUE(approx.status.ok()) << row.name << ": " << approx.status.message;
    EXPECT_EQ(approx.likelihood, LikelihoodKind::approx) << row.name;
    if (row.structure == Structure::independence) {
      EXPECT_EQ(approx.estimates, exact.estimates) << row.name;
      EXPECT_EQ(approx.nll, exact.nll) << row.name;
      EXPECT_EQ(approx.nll_error, exact.nll_error) << row.name;
    } else if (row.structure == Structure::exchangeable) {
      EXPECT_NEAR(approx.nll, exact.nll, approx.nll_error) << row.name;
      EXPECT_LT(exact.nll_error, approx.nll_error / 10) << row.name;
    } else {
      EXPECT_TRUE(std::isnan(approx.nll_error)) << row.name << ": " << approx.nll_error;
    }
  }
}

struct ClusterSizeRow {
  const char* name;
  int size;
  Structure structure;
  LikelihoodKind kind;
  const char* words;  // nullptr: accepted; else the fault message holds these
};

// AR(1) and unstructured clusters hold up to 50 observations under the exact likelihood
// and 19 under approx; the fault names the limit and the likelihood.
TEST(EngineFit, ClusterSizeLimitsFollowTheLikelihood) {
  const std::vector<ClusterSizeRow> rows = {
      {"AR(1) 19, approx", 19, Structure::ar1, LikelihoodKind::approx, nullptr},
      {"AR(1) 20, approx", 20, Structure::ar1, LikelihoodKind::approx,
       "has 20 rows; the ar1 structure allows at most 19 under the approx likelihood"},
      {"AR(1) 50, exact", 50, Structure::ar1, LikelihoodKind::exact, nullptr},
      {"AR(1) 51, exact", 51, Structure::ar1, LikelihoodKind::exact,
       "has 51 rows; the ar1 structure allows at most 50 under the exact likelihood"},
      {"unstructured 20, approx", 20, Structure::unstructured, LikelihoodKind::approx,
       "allows at most 19 under the approx likelihood"},
      {"unstructured 51, exact", 51, Structure::unstructured, LikelihoodKind::exact,
       "allows at most 50 under the exact likelihood"},
      {"exchangeable 60, exact", 60, Structure::exchangeable, LikelihoodKind::exact, nullptr},
  };
  for (const ClusterSizeRow& row : rows) {
    const Built built = build(long_clusters(3, row.size), row.structure);
    const Status checked = check_cluster_sizes(built.data, row.structure, row.kind);
    if (row.words == nullptr) {
      EXPECT_TRUE(checked.ok()) << row.name << ": " << checked.message;
      continue;
    }
    EXPECT_EQ(checked.code, kClusterTooLarge) << row.name;
    FitSettings settings;
    settings.structure = row.structure;
    settings.likelihood.kind = row.kind;
    const FitResult fit = fit_model(built.data, built.patterns, settings);
    EXPECT_EQ(fit.status.code, kClusterTooLarge) << row.name;
    EXPECT_FALSE(fit.has_estimates) << row.name;
    EXPECT_NE(fit.message.find(row.words), std::string::npos) << row.name << ": " << fit.message;
  }
}

}  // namespace
}  // namespace velmor::engine
