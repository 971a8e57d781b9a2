// Fit: orchestration of one maximum-likelihood fit, its default start, its inference and
// its predictions (see fit.h).
#include "fit.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "diagnostics.h"
#include "prediction.h"
#include "thread_pool.h"
#include "velmor.h"

namespace velmor::engine {

namespace {

constexpr double kStartCorrelationLimit = 0.95;  // a default start correlation is held within +-this
constexpr double kSemidefiniteShift = 1e-6;      // a start matrix R passes when (1 - s) R + s I is positive definite
constexpr double kShareLimit = 1e-6;             // marginal shares are held inside [this, 1 - this]
// The exact likelihood's nll error aimed at from the start: ten times the final target,
// so that most iterations run on smaller lattice rules; the rules are raised to the final
// target at the estimates, from where the minimiser goes on.
constexpr double kStartNllErrorTarget = 10 * kExactNllErrorTarget;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// The Newton step at the minimiser's end is taken when no component of it exceeds this
// (relative to max(|theta_j|, 1)): larger steps mean the quadratic model does not hold
// there, and the minimiser's point stands.
constexpr double kLargestNewtonStep = 1e-4;
// At the optimum the step changes the value by less than its rounding (a sum over the
// patterns): it may rise by up to this, relative, and still be taken.
constexpr double kNewtonValueSlack = 1e-12;

// An estimated correlation whose conditional variance (1 - rho^2 for AR(1), 1 - rho and
// rho itself for exchangeable, the squared Cholesky pivots prod_k (1 - z_kb^2) of an
// unstructured matrix) is at most this lies on the edge of the parameter space.
constexpr double kEdgeOfRange = 1e-6;

// Why the estimates lie on the edge of the parameter space, where the likelihood is not
// maximised in the interior and Wald standard errors do not apply; "" when they do not.
std::string edge_of_range(const ParameterLayout& layout, const std::vector<double>& theta) {
  const std::size_t first = static_cast<std::size_t>(layout.cut_points + layout.linear);
  switch (layout.structure) {
    case CorrelationStructure::independence:
      return "";
    case CorrelationStructure::exchangeable: {
      const double rho = 1.0 / (1.0 + std::exp(-theta[first]));
      if (rho <= kEdgeOfRange) return "the exchangeable correlation lies at 0, the edge of its range";
      if (1.0 - rho <= kEdgeOfRange) return "the exchangeable correlation lies at 1, the edge of its range";
      return "";
    }
    case CorrelationStructure::ar1: {
      const double rho = std::tanh(theta[first]);
      if (1.0 - rho * rho <= kEdgeOfRange) return "the AR(1) correlation lies at +-1, the edge of its range";
      return "";
    }
    case CorrelationStructure::unstructured: {
      // Partial correlations by pair (a, b), a < b, in the order (1,2), (1,3), ..., (d-1,d).
      const int d = layout.dimension;
      std::vector<double> pivot(static_cast<std::size_t>(d), 1.0);
      std::size_t next = first;
      for (int a = 0; a < d; ++a) {
        for (int b = a + 1; b < d; ++b) {
          const double z = std::tanh(theta[next++]);
          pivot[static_cast<std::size_t>(b)] *= 1.0 - z * z;
        }
      }
      for (int b = 1; b < d; ++b) {
        if (pivot[static_cast<std::size_t>(b)] <= kEdgeOfRange) {
          return "the estimated correlation matrix is singular (position " + std::to_string(b + 1) +
                 " is a linear combination of the earlier ones), on the edge of the parameter space";
        }
      }
      return "";
    }
  }
  return "";
}

int first_parameter_count(const Dataset& data) {
  return data.kind == ResponseKind::binary ? 1 : data.categories - 1;
}

int correlation_parameter_count(const Dataset& data, Structure structure) {
  switch (structure) {
    case Structure::independence: return 0;
    case Structure::exchangeable:
    case Structure::ar1: return 1;
    case Structure::unstructured: return data.position_count * (data.position_count - 1) / 2;
  }
  return 0;
}

CorrelationStructure correlation_structure(Structure structure) {
  switch (structure) {
    case Structure::independence: return CorrelationStructure::independence;
    case Structure::exchangeable: return CorrelationStructure::exchangeable;
    case Structure::ar1: return CorrelationStructure::ar1;
    case Structure::unstructured: return CorrelationStructure::unstructured;
  }
  return CorrelationStructure::independence;
}

double clamp(double value, double low, double high) { return std::fmin(std::fmax(value, low), high); }

double normal_quantile(double share) {
  int fault_flag = 0;
  return gauinv(clamp(share, kShareLimit, 1.0 - kShareLimit), &fault_flag);
}

// The marginal model without covariates: P(y <= c) = Phi(cut_c) for the ordinal
// cut-points, P(y = 1) = Phi(intercept) for binary; phi is even, so the slope of the
// covariance of two responses needs no sign of the threshold.
struct MarginalStart {
  std::vector<double> first;  // intercept, or cut-points
  double mean = 0.0;          // weighted mean response
  double slope = 0.0;         // d cov(y_i, y_j) / d rho at rho = 0: (sum_c phi(threshold_c))^2
};

}  // namespace

MarginalSums marginal_sums(const Dataset& data) {
  MarginalSums sums;
  sums.share.assign(data.categories + 1, 0.0);
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    const double w = data.cluster_weight[k];
    for (std::size_t row = data.cluster_start[k]; row < data.cluster_start[k + 1]; ++row) {
      sums.share[data.response[row]] += w;
      sums.total += w;
      sums.sum += w * data.response[row];
    }
  }
  return sums;
}

namespace {

MarginalStart marginal_start(ResponseKind kind, int categories, const MarginalSums& sums) {
  const std::vector<double>& share = sums.share;
  const double total = sums.total;
  MarginalStart start;
  start.mean = sums.sum / total;
  double density_sum = 0.0;
  if (kind == ResponseKind::binary) {
    const double intercept = normal_quantile(share[1] / total);
    start.first.push_back(intercept);
    density_sum = phi(intercept);
  } else {
    double cumulative = 0.0;
    for (int c = 1; c < categories; ++c) {
      cumulative += share[c];
      const double cut = normal_quantile(cumulative / total);
      // Shares held inside (0, 1) keep the cut-points increasing unless two coincide.
      if (!start.first.empty() && !(cut > start.first.back())) {
        start.first.push_back(start.first.back() + 0.1);
      } else {
        start.first.push_back(cut);
      }
      density_sum += phi(start.first.back());
    }
  }
  start.slope = density_sum * density_sum;
  return start;
}

// Latent correlation from a mean product of centred responses.
double latent_correlation(double mean_product, double slope) {
  if (!(slope > 0.0) || !std::isfinite(mean_product)) return 0.0;
  return clamp(mean_product / slope, -kStartCorrelationLimit, kStartCorrelationLimit);
}

}  // namespace

// The within-cluster sums of the correlation start: centred products of the responses
// and pair weights (exchangeable and AR(1) in entry 0, unstructured per pair of position
// indices (s, t), s < t, at s * d + t), and for AR(1) the weighted gaps.
CorrelationSums correlation_sums(const Dataset& data, Structure structure, double mean) {
  CorrelationSums sums;
  auto centred = [&](std::size_t row) { return data.response[row] - mean; };
  switch (structure) {
    case Structure::independence: return sums;
    case Structure::exchangeable: {
      double products = 0.0, pairs = 0.0;
      for (std::size_t k = 0; k < data.cluster_count(); ++k) {
        const double w = data.cluster_weight[k];
        for (std::size_t a = data.cluster_start[k]; a < data.cluster_start[k + 1]; ++a) {
          for (std::size_t b = a + 1; b < data.cluster_start[k + 1]; ++b) {
            products += w * centred(a) * centred(b);
            pairs += w;
          }
        }
      }
      sums.products.assign(1, products);
      sums.pairs.assign(1, pairs);
      return sums;
    }
    case Structure::ar1: {
      double products = 0.0, pairs = 0.0, gaps = 0.0;
      bool whole_gaps = true;
      for (std::size_t k = 0; k < data.cluster_count(); ++k) {
        const double w = data.cluster_weight[k];
        for (std::size_t a = data.cluster_start[k]; a + 1 < data.cluster_start[k + 1]; ++a) {
          const double gap = data.position[a + 1] - data.position[a];
          products += w * centred(a) * centred(a + 1);
          gaps += w * gap;
          pairs += w;
          whole_gaps = whole_gaps && gap == std::floor(gap);
        }
      }
      sums.products.assign(1, products);
      sums.pairs.assign(1, pairs);
      sums.gaps = gaps;
      sums.whole_gaps = whole_gaps;
      return sums;
    }
    case Structure::unstructured: {
      const int d = data.position_count;
      std::vector<double> products(static_cast<std::size_t>(d) * d, 0.0), pairs(products.size(), 0.0);
      for (std::size_t k = 0; k < data.cluster_count(); ++k) {
        const double w = data.cluster_weight[k];
        for (std::size_t a = data.cluster_start[k]; a < data.cluster_start[k + 1]; ++a) {
          for (std::size_t b = a + 1; b < data.cluster_start[k + 1]; ++b) {
            int s = data.position_index[a], t = data.position_index[b];
            if (s > t) std::swap(s, t);
            products[static_cast<std::size_t>(s) * d + t] += w * centred(a) * centred(b);
            pairs[static_cast<std::size_t>(s) * d + t] += w;
          }
        }
      }
      sums.products = std::move(products);
      sums.pairs = std::move(pairs);
      return sums;
    }
  }
  return sums;
}

namespace {

void correlation_start(Structure structure, int dimension, const CorrelationSums& sums, const MarginalStart& marginal,
                       std::vector<double>* out) {
  switch (structure) {
    case Structure::independence: return;
    case Structure::exchangeable: {
      const double products = sums.products[0], pairs = sums.pairs[0];
      out->push_back(pairs > 0 ? clamp(latent_correlation(products / pairs, marginal.slope), 0.0, 1.0) : 0.0);
      return;
    }
    case Structure::ar1: {
      const double products = sums.products[0], pairs = sums.pairs[0], gaps = sums.gaps;
      double rho = pairs > 0 ? latent_correlation(products / pairs, marginal.slope) : 0.0;
      const double mean_gap = pairs > 0 ? gaps / pairs : 1.0;
      if (rho > 0.0 && mean_gap > 0.0 && mean_gap != 1.0) {
        rho = clamp(std::pow(rho, 1.0 / mean_gap), 0.0, kStartCorrelationLimit);
      }
      // A negative correlation needs whole gaps (rho^gap); else start uncorrelated.
      if (rho < 0.0 && !sums.whole_gaps) rho = 0.0;
      out->push_back(rho);
      return;
    }
    case Structure::unstructured: {
      const int d = dimension;
      for (int s = 0; s < d; ++s) {
        for (int t = s + 1; t < d; ++t) {
          const std::size_t at = static_cast<std::size_t>(s) * d + t;
          const double pairs = sums.pairs[at];
          out->push_back(pairs > 0 ? latent_correlation(sums.products[at] / pairs, marginal.slope) : 0.0);
        }
      }
      return;
    }
  }
}

std::string pair_name(int a, int b, int dimension) {
  if (dimension >= 10) return "r" + std::to_string(a) + "_" + std::to_string(b);
  return "r" + std::to_string(a) + std::to_string(b);
}

// A point the likelihood cannot take: the minimiser steps back from it.
bool unusable_point(const Status& status) {
  return status.code == kLikelihoodInadmissible || status.code == kProbabilityNotPositive ||
         status.code == kApproximationFault || status.code == kLikelihoodNonFiniteParameter;
}

// The theta-side objective: natural parameters from theta, the fit's objective with its
// gradient, the chain rule. A point the parametrisation or the likelihood cannot take
// (a correlation rounded onto its edge, a probability that underflows) is unusable, not
// a fault, so that the minimiser steps back from it; its reason is kept. local: the
// approximation's differences on the short step (see polish).
class ThetaObjective {
 public:
  ThetaObjective(FitObjective& objective, const ParameterLayout& layout, bool local)
      : objective_(objective), layout_(layout), local_(local) {}

  // nll and its theta-gradient.
  Status evaluate(const std::vector<double>& theta, double* nll, std::vector<double>* gradient) {
    const std::size_t p = theta.size();
    std::vector<double> natural, jacobian, natural_gradient;
    Status status = natural_from_theta(layout_, theta, natural, &jacobian);
    if (status.code == kThetaAtBoundary || status.code == kNonFiniteParameter) return unusable(status, nll, gradient, p);
    if (!status.ok()) return status;
    status = objective_.evaluate(natural, local_, nll, &natural_gradient);
    if (unusable_point(status)) return unusable(status, nll, gradient, p);
    if (!status.ok()) return status;
    gradient->assign(p, 0.0);
    for (std::size_t j = 0; j < p; ++j) {
      double sum = 0.0;
      for (std::size_t i = 0; i < p; ++i) sum = sum + jacobian[i * p + j] * natural_gradient[i];
      (*gradient)[j] = sum;
    }
    return ok_status();
  }

  const Status& last_unusable() const { return last_unusable_; }

 private:
  Status unusable(const Status& reason, double* nll, std::vector<double>* gradient, std::size_t p) {
    last_unusable_ = reason;
    *nll = std::numeric_limits<double>::infinity();
    gradient->assign(p, kNaN);
    return ok_status();
  }

  FitObjective& objective_;
  const ParameterLayout& layout_;
  bool local_;
  Status last_unusable_;
};

// The objective of a fit on this machine: the likelihood of the data's patterns on the
// fit's pool. Keeps the pattern values of its last evaluation at the estimates for the
// predictions.
class LikelihoodObjective : public FitObjective {
 public:
  LikelihoodObjective(const Dataset& data, const PatternSet& patterns, Likelihood& likelihood, ThreadPool& pool)
      : data_(data), patterns_(patterns), likelihood_(likelihood), pool_(pool) {}

  LikelihoodKind kind() const override { return likelihood_.kind(); }

  Status evaluate(const std::vector<double>& natural, bool local, double* nll, std::vector<double>* gradient) override {
    PatternGradients values;
    return likelihood_.evaluate_gradient(natural, pool_, &values, nll, gradient,
                                         local ? kLocalDifferenceStep : kDifferenceStep);
  }

  Status refine(const std::vector<double>& natural, double target, bool* changed, double* nll) override {
    Status status = likelihood_.refine(natural, pool_, target, changed);
    if (status.ok() && nll != nullptr) status = likelihood_.negative_log_likelihood(natural, pool_, nll);
    return status;
  }

  Status at_estimates(const std::vector<double>& natural, const std::vector<double>& jacobian,
                      EstimatesParts* parts) override {
    Status status = likelihood_.evaluate_gradient(natural, pool_, &values_, &parts->nll, &parts->gradient,
                                                  kDifferenceStep);
    if (!status.ok()) return status;
    parts->nll_error = likelihood_.nll_error(values_.values);
    theta_scores(jacobian, &parts->scores, &parts->multiplicities);
    return status;
  }

  std::string separation(const std::vector<double>& natural) const override {
    return separation_message(data_, natural);
  }

  const PatternValues& values() const { return values_.values; }

 private:
  // The scores per pattern in theta, weight x J' d log p / d natural, and their counts.
  void theta_scores(const std::vector<double>& jacobian, std::vector<double>* scores,
                    std::vector<double>* multiplicities) const {
    const std::size_t p = jacobian.empty() ? 0 : static_cast<std::size_t>(std::lround(std::sqrt(jacobian.size())));
    const std::size_t count = patterns_.patterns.size();
    scores->assign(count * p, 0.0);
    multiplicities->assign(count, 0.0);
    for (std::size_t pattern = 0; pattern < count; ++pattern) {
      const double weight = patterns_.patterns[pattern].weight;
      const double* score = &values_.score[pattern * p];
      for (std::size_t j = 0; j < p; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < p; ++i) sum = sum + jacobian[i * p + j] * score[i];
        (*scores)[pattern * p + j] = weight * sum;
      }
      (*multiplicities)[pattern] = static_cast<double>(patterns_.patterns[pattern].count());
    }
  }

  const Dataset& data_;
  const PatternSet& patterns_;
  Likelihood& likelihood_;
  ThreadPool& pool_;
  PatternGradients values_;
};

void predict(const Dataset& data, const PatternSet& patterns, const std::vector<double>& natural,
             const PatternValues& values, FitResult* result) {
  const bool binary = data.kind == ResponseKind::binary;
  const int categories = data.categories;
  result->linear_predictor.assign(data.rows, kNaN);
  result->marginal.assign(data.rows * categories, kNaN);
  for (std::size_t row = 0; row < data.rows; ++row) {
    const std::size_t out = data.source_row[row];
    predict_row(binary, categories, data.columns, natural.data(), data.row_covariates(row),
                &result->linear_predictor[out], &result->marginal[out * categories]);
  }
  result->cluster_ids = data.cluster_id;
  result->cluster_probability.assign(data.cluster_count(), kNaN);
  for (std::size_t k = 0; k < data.cluster_count(); ++k) {
    result->cluster_probability[k] = values.probability[patterns.pattern_of_cluster[k]];
  }
}

// A second run of the minimiser on `objective` from the estimates of the first, within
// what is left of the limits; iterations, evaluations and wall time add up, and the
// progress callback goes on counting iterations from where the first run stopped.
OptimizerResult continue_run(const Objective& objective, const OptimizerOptions& options,
                             const OptimizerResult& first) {
  OptimizerOptions rest = options;
  rest.max_iterations = options.max_iterations - first.iterations;
  rest.max_evaluations = options.max_evaluations - first.evaluations;
  if (rest.max_iterations < 1 || rest.max_evaluations < 1) return first;
  if (options.progress) {
    const ProgressCallback progress = options.progress;
    const int offset = first.iterations;
    rest.progress = [progress, offset](int iteration, double value, double norm) {
      return iteration == 0 ? false : progress(offset + iteration, value, norm);
    };
  }
  OptimizerResult second = minimize_bfgs(objective, first.estimates, rest);
  second.iterations += first.iterations;
  second.evaluations += first.evaluations;
  second.seconds += first.seconds;
  return second;
}

// A run on differences of the approximation that ended in a failed line search (the
// smoothed slope of step 1e-3 no longer points downhill across a kink near the optimum)
// continues from its estimates on differences of step kLocalDifferenceStep, which follow
// the approximation's local slope.
OptimizerResult polish(FitObjective& objective, const ParameterLayout& layout, const OptimizerOptions& options,
                       const OptimizerResult& first) {
  ThetaObjective local(objective, layout, true);
  const Objective minimised = [&](const std::vector<double>& theta, double& value, std::vector<double>& gradient) {
    return local.evaluate(theta, &value, &gradient);
  };
  return continue_run(minimised, options, first);
}

// Whether a run ended where its estimates are worth refining the likelihood at and
// minimising again: converged, or stopped by a line search that found no lower value.
bool worth_continuing(const OptimizerResult& result) {
  return result.end_code == kEndGradient || result.end_code == kEndValueChange || result.end_code == kEndLineSearch;
}

// Standard errors withheld, like those of an information that is not positive definite:
// the covariances and the Wald columns become NaN and the status gives the reason.
void withhold_standard_errors(const std::string& reason, InferenceResult* inference) {
  inference->standard_errors = false;
  inference->status = fault(kNotPositiveDefinite, reason);
  inference->covariance.assign(inference->covariance.size(), kNaN);
  inference->robust_covariance.assign(inference->robust_covariance.size(), kNaN);
  for (WaldRow& row : inference->model) row.se = row.z = row.p_value = row.lower = row.upper = kNaN;
  for (WaldRow& row : inference->robust) row.se = row.z = row.p_value = row.lower = row.upper = kNaN;
}

// BFGS from theta_start on the smoothed objective. approx: an AR(1) or unstructured run
// whose line search fails across a kink of the approximation is polished on local
// differences. exact: the likelihood is refined at the estimates (variable orders and
// lattice rules of the unstructured clusters fixed there, rules raised until the nll
// error is within kExactNllErrorTarget) and, when that changed the objective, minimised
// again from the estimates. *status receives a fault of the refinement.
OptimizerResult minimise(FitObjective& fit_objective, const ParameterLayout& layout, ThetaObjective& smoothed,
                         const FitSettings& settings, const std::vector<double>& theta_start, Status* status) {
  OptimizerOptions options;
  options.max_iterations = settings.max_iterations;
  options.max_evaluations = settings.max_evaluations;
  options.gradient_tolerance = settings.gradient_tolerance;
  options.progress = settings.progress;
  const Objective objective = [&](const std::vector<double>& theta, double& value, std::vector<double>& gradient) {
    return smoothed.evaluate(theta, &value, &gradient);
  };
  OptimizerResult result = minimize_bfgs(objective, theta_start, options);
  if (fit_objective.kind() == LikelihoodKind::approx) {
    const bool approximated = settings.structure == Structure::ar1 || settings.structure == Structure::unstructured;
    if (approximated && result.end_code == kEndLineSearch) result = polish(fit_objective, layout, options, result);
    return result;
  }
  if (!worth_continuing(result)) return result;
  std::vector<double> natural;
  *status = natural_from_theta(layout, result.estimates, natural, nullptr);
  if (!status->ok()) return result;
  bool changed = false;
  *status = fit_objective.refine(natural, kExactNllErrorTarget, &changed, nullptr);
  if (!status->ok() || !changed) return result;
  return continue_run(objective, options, result);
}

}  // namespace

int model_parameter_count(const Dataset& data, Structure structure) {
  if (data.rows == 0) return 0;
  return first_parameter_count(data) + static_cast<int>(data.columns) + correlation_parameter_count(data, structure);
}

std::vector<std::string> model_parameter_names(const Dataset& data, Structure structure) {
  std::vector<std::string> names;
  if (data.rows == 0) return names;
  if (data.kind == ResponseKind::binary) {
    names.push_back("intercept");
  } else {
    for (int c = 1; c < data.categories; ++c) names.push_back("cut-point " + std::to_string(c));
  }
  for (const std::string& name : data.column_names) names.push_back(name);
  switch (structure) {
    case Structure::independence: break;
    case Structure::exchangeable:
    case Structure::ar1: names.push_back("rho"); break;
    case Structure::unstructured:
      for (int a = 1; a <= data.position_count; ++a) {
        for (int b = a + 1; b <= data.position_count; ++b) names.push_back(pair_name(a, b, data.position_count));
      }
      break;
  }
  return names;
}

ParameterLayout model_layout(const Dataset& data, Structure structure) {
  ParameterLayout layout;
  layout.cut_points = data.kind == ResponseKind::ordinal ? data.categories - 1 : 0;
  layout.linear = (data.kind == ResponseKind::binary ? 1 : 0) + static_cast<int>(data.columns);
  layout.structure = correlation_structure(structure);
  layout.dimension = structure == Structure::unstructured ? data.position_count : 0;
  // One position leaves an unstructured model without correlations.
  if (structure == Structure::unstructured && data.position_count < 2) {
    layout.structure = CorrelationStructure::independence;
    layout.dimension = 0;
  }
  return layout;
}

Status check_start(const Dataset& data, Structure structure, const std::vector<double>& start) {
  const int p = model_parameter_count(data, structure);
  if (start.size() != static_cast<std::size_t>(p)) {
    return fault(kStartInadmissible, "the start has " + std::to_string(start.size()) + " values; the model has " +
                                         std::to_string(p) + " parameters");
  }
  for (std::size_t i = 0; i < start.size(); ++i) {
    if (!std::isfinite(start[i])) {
      return fault(kStartInadmissible, "start value " + std::to_string(i + 1) + " is NaN or infinite");
    }
  }
  const int first = first_parameter_count(data);
  if (data.kind == ResponseKind::ordinal) {
    for (int c = 1; c < first; ++c) {
      if (!(start[c - 1] < start[c])) {
        return fault(kStartInadmissible, "start cut-points " + std::to_string(c) + " and " + std::to_string(c + 1) +
                                             " are not strictly increasing");
      }
    }
  }
  const std::size_t at = static_cast<std::size_t>(first) + data.columns;
  switch (structure) {
    case Structure::independence: break;
    case Structure::exchangeable:
      if (!(start[at] >= 0.0 && start[at] < 1.0)) {
        return fault(kStartInadmissible, "the start exchangeable correlation must lie in [0, 1)");
      }
      break;
    case Structure::ar1:
      if (!(std::fabs(start[at]) < 1.0)) {
        return fault(kStartInadmissible, "the start AR(1) correlation must lie in (-1, 1)");
      }
      break;
    case Structure::unstructured: {
      const int d = data.position_count;
      std::vector<double> matrix(static_cast<std::size_t>(d) * d, 0.0);
      std::size_t next = at;
      for (int a = 0; a < d; ++a) {
        matrix[a * d + a] = 1.0;
        for (int b = a + 1; b < d; ++b) {
          const double value = start[next++];
          if (!(std::fabs(value) <= 1.0)) {
            return fault(kStartInadmissible, "start correlation " + pair_name(a + 1, b + 1, d) + " lies outside [-1, 1]");
          }
          matrix[a * d + b] = (1.0 - kSemidefiniteShift) * value;
          matrix[b * d + a] = (1.0 - kSemidefiniteShift) * value;
        }
      }
      std::vector<double> factor;
      if (!cholesky_factor(matrix, d, factor).ok()) {
        return fault(kStartInadmissible, "the start correlation matrix is not positive semidefinite");
      }
      break;
    }
  }
  return ok_status();
}

std::vector<double> default_start(const Dataset& data, Structure structure) {
  std::vector<double> start;
  if (data.rows == 0) return start;
  const MarginalStart marginal = marginal_start(data.kind, data.categories, marginal_sums(data));
  start = marginal.first;
  start.insert(start.end(), data.columns, 0.0);
  correlation_start(structure, data.position_count, correlation_sums(data, structure, marginal.mean), marginal, &start);
  return start;
}

std::vector<double> start_from_sums(ResponseKind kind, int categories, std::size_t columns, Structure structure,
                                    int dimension, const MarginalSums& marginal, const CorrelationSums& correlation) {
  const MarginalStart start = marginal_start(kind, categories, marginal);
  std::vector<double> natural = start.first;
  natural.insert(natural.end(), columns, 0.0);
  correlation_start(structure, dimension, correlation, start, &natural);
  return natural;
}

const char* likelihood_name(LikelihoodKind kind) {
  switch (kind) {
    case LikelihoodKind::approx: return "approx";
    case LikelihoodKind::exact: return "exact";
  }
  return "unknown";
}

std::size_t largest_cluster(Structure structure, LikelihoodKind kind) {
  if (structure != Structure::ar1 && structure != Structure::unstructured) return SIZE_MAX;
  return kind == LikelihoodKind::exact ? kLargestExactCluster : kLargestApproximatedCluster;
}

Status check_cluster_sizes(const Dataset& data, Structure structure, LikelihoodKind kind) {
  Status status = check_structure(data, structure, largest_cluster(structure, kind));
  if (status.code == kClusterTooLarge) status.message += std::string(" under the ") + likelihood_name(kind) + " likelihood";
  return status;
}

Status evaluate_nll(const Dataset& data, const PatternSet& patterns, Structure structure,
                    const LikelihoodOptions& options, unsigned threads, const std::vector<double>& natural,
                    double* nll, std::vector<double>* gradient) {
  Status status = check_cluster_sizes(data, structure, options.kind);
  if (!status.ok()) return status;
  Likelihood likelihood;
  status = Likelihood::create(data, patterns, structure, options, &likelihood);
  if (!status.ok()) return status;
  ThreadPool pool(threads);
  // The exact likelihood's unstructured clusters take their variable orders and rules at
  // this point, as a fit does at its estimates.
  bool changed = false;
  status = likelihood.refine(natural, pool, kExactNllErrorTarget, &changed);
  if (!status.ok()) return status;
  if (gradient == nullptr) return likelihood.negative_log_likelihood(natural, pool, nll);
  PatternGradients values;
  return likelihood.evaluate_gradient(natural, pool, &values, nll, gradient);
}

namespace {

// The start in theta: the caller's natural start, checked, or the default start, moved just
// inside the admissible range where it sits on its edge.
Status start_point(const Dataset& data, const FitSettings& settings, const ParameterLayout& layout,
                   std::vector<double>* theta) {
  std::vector<double> natural;
  if (settings.has_start) {
    Status status = check_start(data, settings.structure, settings.start);
    if (!status.ok()) return status;
    natural = settings.start;
  } else {
    natural = default_start(data, settings.structure);
  }
  Status status = start_theta(layout, natural, *theta);
  if (!status.ok()) return fault(kStartInadmissible, "the start cannot be used: " + status.message);
  return ok_status();
}

// One Newton step on the observed information H from the minimiser's end point: theta -
// H^-1 g. BFGS stops once the value no longer resolves its decreases, which may be about a
// Newton step of 1e-8 short of the optimum, and where it stops depends on rounding (the
// order of the sums of a partitioned fit, say); the step brings every run that ends in
// the same basin to the optimum to rounding. Taken when the minimiser converged, H is
// positive definite, the step is small (kLargestNewtonStep) and it lowers the gradient
// without raising the value beyond rounding (kNewtonValueSlack); the minimiser's end code
// and message stand. *information
// receives H at the minimiser's point (it differs from H at the new point by the order of
// the step); *have_information says whether it could be had.
void newton_step(ThetaObjective& smoothed, const GradientFunction& gradient_of, OptimizerResult* optimum,
                 ObservedInformation* information, bool* have_information) {
  *have_information = false;
  if (!optimum->converged) return;
  const std::vector<double>& theta = optimum->estimates;
  const int p = static_cast<int>(theta.size());
  if (!observed_information(gradient_of, theta, InformationOptions{}, *information).ok()) return;
  *have_information = true;
  std::vector<double> factor;
  if (!cholesky_factor(information->matrix, p, factor).ok()) return;
  // L L' step = -g by forward and back substitution.
  std::vector<double> step(p);
  for (int i = 0; i < p; ++i) {
    double sum = -optimum->gradient[i];
    for (int k = 0; k < i; ++k) sum -= factor[i * p + k] * step[k];
    step[i] = sum / factor[i * p + i];
  }
  for (int i = p - 1; i >= 0; --i) {
    double sum = step[i];
    for (int k = i + 1; k < p; ++k) sum -= factor[k * p + i] * step[k];
    step[i] = sum / factor[i * p + i];
  }
  std::vector<double> next(p);
  for (int i = 0; i < p; ++i) {
    if (!(std::fabs(step[i]) <= kLargestNewtonStep * std::fmax(std::fabs(theta[i]), 1.0))) return;
    next[i] = theta[i] + step[i];
  }
  double value = 0.0;
  std::vector<double> gradient;
  if (!smoothed.evaluate(next, &value, &gradient).ok() || !std::isfinite(value)) return;
  double norm = 0.0;
  for (double g : gradient) norm = std::fmax(norm, std::fabs(g));
  const double slack = kNewtonValueSlack * std::fmax(std::fabs(optimum->value), 1.0);
  if (!(value <= optimum->value + slack) || !(norm < optimum->gradient_norm)) return;
  optimum->estimates = next;
  optimum->value = value;
  optimum->gradient = gradient;
  optimum->gradient_norm = norm;
}

}  // namespace

Status run_fit(FitObjective& objective, const ParameterLayout& layout, const FitSettings& settings,
               const std::vector<double>& theta_start, FitResult* result) {
  ThetaObjective smoothed(objective, layout, false);

  // The likelihood at the start, refined there (exact unstructured clusters): its fault
  // is the fit's.
  {
    std::vector<double> natural;
    Status status = natural_from_theta(layout, theta_start, natural, nullptr);
    bool changed = false;
    double nll = 0.0;
    if (status.ok()) status = objective.refine(natural, kStartNllErrorTarget, &changed, &nll);
    if (!status.ok()) return status;
  }

  Status status;
  result->optimizer = minimise(objective, layout, smoothed, settings, theta_start, &status);
  if (!status.ok()) return status;
  result->ran = true;
  const OptimizerResult& optimum = result->optimizer;
  if (optimum.end_code == kEndStartNotFinite || optimum.end_code == kEndNonFinite) {
    if (!smoothed.last_unusable().ok()) result->optimizer.message += ": " + smoothed.last_unusable().message;
  }
  const GradientFunction gradient_of = [&](const std::vector<double>& theta, std::vector<double>& gradient) -> Status {
    double value = 0.0;
    Status fault_status = smoothed.evaluate(theta, &value, &gradient);
    if (fault_status.ok() && !std::isfinite(value)) return smoothed.last_unusable();
    return fault_status;
  };
  // Not across the kinks of the first-order approximation (approx AR(1), unstructured).
  const bool kinked = objective.kind() == LikelihoodKind::approx &&
                      (settings.structure == Structure::ar1 || settings.structure == Structure::unstructured);
  ObservedInformation information;
  bool have_information = false;
  if (!kinked) newton_step(smoothed, gradient_of, &result->optimizer, &information, &have_information);

  // The estimates and everything read off there.
  std::vector<double> natural, jacobian;
  status = natural_from_theta(layout, optimum.estimates, natural, &jacobian);
  EstimatesParts parts;
  if (status.ok()) status = objective.at_estimates(natural, jacobian, &parts);
  if (!status.ok()) return status;
  if (!std::isfinite(parts.nll)) return fault(kProbabilityNotPositive, "the likelihood is not finite at the estimates");
  result->estimates = natural;
  result->gradient = parts.gradient;
  result->has_estimates = true;
  result->nll = parts.nll;
  result->nll_error = parts.nll_error;

  InferenceInput input;
  input.gradient = gradient_of;
  if (have_information) input.information = &information;
  input.theta = optimum.estimates;
  input.nll = parts.nll;
  input.natural = result->estimates;
  input.jacobian = jacobian;
  input.scores = std::move(parts.scores);
  input.multiplicities = std::move(parts.multiplicities);
  input.meat = std::move(parts.meat);
  input.observations = result->observations;
  result->inference = infer(input);
  // Without standard errors the message is the reason (hosts print it after "no standard
  // errors: "); with them, a remark such as an unstable information, or "".
  result->message = result->inference.status.message;
  // Estimates on the edge of the range, or running off along a direction that separates
  // the responses: no Wald standard errors, and the message says why.
  const std::string edge = edge_of_range(layout, optimum.estimates);
  const std::string separation = objective.separation(result->estimates);
  result->at_boundary = !edge.empty();
  result->separated = !separation.empty();
  std::string withheld = edge.empty() ? "" : edge + ", where Wald standard errors do not apply";
  if (result->separated) withheld = withheld.empty() ? separation : separation + "; " + withheld;
  if (!withheld.empty()) {
    withhold_standard_errors(withheld, &result->inference);
    result->message = result->inference.status.message;
  }
  return ok_status();
}

FitResult fit_model(const Dataset& data, const PatternSet& patterns, const FitSettings& settings) {
  const auto began = std::chrono::steady_clock::now();
  FitResult result;
  auto finish = [&](Status status) -> FitResult {
    result.status = std::move(status);
    if (!result.status.ok()) result.message = result.status.message;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return std::move(result);
  };
  if (data.rows == 0) return finish(fault(kInvalidArgument, "the model has no data"));
  const Structure structure = settings.structure;
  result.names = model_parameter_names(data, structure);
  result.parameters = model_parameter_count(data, structure);
  result.observations = static_cast<long>(data.rows);
  result.clusters = data.cluster_count();
  result.patterns = patterns.patterns.size();
  result.categories = data.categories;
  result.likelihood = settings.likelihood.kind;

  Status status = check_cluster_sizes(data, structure, settings.likelihood.kind);
  if (!status.ok()) return finish(status);
  Likelihood likelihood;
  status = Likelihood::create(data, patterns, structure, settings.likelihood, &likelihood);
  if (!status.ok()) return finish(status);
  const ParameterLayout layout = model_layout(data, structure);
  status = check_layout(layout);
  if (!status.ok()) return finish(status);

  std::vector<double> theta_start;
  status = start_point(data, settings, layout, &theta_start);
  if (!status.ok()) return finish(status);

  ThreadPool pool(settings.threads);
  result.threads = pool.thread_count();
  LikelihoodObjective objective(data, patterns, likelihood, pool);
  status = run_fit(objective, layout, settings, theta_start, &result);
  if (!status.ok()) return finish(status);
  predict(data, patterns, result.estimates, objective.values(), &result);
  return finish(ok_status());
}

}  // namespace velmor::engine
