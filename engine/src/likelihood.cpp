// Likelihood: pattern probabilities and the negative log-likelihood of a multivariate
// probit model (see likelihood.h).
#include "likelihood.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <queue>
#include <string>

#include "approx/context.h"
#include "exchangeable/integral.h"
#include "exchangeable_gradient.h"
#include "likelihood_exact.h"
#include "mvn/fixed_rule.h"
#include "velmor.h"

namespace velmor::engine {

namespace {

// Stands in for infinity where rectangle does not use infinite ends. An observation whose closed
// end lies beyond it gets a shifted open end instead, so that lower stays below upper.
constexpr double kOpenEnd = 6;               // an open outer end of a rectangle
constexpr int kAllOrdersUpTo = 7;            // all orders averaged up to this cluster size,
constexpr int kDrawnOrders = 2000;           // this many drawn orders beyond it
constexpr int kRowWidth = 20;                // correlation rows of the approximation, 1-based
constexpr double kPdefThreshold = 1e-10;     // positive definiteness test of a matrix
constexpr double kPowerTableLimit = 64;      // whole AR(1) gaps up to this use the power table
constexpr double kRoundingPerObservation = 4.5e-16;  // two roundings of log p per observation
constexpr double kFactorTailMass = 1.98e-9;  // 2 Phi(-6): the exchangeable factor's mass beyond +-6
constexpr int kFirstLatticeCluster = 4;      // exact unstructured clusters from this size on take
constexpr int kFirstExactRule = 3;           // the fixed lattice rule (251 points), from this rule up

// Index into a flat 20 x 20 array with 1-based i and j: at(1, 1) is 21 and at(19, 19) is 399. Row
// 0 and column 0 stay unused, so a matrix kept this way has order 19 at most.
int at(int i, int j) { return kRowWidth * i + j; }

// Whether the d x d matrix (0-based, row-major) is positive definite: its Cholesky factor
// by the rule of pdef (an off-diagonal numerator not above kPdefThreshold becomes 0, a
// pivot not above 0 fails), for orders beyond pdef's rows of 20.
bool positive_definite(const std::vector<double>& a, int d) {
  // The factor is built row by row, so the pivots and entries of the earlier rows are complete
  // when row i reads them.
  std::vector<double> l(static_cast<std::size_t>(d) * d, 0.0);
  for (int i = 0; i < d; ++i) {
    for (int j = 0; j < i; ++j) {
      double sum = 0;
      for (int t = 0; t < j; ++t) sum = sum + l[j * d + t] * l[i * d + t];
      const double x = a[i * d + j] - sum;
      l[i * d + j] = std::fabs(x) > kPdefThreshold ? x / l[j * d + j] : 0.0;
    }
    double sum = 0;
    for (int t = 0; t < i; ++t) sum = sum + l[i * d + t] * l[i * d + t];
    const double pivot = a[i * d + i] - sum;
    // Written as a negated comparison so that a NaN pivot is refused along with zero and negative
    // ones, before the square root is taken.
    if (!(pivot > 0)) return false;
    l[i * d + i] = std::sqrt(pivot);
  }
  return true;
}

// Error messages count patterns from 1 and add the id of the representative cluster, so that a
// fault can be traced back to the data although one pattern may stand for several clusters.
std::string pattern_label(const Dataset& data, const PatternSet& patterns, std::size_t pattern) {
  return "pattern " + std::to_string(pattern + 1) + " (cluster id " +
         std::to_string(data.cluster_id[patterns.patterns[pattern].representative()]) + ")";
}

// Estimated error of log p where p is a product of normal probabilities (or one): a few
// roundings per observation.
double rounding_log_error(int observations) {
  return kRoundingPerObservation * observations;
}

// Estimated error of log p from the exchangeable integral: Romberg stops when its
// diagonal moves by at most eps relative, and the common factor's range [-6, 6] leaves
// out at most the normal mass beyond it (an absolute amount, relative to p).
double exchangeable_log_error(double p, double eps) { return eps + kFactorTailMass / p; }

// Guards the index into Model::powers, which holds entries 0 to 64. The gap must be non-negative,
// which the caller ensures by taking the absolute difference of the positions.
bool in_power_table(double gap) { return gap <= kPowerTableLimit && gap == std::floor(gap); }

// Normal probability of (lower, upper) with infinite ends allowed, each tail taken from
// its own side so that a small probability keeps its digits.
double interval_probability(double lower, double upper) {
  // With one end infinite the probability is a single tail. For (10, infinity), 1 - Phi(10) would
  // round to 0, while Phi(-10) keeps its roughly 7.6e-24.
  if (std::isinf(lower)) return pnorms(upper);
  if (std::isinf(upper)) return pnorms(-lower);
  return pnorms(upper) - pnorms(lower);
}

}  // namespace

// The natural parameter vector taken apart and checked by unpack. It is built once per parameter
// point and then read by the pattern loops on several threads, so nothing may write to it after
// unpack. Which of the correlation fields are filled depends on the structure and on the
// likelihood kind.
struct Likelihood::Model {
  double intercept = 0;
  std::vector<double> cut;          // cut[0..K-2]
  std::vector<double> coefficient;  // one per column
  double rho = 0;
  std::vector<double> powers;       // rho^g for whole gaps g = 0..largest
  // Filled only when there are fewer than 20 positions, because index 0 of the rows is unused.
  double matrix[kRowWidth * kRowWidth] = {};  // unstructured, 1-based rows of 20
  std::vector<double> correlation;  // exact unstructured: d x d, 0-based, row-major
};

// Checks the options and the data against the structure, counts the parameters and prepares what
// must stay the same between evaluations: the drawn orders of the approximation, or the variable
// orders and rules of the lattice integration. The result keeps pointers to data and patterns, so
// both must outlive it. out is assigned only on success.
Status Likelihood::create(const Dataset& data, const PatternSet& patterns, Structure structure,
                          const LikelihoodOptions& options, Likelihood* out) {
  switch (options.kind) {
    case LikelihoodKind::approx:
      break;
    case LikelihoodKind::exact:
      break;
    default:
      return fault(kInvalidArgument, "unknown likelihood kind");
  }
  // A cheap consistency test: pattern indices are later used to look up clusters of this data set,
  // so a pattern set made for another number of clusters is refused here.
  if (patterns.pattern_of_cluster.size() != data.cluster_count()) {
    return fault(kMismatchedLengths, "the patterns do not belong to this data set");
  }
  const bool correlated = structure == Structure::ar1 || structure == Structure::unstructured;
  const bool exact = options.kind == LikelihoodKind::exact;
  const bool approximated = correlated && !exact;
  // The size limit depends on how a cluster is integrated. Independent and exchangeable clusters
  // have none here, since their probabilities need no multivariate integral of the cluster's
  // dimension.
  const std::size_t largest = !correlated ? SIZE_MAX : exact ? kLargestExactCluster : kLargestApproximatedCluster;
  Status status = check_structure(data, structure, largest);
  if (!status.ok()) return status;

  Likelihood result;
  result.data_ = &data;
  result.patterns_ = &patterns;
  result.structure_ = structure;
  result.options_ = options;
  // An ordinal response with K categories has K - 1 cut-points and no separate intercept. With 4
  // categories, 2 columns and 3 unstructured positions the total is 3 + 2 + 3 = 8 parameters.
  const int first_parameters = data.kind == ResponseKind::binary ? 1 : data.categories - 1;
  switch (structure) {
    case Structure::independence:
      result.correlation_count_ = 0;
      break;
    case Structure::exchangeable:
    case Structure::ar1:
      result.correlation_count_ = 1;
      break;
    case Structure::unstructured:
      result.dimension_ = data.position_count;
      result.correlation_count_ = data.position_count * (data.position_count - 1) / 2;
      break;
  }
  result.parameter_count_ = first_parameters + static_cast<int>(data.columns) + result.correlation_count_;

  if (approximated) {
    try {
      // One seeded stream serves the patterns in turn, so the orders of a pattern depend on the
      // seed and on the larger patterns before it. Drawing them once here keeps the approximation
      // the same function of the parameters from one evaluation to the next, which the finite
      // differences rely on.
      velmor::approx::SeededDraws draws(options.order_seed);
      const velmor::approx::DrawSource source = draws.source();
      result.orders_.resize(patterns.patterns.size());
      for (std::size_t p = 0; p < patterns.patterns.size(); ++p) {
        const int m = static_cast<int>(data.cluster_size(patterns.patterns[p].representative()));
        // The list stays empty for small clusters. pattern_probability tests the same limit before
        // it touches orders_, so the two conditions must change together.
        if (m <= kAllOrdersUpTo) continue;
        result.orders_[p].resize(static_cast<std::size_t>(kDrawnOrders) * m);
        velmor::approx::draw_orders(m, kDrawnOrders, source, result.orders_[p].data());
      }
    } catch (const std::bad_alloc&) {
      return fault(kOutOfMemory, "no memory for the orders of the large clusters");
    }
  }
  if (exact && structure == Structure::unstructured) {
    try {
      result.variable_order_.resize(patterns.patterns.size());
      result.rule_.assign(patterns.patterns.size(), kFirstExactRule);
      for (std::size_t p = 0; p < patterns.patterns.size(); ++p) {
        const int m = static_cast<int>(data.cluster_size(patterns.patterns[p].representative()));
        // An empty variable order is the mark of a pattern that does not use the lattice rule.
        // Other methods test for it, so small clusters must be left empty here.
        if (m < kFirstLatticeCluster) continue;
        result.variable_order_[p].resize(m);
        // The identity order serves until refine replaces it with one suited to the parameters.
        for (int i = 0; i < m; ++i) result.variable_order_[p][i] = i;
      }
    } catch (const std::bad_alloc&) {
      return fault(kOutOfMemory, "no memory for the variable orders of the large clusters");
    }
  }
  *out = std::move(result);
  return ok_status();
}

// Splits the natural vector in its fixed order: intercept or cut-points, then coefficients, then
// correlations. used_parameters and analytic_pattern compute their indices from the same layout.
// On a fault the model may be partly filled and must not be used. prepare_differences also calls
// this to find out whether a moved point is still admissible.
Status Likelihood::unpack(const std::vector<double>& natural, Model* model) const {
  if (natural.size() != static_cast<std::size_t>(parameter_count_)) {
    return fault(kLikelihoodWrongLength, "the parameter vector has " + std::to_string(natural.size()) +
                                             " entries, the model " + std::to_string(parameter_count_));
  }
  for (std::size_t i = 0; i < natural.size(); ++i) {
    if (!std::isfinite(natural[i])) {
      return fault(kLikelihoodNonFiniteParameter, "parameter " + std::to_string(i + 1) + " is not finite");
    }
  }
  std::size_t next = 0;
  if (data_->kind == ResponseKind::binary) {
    model->intercept = natural[next++];
  } else {
    model->cut.assign(natural.begin(), natural.begin() + (data_->categories - 1));
    next = model->cut.size();
    for (std::size_t c = 1; c < model->cut.size(); ++c) {
      // Equal cut-points are refused too, since the category between them would have an empty
      // interval and probability 0.
      if (!(model->cut[c - 1] < model->cut[c])) {
        return fault(kLikelihoodInadmissible, "cut-points " + std::to_string(c) + " and " +
                                                  std::to_string(c + 1) + " are not strictly increasing");
      }
    }
  }
  model->coefficient.assign(natural.begin() + next, natural.begin() + next + data_->columns);
  next += data_->columns;

  switch (structure_) {
    case Structure::independence:
      break;
    case Structure::exchangeable:
      model->rho = natural[next];
      if (!(model->rho >= 0 && model->rho < 1)) {
        return fault(kLikelihoodInadmissible, "the exchangeable correlation must lie in [0, 1)");
      }
      break;
    case Structure::ar1: {
      model->rho = natural[next];
      if (!(std::fabs(model->rho) < 1)) {
        return fault(kLikelihoodInadmissible, "the AR(1) correlation must lie in (-1, 1)");
      }
      const int largest = static_cast<int>(kPowerTableLimit);
      model->powers.assign(largest + 1, 1.0);
      // Repeated multiplication gives the right signs for a negative correlation as well: with rho
      // = -0.5 the entries run 1, -0.5, 0.25, -0.125.
      for (int g = 1; g <= largest; ++g) model->powers[g] = model->powers[g - 1] * model->rho;
      break;
    }
    case Structure::unstructured: {
      const int d = dimension_;
      const bool exact = options_.kind == LikelihoodKind::exact;
      // Up to 19 positions fit the 1-based rows. The exact kind keeps its own d x d copy in
      // addition, which has no such limit.
      const bool in_rows = d < kRowWidth;  // fits the 1-based rows of 20
      if (exact) model->correlation.assign(static_cast<std::size_t>(d) * d, 0.0);
      for (int i = 1; i <= d; ++i) {
        if (in_rows) model->matrix[at(i, i)] = 1;
        if (exact) model->correlation[(i - 1) * d + (i - 1)] = 1;
        for (int j = i + 1; j <= d; ++j) {
          // The pairs come in the order r12, r13, ..., r1d, r23, ..., and both triangles are
          // filled from the one value.
          const double value = natural[next++];
          if (!(value > -1 && value < 1)) {
            return fault(kLikelihoodInadmissible, "correlation r" + std::to_string(i) + "," +
                                                      std::to_string(j) + " must lie in (-1, 1)");
          }
          if (in_rows) {
            model->matrix[at(i, j)] = value;
            model->matrix[at(j, i)] = value;
          }
          if (exact) {
            model->correlation[(i - 1) * d + (j - 1)] = value;
            model->correlation[(j - 1) * d + (i - 1)] = value;
          }
        }
      }
      double factor[kRowWidth * kRowWidth] = {};
      // Correlations that each lie in (-1, 1) can still contradict one another, as r12 = r13 = 0.9
      // with r23 = -0.9 do, so the whole matrix is tested. The factor itself is thrown away.
      const bool definite = in_rows ? d < 1 || pdef(model->matrix, factor, d, kPdefThreshold) == 1
                                    : positive_definite(model->correlation, d);
      if (!definite) return fault(kLikelihoodInadmissible, "the correlation matrix is not positive definite");
      break;
    }
  }
  return ok_status();
}

// Turns one observation into the interval its latent normal variable must fall in. Each End
// records which cut-point its value contains (-1 for none) and whether it contains eta, and
// analytic_pattern uses these marks for the chain rule. Any change to a value here must therefore
// keep its marks in step.
void Likelihood::rectangle(const Model& model, std::size_t row, End* lower, End* upper) const {
  const Dataset& data = *data_;
  const bool binary = data.kind == ResponseKind::binary;
  const int categories = data.categories;
  const double* x = data.row_covariates(row);
  // The cut-points of an ordinal response take the place of the intercept, so eta then starts from
  // zero.
  double eta = binary ? model.intercept : 0.0;
  for (std::size_t j = 0; j < data.columns; ++j) eta = eta + model.coefficient[j] * x[j];
  const int response = data.response[row];
  const bool lowest = response == 1;  // the lower end is open
  const bool highest = binary ? response == 0 : response == categories;  // the upper end is open
  // Binary response 1 has the interval below eta, so its probability is Phi(eta), and response 0
  // has the part above. For ordinal data eta is added to the cut-points: with cuts -1 and 0.5 and
  // eta = 0.2, response 2 gets (-0.8, 0.7). A larger eta thus favours the lower categories.
  if (binary) {
    *lower = response == 1 ? End{-kOpenEnd, -1, false} : End{eta, -1, true};
    *upper = response == 1 ? End{eta, -1, true} : End{kOpenEnd, -1, false};
  } else {
    *lower = response == 1 ? End{-kOpenEnd, -1, false} : End{model.cut[response - 2] + eta, response - 2, true};
    *upper = response == categories ? End{kOpenEnd, -1, false} : End{eta + model.cut[response - 1], response - 1, true};
  }
  // Finite open ends need care when the closed end lies beyond them. For binary response 1 with
  // eta = -7 the interval (-6, -7) would be upside down, so it becomes (-8, -7). The shifted end
  // copies the marks of the closed one, because it now moves with the same parameters and must
  // enter the derivatives.
  if (open_ends()) {
    if (lowest) lower->value = -std::numeric_limits<double>::infinity();
    if (highest) upper->value = std::numeric_limits<double>::infinity();
  } else if (lowest && upper->value < -kOpenEnd) {
    *lower = End{upper->value - 1, upper->cut, upper->with_eta};
  } else if (highest && lower->value > kOpenEnd) {
    *upper = End{lower->value + 1, lower->cut, lower->with_eta};
  }
}

// Computes p, log p and an error estimate for log p of one pattern, from its representative
// cluster. The structure and the kind choose the method: a product, the exchangeable integral, an
// exact cluster routine or the first-order approximation. The outputs are written only on success,
// and log_error may be null.
Status Likelihood::pattern_probability(const Model& model, std::size_t pattern, double* probability,
                                       double* log_probability, double* log_error) const {
  const Dataset& data = *data_;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data.cluster_start[cluster];
  const int m = static_cast<int>(data.cluster_size(cluster));

  // Rectangles, 1-based as the integrals take them.
  std::vector<double> lower(m + 1), upper(m + 1);
  for (int t = 1; t <= m; ++t) {
    End low, high;
    rectangle(model, first + t - 1, &low, &high);
    lower[t] = low.value;
    upper[t] = high.value;
  }

  double p = 0;
  double log_p = 0;
  double error = rounding_log_error(m);
  switch (structure_) {
    case Structure::independence: {
      p = 1;
      // The logs are summed beside the product because the product can underflow: 300 factors of
      // 0.05 make p = 0 in a double, while log p is about -898.7 and still usable. A factor of 0
      // makes log_p infinite, which the check at the end refuses.
      for (int t = 1; t <= m; ++t) {
        const double factor = interval_probability(lower[t], upper[t]);
        p = p * factor;
        log_p = log_p + std::log(factor);
      }
      break;
    }
    case Structure::exchangeable:
      // The correlation has no effect on a single observation, so its probability is a plain
      // interval and keeps the rounding error estimate set above.
      if (m == 1) {
        p = pnorms(upper[1]) - pnorms(lower[1]);
      } else {
        p = velmor::exchangeable::signed_integral(
            velmor::exchangeable::Problem{m, 1, lower.data(), upper.data(), model.rho}, exchangeable_eps());
        error = exchangeable_log_error(p, exchangeable_eps());
      }
      log_p = std::log(p);
      break;
    case Structure::ar1:
    case Structure::unstructured: {
      if (options_.kind == LikelihoodKind::exact) {
        // Tells the lattice patterns from the small clusters and from AR(1). The order and the
        // rule are read only in the first case, as variable_order_ may have no entries otherwise.
        const bool lattice = !variable_order_.empty() && !variable_order_[pattern].empty();
        ClusterProbability exact;
        Status status = exact_probability(model, pattern, lower.data() + 1, upper.data() + 1,
                                          lattice ? variable_order_[pattern].data() : nullptr,
                                          lattice ? rule_[pattern] : 0, &exact);
        if (!status.ok()) return status;
        p = exact.value;
        log_p = exact.log_value;
        error = exact.log_error;
        break;
      }
      if (m == 1) {
        p = pnorms(upper[1]) - pnorms(lower[1]);
        log_p = std::log(p);
        break;
      }
      double r[kRowWidth * kRowWidth] = {};
      for (int i = 1; i <= m; ++i) {
        for (int j = 1; j <= m; ++j) {
          if (structure_ == Structure::ar1) {
            // The distance is taken without sign, so the matrix comes out symmetric, and the
            // diagonal has gap 0 and reads powers[0] = 1.
            const double gap = std::fabs(data.position[first + i - 1] - data.position[first + j - 1]);
            if (in_power_table(gap)) {
              r[at(i, j)] = model.powers[static_cast<int>(gap)];
            } else if (model.rho >= 0 || gap == std::floor(gap)) {
              // Whole gaps above 64 and fractional gaps come here: rho = 0.5 and a gap of 1.5 give
              // about 0.354. A negative rho to a fractional power has no real value, hence the
              // fault in the branch below.
              r[at(i, j)] = std::pow(model.rho, gap);
            } else {
              return fault(kLikelihoodInadmissible, pattern_label(data, *patterns_, pattern) +
                                                        ": a negative AR(1) correlation needs whole position gaps");
            }
          } else {
            // Picks the rows and columns of the positions this cluster was observed at.
            // Observations at position indices 0 and 2 read entry (1, 3), that is r13.
            r[at(i, j)] = model.matrix[at(data.position_index[first + i - 1] + 1,
                                          data.position_index[first + j - 1] + 1)];
          }
        }
      }
      // The context is local to the call, so threads share only the drawn orders, which are read
      // and not changed.
      velmor::approx::Context context;
      int nsim = 0;
      // With 7 observations there are 5040 orders, with 8 already 40320. Beyond the limit the 2000
      // orders drawn in create are used, and nsim must agree with the length of that list.
      if (m > kAllOrdersUpTo) {
        context.fixed_orders = velmor::approx::OrderList{orders_[pattern].data(), kDrawnOrders};
        nsim = kDrawnOrders;
      }
      double err = 0;
      int ifail = 0;
      velmor::approx::first_order_probability(context, m, lower.data(), upper.data(), r, nsim, kClusterEps, &p,
                                              &err, &ifail);
      if (ifail > 0) {
        return fault(kApproximationFault, pattern_label(data, *patterns_, pattern) +
                                              ": the first-order approximation failed (fault " +
                                              std::to_string(ifail) + ")");
      }
      log_p = std::log(p);
      // The NaN is deliberate and spreads: nll_error of a data set with such a pattern is NaN
      // rather than a figure that leaves the approximation out.
      error = std::numeric_limits<double>::quiet_NaN();  // not estimated against the model
      break;
    }
  }
  // p = 0 with a finite log: the exact kind's probability below the smallest double.
  if (!(std::isfinite(p) && p >= 0 && std::isfinite(log_p))) return probability_fault(pattern, p);
  *probability = p;
  *log_probability = log_p;
  // difference_entry passes null because it needs only log p.
  if (log_error != nullptr) *log_error = error;
  return ok_status();
}

// The same rectangles as in pattern_probability, but counted from 0, as the lattice routines and
// the search for a variable order take them.
void Likelihood::cluster_bounds(const Model& model, std::size_t pattern, std::vector<double>* lower,
                                std::vector<double>* upper) const {
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data_->cluster_start[cluster];
  const std::size_t m = data_->cluster_size(cluster);
  lower->resize(m);
  upper->resize(m);
  for (std::size_t t = 0; t < m; ++t) {
    End low, high;
    rectangle(model, first + t, &low, &high);
    (*lower)[t] = low.value;
    (*upper)[t] = high.value;
  }
}

// Cuts the m x m matrix of the observed positions out of the full d x d one. It reads
// Model::correlation, which unpack fills for the exact kind only.
void Likelihood::cluster_correlation(const Model& model, std::size_t pattern, std::vector<double>* correlation) const {
  const Dataset& data = *data_;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data.cluster_start[cluster];
  const int m = static_cast<int>(data.cluster_size(cluster));
  const int d = dimension_;
  correlation->resize(static_cast<std::size_t>(m) * m);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < m; ++j) {
      (*correlation)[i * m + j] =
          model.correlation[data.position_index[first + i] * d + data.position_index[first + j]];
    }
  }
}

// Takes 0-based bounds, with the order and the rule as arguments instead of members, so that
// refine can try new ones without changing the object. Both are ignored for AR(1) and for clusters
// of fewer than 4 observations, whose callers may pass null and 0. result is written before the
// check, so it is meaningful only if the returned status is ok.
Status Likelihood::exact_probability(const Model& model, std::size_t pattern, const double* lower,
                                     const double* upper, const int* order, int rule,
                                     ClusterProbability* result) const {
  const Dataset& data = *data_;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data.cluster_start[cluster];
  const int m = static_cast<int>(data.cluster_size(cluster));
  if (structure_ == Structure::ar1) {
    *result = ar1_cluster_probability(m, lower, upper, data.position.data() + first, model.rho);
  } else {
    std::vector<double> correlation;
    cluster_correlation(model, pattern, &correlation);
    *result = m < kFirstLatticeCluster ? small_cluster_probability(m, lower, upper, correlation.data())
                                       : fixed_rule_cluster_probability(m, lower, upper, correlation.data(), order,
                                                                        rule, rule_seed(pattern));
  }
  return exact_fault(model, pattern, *result);
}

// Turns the outcome of an exact cluster routine into a status that names the pattern. The value
// path and the gradient path both go through it and so report the same faults.
Status Likelihood::exact_fault(const Model& model, std::size_t pattern, const ClusterProbability& result) const {
  const std::string label = pattern_label(*data_, *patterns_, pattern);
  // A negative rho with a fractional gap is a matter of the parameter point, not of a failed
  // integration, so it is reported as inadmissible. This test has to come before the general one,
  // which would catch the same status.
  if (structure_ == Structure::ar1 && result.status.code == kInvalidArgument && model.rho < 0 &&
      !whole_gaps(pattern)) {
    return fault(kLikelihoodInadmissible, label + ": a negative AR(1) correlation needs whole position gaps");
  }
  if (!result.status.ok()) {
    return fault(kProbabilityNotPositive, label + ": no usable probability (" + result.status.message + ")");
  }
  // nll_error_parts and refine add these errors up, and one infinite or NaN entry would spoil the
  // whole sum.
  if (!std::isfinite(result.log_error)) {
    return fault(kProbabilityNotPositive, label + ": the error of its probability is not finite");
  }
  return ok_status();
}

// Testing neighbours is enough, as the gap between any two observations is a sum of neighbouring
// gaps. A cluster of one observation has none and counts as whole.
bool Likelihood::whole_gaps(std::size_t pattern) const {
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data_->cluster_start[cluster];
  const std::size_t m = data_->cluster_size(cluster);
  for (std::size_t t = 1; t < m; ++t) {
    const double gap = data_->position[first + t] - data_->position[first + t - 1];
    if (gap != std::floor(gap)) return false;
  }
  return true;
}

// The derivative of rho^g is g rho^(g - 1), which at rho = 0 is finite for g = 1 but unbounded for
// a gap such as 0.5. Away from 0 the question does not arise. evaluate_gradient sends the patterns
// that fail this test to finite differences.
bool Likelihood::smooth_in_rho(const Model& model, std::size_t pattern) const {
  if (model.rho != 0) return true;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data_->cluster_start[cluster];
  const std::size_t m = data_->cluster_size(cluster);
  for (std::size_t t = 1; t < m; ++t) {
    if (data_->position[first + t] - data_->position[first + t - 1] < 1) return false;
  }
  return true;
}

// The negative log-likelihood is the sum over patterns of count x weight x (-log p). nll is set to
// NaN first, so a caller that overlooks a failed status does not read an old value.
Status Likelihood::evaluate(const std::vector<double>& natural, ThreadPool& pool, PatternValues* values,
                            double* nll) const {
  *nll = std::numeric_limits<double>::quiet_NaN();
  if (data_ == nullptr) return fault(kInvalidArgument, "the likelihood was not built");
  Model model;
  Status status = unpack(natural, &model);
  if (!status.ok()) return status;
  const std::size_t count = patterns_->patterns.size();
  values->probability.assign(count, 0.0);
  values->log_probability.assign(count, 0.0);
  values->term.assign(count, 0.0);
  values->log_error.assign(count, 0.0);
  // Each task writes only to the slots of its own pattern, so the loop needs no lock.
  status = pool.parallel_for(count, [&](std::size_t pattern) -> Status {
    Status result = pattern_probability(model, pattern, &values->probability[pattern],
                                        &values->log_probability[pattern], &values->log_error[pattern]);
    if (!result.ok()) return result;
    const Pattern& item = patterns_->patterns[pattern];
    // The integral is taken once for all clusters that share the pattern: 12 clusters of weight
    // 0.5 with log p = -2 contribute 12 x 0.5 x 2 = 12.
    const double multiplicity = static_cast<double>(item.count()) * item.weight;
    values->term[pattern] = multiplicity * (-values->log_probability[pattern]);
    return result;
  });
  if (!status.ok()) return status;
  // Summed after the loop and in pattern order, so that the rounding does not depend on how the
  // threads were scheduled.
  double sum = 0;
  for (std::size_t pattern = 0; pattern < count; ++pattern) sum = sum + values->term[pattern];
  *nll = sum;
  return ok_status();
}

struct Likelihood::Differences {
  // Per natural parameter: the models moved up and down by its step, where admissible,
  // and the exact distances moved.
  std::vector<Model> up, down;
  std::vector<double> up_step, down_step;
  std::vector<char> has_up, has_down;
};

// Builds the moved models once, before the pattern loop, since unpacking and checking them again
// for every pattern would repeat the same work.
Status Likelihood::prepare_differences(const std::vector<double>& natural, double relative_step,
                                       Differences* differences) const {
  const std::size_t count = natural.size();
  differences->up.assign(count, Model());
  differences->down.assign(count, Model());
  differences->up_step.assign(count, 0.0);
  differences->down_step.assign(count, 0.0);
  differences->has_up.assign(count, 0);
  differences->has_down.assign(count, 0);
  std::vector<double> moved = natural;
  for (std::size_t i = 0; i < count; ++i) {
    // The step is relative for large parameters and absolute for small ones: with a relative step
    // of 1e-5, a value of 20 moves by 2e-4 and a value of 0.3 by 1e-5.
    const double step = relative_step * std::fmax(std::fabs(natural[i]), 1.0);
    moved[i] = natural[i] + step;
    // natural + step is rounded, so the distance really moved is measured from the stored numbers
    // and later used as the divisor.
    differences->up_step[i] = moved[i] - natural[i];
    // unpack serves as the test of admissibility. A correlation of 0.999995 moved up by 1e-5
    // passes 1 and is refused, and the difference then uses the lower side alone.
    differences->has_up[i] = unpack(moved, &differences->up[i]).ok();
    moved[i] = natural[i] - step;
    differences->down_step[i] = natural[i] - moved[i];
    differences->has_down[i] = unpack(moved, &differences->down[i]).ok();
    // Puts the parameter back exactly, so that the next one is moved alone.
    moved[i] = natural[i];
    if (!differences->has_up[i] && !differences->has_down[i]) {
      return fault(kLikelihoodInadmissible, "parameter " + std::to_string(i + 1) +
                                                " lies too close to the edge of its range for a derivative");
    }
  }
  return ok_status();
}

// Derivative of log p of one pattern by parameter i. log_p must be the value at the unmoved point,
// computed beforehand by the same method, because it replaces a side that is missing.
Status Likelihood::difference_entry(const Differences& differences, std::size_t pattern, std::size_t i, bool used,
                                    double log_p, double* score) const {
  if (!used) {  // its moved models give this pattern the same rectangle and matrix
    *score = 0;
    return ok_status();
  }
  double probability = 0;
  double up = log_p, down = log_p;  // a one-sided difference falls back on the centre
  bool has_up = differences.has_up[i] != 0;
  bool has_down = differences.has_down[i] != 0;
  // A move can be admissible for the model and still leave this pattern without a usable
  // probability. That side is then dropped for this pattern alone.
  if (has_up) has_up = pattern_probability(differences.up[i], pattern, &probability, &up, nullptr).ok();
  if (has_down) has_down = pattern_probability(differences.down[i], pattern, &probability, &down, nullptr).ok();
  if (!has_up && !has_down) {
    return fault(kProbabilityNotPositive, pattern_label(*data_, *patterns_, pattern) +
                                              ": no probability near the point for the derivative by parameter " +
                                              std::to_string(i + 1));
  }
  // The divisor counts only the sides in use: with both it is about two steps, and with the lower
  // side alone the quotient is (log_p - down) / down_step.
  const double distance = (has_up ? differences.up_step[i] : 0.0) + (has_down ? differences.down_step[i] : 0.0);
  *score = (up - down) / distance;
  return ok_status();
}

// Marks the parameters that can change this pattern's probability. The others have a derivative of
// exactly 0, which saves difference_entry two integrations for each of them.
void Likelihood::used_parameters(std::size_t pattern, std::vector<char>* used) const {
  const Dataset& data = *data_;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data.cluster_start[cluster];
  const std::size_t m = data.cluster_size(cluster);
  const bool binary = data.kind == ResponseKind::binary;
  const std::size_t linear = binary ? 1 : static_cast<std::size_t>(data.categories - 1);
  used->assign(parameter_count_, 0);
  if (binary) (*used)[0] = 1;  // every observation has an end at eta
  for (std::size_t t = 0; t < m; ++t) {
    const int response = data.response[first + t];
    if (!binary && response > 1) (*used)[response - 2] = 1;                // its lower cut-point
    if (!binary && response < data.categories) (*used)[response - 1] = 1;  // its upper cut-point
    const double* x = data.row_covariates(first + t);
    for (std::size_t j = 0; j < data.columns; ++j) {
      // A coefficient whose covariate is 0 throughout the cluster leaves every eta in it
      // unchanged.
      if (x[j] != 0) (*used)[linear + j] = 1;
    }
  }
  const std::size_t correlations = linear + data.columns;
  if (structure_ == Structure::exchangeable || structure_ == Structure::ar1) {
    if (m > 1) (*used)[correlations] = 1;
  } else if (structure_ == Structure::unstructured) {
    // r_ab, a < b, in the order r12, r13, ..., of the positions present.
    const int d = dimension_;
    for (std::size_t s = 0; s < m; ++s) {
      for (std::size_t t = 0; t < m; ++t) {
        const int a = data.position_index[first + s], b = data.position_index[first + t];
        if (a >= b) continue;
        // Offset of a pair in the list r12, r13, .... With d = 4 and 0-based a = 1, b = 3, before
        // is 4 - 1 = 3 and b - a - 1 is 1, so the index is 4: r24 in r12, r13, r14, r23, r24, r34.
        // analytic_pattern uses the same formula.
        const int before = a * d - a * (a + 1) / 2;  // pairs with a smaller first index
        (*used)[correlations + before + (b - a - 1)] = 1;
      }
    }
  }
}

// Gives the probability together with its score, the derivatives of log p by every natural
// parameter. First come the derivatives by the ends of the intervals, from the method that suits
// the structure, and then the chain rule carries them to intercept, cut-points and coefficients
// through the marks set by rectangle. evaluate_gradient must keep away the patterns that need
// differences, since no branch here covers them.
Status Likelihood::analytic_pattern(const Model& model, std::size_t pattern, double* probability,
                                    double* log_probability, double* log_error, double* score) const {
  const Dataset& data = *data_;
  const std::size_t cluster = patterns_->patterns[pattern].representative();
  const std::size_t first = data.cluster_start[cluster];
  const int m = static_cast<int>(data.cluster_size(cluster));
  const bool binary = data.kind == ResponseKind::binary;
  const std::size_t linear = binary ? 1 : static_cast<std::size_t>(data.categories - 1);  // first coefficient
  for (int i = 0; i < parameter_count_; ++i) score[i] = 0;

  std::vector<End> low(m + 1), high(m + 1);
  std::vector<double> lower(m + 1), upper(m + 1);
  std::vector<char> moves_low(m + 1), moves_high(m + 1);
  for (int t = 1; t <= m; ++t) {
    rectangle(model, first + t - 1, &low[t], &high[t]);
    lower[t] = low[t].value;
    upper[t] = high[t].value;
    // An open end that depends on no parameter gets no derivative. One that rectangle shifted
    // along with its closed end does move and is included.
    moves_low[t] = low[t].with_eta || low[t].cut >= 0;
    moves_high[t] = high[t].with_eta || high[t].cut >= 0;
  }
  // The exchangeable integral and its derivatives in one pass; otherwise the probability
  // as evaluate takes it.
  const bool integral = structure_ == Structure::exchangeable && m > 1;
  const bool markov = structure_ == Structure::ar1 && options_.kind == LikelihoodKind::exact;
  const bool fixed_rule = lattice_pattern(pattern);
  RectangleDerivatives derivatives;
  std::vector<double> markov_by_lower, markov_by_upper;  // d log p / d bound, 0-based
  double markov_by_rho = 0;
  std::vector<double> rule_by_correlation;  // fixed rule: d log p / d r_st, m x m, symmetric
  if (fixed_rule) {
    markov_by_lower.assign(m, 0.0);
    markov_by_upper.assign(m, 0.0);
    rule_by_correlation.assign(static_cast<std::size_t>(m) * m, 0.0);
    std::vector<double> correlation;
    cluster_correlation(model, pattern, &correlation);
    // The gradient uses the same order, rule and seed as the plain probability, so value and
    // derivative belong to the same lattice sum.
    const ClusterProbability exact = fixed_rule_cluster_gradient(
        m, lower.data() + 1, upper.data() + 1, correlation.data(), variable_order_[pattern].data(), rule_[pattern],
        rule_seed(pattern), markov_by_lower.data(), markov_by_upper.data(), rule_by_correlation.data());
    Status status = exact_fault(model, pattern, exact);
    if (!status.ok()) return status;
    if (!std::isfinite(exact.log_value)) return probability_fault(pattern, exact.value);
    *probability = exact.value;
    *log_probability = exact.log_value;
    *log_error = exact.log_error;
  } else if (markov) {
    markov_by_lower.assign(m, 0.0);
    markov_by_upper.assign(m, 0.0);
    const ClusterProbability exact =
        ar1_cluster_gradient(m, lower.data() + 1, upper.data() + 1, data.position.data() + first, model.rho,
                             markov_by_lower.data(), markov_by_upper.data(), &markov_by_rho);
    Status status = exact_fault(model, pattern, exact);
    if (!status.ok()) return status;
    *probability = exact.value;
    *log_probability = exact.log_value;
    *log_error = exact.log_error;
  } else if (integral) {
    if (!exchangeable_derivatives(m, lower.data() + 1, upper.data() + 1, moves_low.data() + 1, moves_high.data() + 1,
                                  model.rho, exchangeable_eps(), exchangeable_eps(), &derivatives)) {
      return fault(kLikelihoodInadmissible, pattern_label(data, *patterns_, pattern) +
                                                ": the exchangeable derivatives cannot be taken here");
    }
    *probability = derivatives.probability;
    *log_probability = std::log(derivatives.probability);
    *log_error = exchangeable_log_error(derivatives.probability, exchangeable_eps());
    if (!(std::isfinite(*probability) && *probability > 0 && std::isfinite(*log_probability))) {
      return probability_fault(pattern, *probability);
    }
  } else {
    // What remains is independence and a single exchangeable observation, where the probability is
    // made of plain normal intervals and the loop below can differentiate it directly.
    Status status = pattern_probability(model, pattern, probability, log_probability, log_error);
    if (!status.ok()) return status;
  }
  // The exchangeable derivatives are those of p, not of log p, and must be divided by a
  // probability. fine_probability is preferred as the divisor when it is positive; the reported
  // probability stays as it is.
  const double p = integral && derivatives.fine_probability > 0 ? derivatives.fine_probability : *probability;
  for (int t = 1; t <= m; ++t) {
    // d log p / d lower_t and d log p / d upper_t.
    double by_low = 0, by_high = 0;
    // These two methods already deliver derivatives of log p, so they are not divided again.
    if (markov || fixed_rule) {
      by_low = markov_by_lower[t - 1];
      by_high = markov_by_upper[t - 1];
    } else if (integral) {
      by_low = derivatives.by_lower[t - 1] / p;
      by_high = derivatives.by_upper[t - 1] / p;
    } else {
      // A product of normal probabilities: d log p / d end is the density over the
      // observation's own probability (the whole p for one observation).
      const double own = structure_ == Structure::independence ? interval_probability(lower[t], upper[t]) : p;
      // Raising the lower end shrinks the interval, hence the minus sign. For a binary response 1
      // at eta = 0 the upper end gives phi(0) / Phi(0) = 0.3989 / 0.5, about 0.798.
      if (moves_low[t]) by_low = -phi(lower[t]) / own;
      if (moves_high[t]) by_high = phi(upper[t]) / own;
    }
    // eta shifts both ends of a middle category together, so the two derivatives add.
    const double by_eta = (low[t].with_eta ? by_low : 0.0) + (high[t].with_eta ? by_high : 0.0);
    if (binary) score[0] = score[0] + by_eta;
    // Neighbouring categories share a cut-point, as the upper end of one and the lower end of the
    // next, so the contributions are accumulated over the observations.
    if (low[t].cut >= 0) score[low[t].cut] = score[low[t].cut] + by_low;
    if (high[t].cut >= 0) score[high[t].cut] = score[high[t].cut] + by_high;
    const double* x = data.row_covariates(first + t - 1);
    for (std::size_t j = 0; j < data.columns; ++j) score[linear + j] = score[linear + j] + by_eta * x[j];
  }
  // A single exchangeable observation does not depend on the correlation, so its entry is 0.
  if (structure_ == Structure::exchangeable) score[linear + data.columns] = integral ? derivatives.by_rho / p : 0.0;
  if (markov) score[linear + data.columns] = markov_by_rho;
  if (fixed_rule) {
    // Entry (s, t) of the pattern's matrix is the natural r_ab of its positions a < b.
    const int d = dimension_;
    for (int s = 0; s < m; ++s) {
      for (int t = 0; t < m; ++t) {
        const int a = data.position_index[first + s], b = data.position_index[first + t];
        // rule_by_correlation is symmetric and holds the derivative by the shared value in both
        // places, so each pair is taken once, with the smaller position first.
        if (a >= b) continue;
        const int before = a * d - a * (a + 1) / 2;  // pairs with a smaller first index
        const std::size_t i = linear + data.columns + before + (b - a - 1);
        score[i] = score[i] + rule_by_correlation[s * m + t];
      }
    }
  }
  for (int i = 0; i < parameter_count_; ++i) {
    if (!std::isfinite(score[i])) {
      return fault(kProbabilityNotPositive, pattern_label(data, *patterns_, pattern) +
                                                ": the derivative of its log-probability by parameter " +
                                                std::to_string(i + 1) + " is not finite");
    }
  }
  return ok_status();
}

Status Likelihood::probability_fault(std::size_t pattern, double probability) const {
  char value[32];
  std::snprintf(value, sizeof value, "%.3g", probability);  // 0, a NaN or a tiny value, legibly
  return fault(kProbabilityNotPositive, pattern_label(*data_, *patterns_, pattern) + ": its probability " +
                                            value + " is not a positive number");
}

// Value and gradient in two passes: the first computes every pattern's probability, with the score
// where it is analytic, and the second fills in the remaining scores by differences, one parameter
// and pattern at a time. The second pass needs the first one's log p as its centre, so the passes
// cannot be merged or swapped.
Status Likelihood::evaluate_gradient(const std::vector<double>& natural, ThreadPool& pool,
                                     PatternGradients* values, double* nll, std::vector<double>* gradient,
                                     double difference_step) const {
  *nll = std::numeric_limits<double>::quiet_NaN();
  if (data_ == nullptr) return fault(kInvalidArgument, "the likelihood was not built");
  Model model;
  Status status = unpack(natural, &model);
  if (!status.ok()) return status;
  // Perturbed models of the structures differenced per pattern, made before the loop.
  // Exact AR(1): analytic, except at rho = 0 for a cluster with a gap below 1 (rho^gap has
  // no derivative there).
  const bool exact = options_.kind == LikelihoodKind::exact;
  // For these structures the scores come from differences, apart from the lattice patterns, which
  // by_differences takes out again.
  const bool differenced = (structure_ == Structure::ar1 && !exact) || structure_ == Structure::unstructured;
  const bool markov = structure_ == Structure::ar1 && exact;
  // Exact unstructured clusters on the lattice rule take its derivative, the others
  // (1 to 3 observations, cheap) differences.
  auto by_differences = [&](std::size_t pattern) {
    if (lattice_pattern(pattern)) return false;
    return differenced || (markov && !smooth_in_rho(model, pattern));
  };
  Differences differences;
  // The exact kind uses its own step and ignores the caller's difference_step.
  const double step = exact ? kExactDifferenceStep : difference_step;
  // The moved models are costly, two for each parameter, so they are made only when some pattern
  // may need them. The same condition guards the second pass, which would otherwise index empty
  // vectors.
  if (differenced || (markov && model.rho == 0)) status = prepare_differences(natural, step, &differences);
  if (!status.ok()) return status;
  const std::size_t count = patterns_->patterns.size();
  const std::size_t p = natural.size();
  PatternValues& pv = values->values;
  pv.probability.assign(count, 0.0);
  pv.log_probability.assign(count, 0.0);
  pv.term.assign(count, 0.0);
  pv.log_error.assign(count, 0.0);
  values->score.assign(count * p, 0.0);
  status = pool.parallel_for(count, [&](std::size_t pattern) -> Status {
    // Scores are stored by pattern, p entries in a row, so that each task fills its own stretch.
    double* score = &values->score[pattern * p];
    Status result = by_differences(pattern)
                        ? pattern_probability(model, pattern, &pv.probability[pattern], &pv.log_probability[pattern],
                                              &pv.log_error[pattern])
                        : analytic_pattern(model, pattern, &pv.probability[pattern], &pv.log_probability[pattern],
                                           &pv.log_error[pattern], score);
    if (!result.ok()) return result;
    const Pattern& item = patterns_->patterns[pattern];
    const double multiplicity = static_cast<double>(item.count()) * item.weight;
    pv.term[pattern] = multiplicity * (-pv.log_probability[pattern]);
    return result;
  });
  if (!status.ok()) return status;
  // The differences, one item per parameter and pattern, parameter by parameter: a
  // costly pattern's parameters are spread over the threads.
  if (differenced || (markov && model.rho == 0)) {
    std::vector<std::vector<char>> used(count);
    for (std::size_t pattern = 0; pattern < count; ++pattern) used_parameters(pattern, &used[pattern]);
    status = pool.parallel_for(count * p, [&](std::size_t item) -> Status {
      // With 100 patterns, item 250 is pattern 50 and parameter 2. Neighbouring items belong to
      // different patterns.
      const std::size_t pattern = item % count, i = item / count;
      // The scores of the analytic patterns are already in place and must not be overwritten.
      if (!by_differences(pattern)) return ok_status();
      return difference_entry(differences, pattern, i, used[pattern][i] != 0, pv.log_probability[pattern],
                              &values->score[pattern * p + i]);
    });
    if (!status.ok()) return status;
  }
  double sum = 0;
  for (std::size_t pattern = 0; pattern < count; ++pattern) sum = sum + pv.term[pattern];
  gradient->assign(p, 0.0);
  for (std::size_t pattern = 0; pattern < count; ++pattern) {
    const Pattern& item = patterns_->patterns[pattern];
    const double multiplicity = static_cast<double>(item.count()) * item.weight;
    // The scores are derivatives of log p while the result is the negative log-likelihood, hence
    // the subtraction.
    for (std::size_t i = 0; i < p; ++i) (*gradient)[i] = (*gradient)[i] - multiplicity * values->score[pattern * p + i];
  }
  *nll = sum;
  return ok_status();
}

// With a linear part of 0.001 and two lattice patterns at 0.003 and 0.004 the figure is 0.001 +
// 0.005 = 0.006.
double Likelihood::nll_error(const PatternValues& values) const {
  double linear = 0, squares = 0;
  nll_error_parts(values, &linear, &squares);
  return linear + std::sqrt(squares);
}

void Likelihood::nll_error_parts(const PatternValues& values, double* linear_part, double* squares_part) const {
  // Bounds of bias add up; the lattice patterns' errors, three standard errors of
  // independent shifts each, add in quadrature.
  double linear = 0, squares = 0;
  for (std::size_t pattern = 0; pattern < values.log_error.size(); ++pattern) {
    const Pattern& item = patterns_->patterns[pattern];
    const double multiplicity = static_cast<double>(item.count()) * item.weight;
    const double error = multiplicity * values.log_error[pattern];
    if (lattice_pattern(pattern)) {
      squares = squares + error * error;
    } else {
      linear = linear + error;
    }
  }
  *linear_part = linear;
  *squares_part = squares;
}

// Lowers rules that refine raised further than needed. Starting from the last trial of each
// pattern, it goes back one trial at a time, picking the step that saves the most points for the
// error it adds, as long as the sum of squared errors stays within budget squared. The choice is
// greedy and uses the errors already measured, so no integral is computed again.
void Likelihood::take_back_raises(const std::vector<std::vector<RuleTrial>>& trials, double budget,
                                  std::vector<int>* rule, std::vector<double>* error) const {
  const std::size_t count = trials.size();
  std::vector<std::size_t> at(count, 0);  // the trial each pattern stands at
  double squares = 0;                     // sum of the lattice patterns' (count x weight x error)^2
  for (std::size_t pattern = 0; pattern < count; ++pattern) {
    if (trials[pattern].empty()) {
      // Lattice patterns without trials cannot step back, but their errors still use up part of
      // the budget.
      if (lattice_pattern(pattern)) {
        const Pattern& item = patterns_->patterns[pattern];
        const double weighted = static_cast<double>(item.count()) * item.weight * (*error)[pattern];
        squares = squares + weighted * weighted;
      }
      continue;
    }
    at[pattern] = trials[pattern].size() - 1;
  }
  auto weighted_square = [&](std::size_t pattern, std::size_t trial) {
    const Pattern& item = patterns_->patterns[pattern];
    const double weighted = static_cast<double>(item.count()) * item.weight * trials[pattern][trial].error;
    return weighted * weighted;
  };
  for (std::size_t pattern = 0; pattern < count; ++pattern) {
    if (!trials[pattern].empty()) squares = squares + weighted_square(pattern, at[pattern]);
  }
  // The step back of a pattern: points saved per added square of error, largest first.
  struct Step {
    double saving;  // points saved / square added
    std::size_t pattern;
    bool operator<(const Step& other) const {
      // The queue returns the largest element, so on equal savings the lower pattern number comes
      // out first, which keeps the result reproducible.
      return saving < other.saving || (saving == other.saving && pattern > other.pattern);
    }
  };
  auto step_back = [&](std::size_t pattern, Step* step) {
    // Trial 0 is the rule the pattern had when refine was called, so a step back cannot go below
    // it.
    if (at[pattern] == 0) return false;
    const std::size_t from = at[pattern], to = from - 1;
    const double points = static_cast<double>(mvn::fixed_rule_points(trials[pattern][from].rule)) -
                          static_cast<double>(mvn::fixed_rule_points(trials[pattern][to].rule));
    // A smaller rule can happen to show no larger an error estimate. Such a step costs nothing,
    // gets an infinite saving and is taken first.
    const double added = weighted_square(pattern, to) - weighted_square(pattern, from);
    *step = Step{added > 0 ? points / added : std::numeric_limits<double>::infinity(), pattern};
    return true;
  };
  std::priority_queue<Step> steps;
  for (std::size_t pattern = 0; pattern < count; ++pattern) {
    Step step;
    if (step_back(pattern, &step)) steps.push(step);
  }
  const double limit = budget * budget;
  while (!steps.empty()) {
    const std::size_t pattern = steps.top().pattern;
    steps.pop();
    const std::size_t from = at[pattern], to = from - 1;
    // With a limit of 1e-4 and squares at 6e-5, a step that adds 3e-5 is taken, and a further one
    // that adds 2e-5 would reach 1.1e-4 and is refused.
    const double next = squares + weighted_square(pattern, to) - weighted_square(pattern, from);
    if (next > limit) continue;  // the slack only shrinks: this pattern stays
    squares = next;
    at[pattern] = to;
    (*rule)[pattern] = trials[pattern][to].rule;
    (*error)[pattern] = trials[pattern][to].error;
    Step step;
    // A pattern has at most one step in the queue, and its next one enters after the last was
    // taken, so the savings in the queue match where the patterns stand.
    if (step_back(pattern, &step)) steps.push(step);
  }
}

// Adapts the variable orders and raises the lattice rules until the error estimate of the negative
// log-likelihood meets the target or the rules run out. It changes the function that evaluate
// computes, so values from before and after should not be mixed when changed is true, and it must
// not run while another thread evaluates this object.
Status Likelihood::refine(const std::vector<double>& natural, ThreadPool& pool, double target_nll_error,
                          bool* changed) {
  *changed = false;
  if (data_ == nullptr) return fault(kInvalidArgument, "the likelihood was not built");
  if (options_.kind != LikelihoodKind::exact || structure_ != Structure::unstructured) return ok_status();
  if (!(target_nll_error >= 0 && std::isfinite(target_nll_error))) {
    return fault(kInvalidArgument, "the target error of the nll must be a finite number >= 0");
  }
  Model model;
  Status status = unpack(natural, &model);
  if (!status.ok()) return status;
  const std::size_t count = patterns_->patterns.size();
  auto multiplicity = [&](std::size_t pattern) {
    const Pattern& item = patterns_->patterns[pattern];
    return static_cast<double>(item.count()) * item.weight;
  };
  // Valid only after the early return above, as variable_order_ has one entry per pattern for the
  // exact unstructured kind alone.
  auto lattice = [&](std::size_t pattern) { return !variable_order_[pattern].empty(); };

  // The order of each lattice pattern at these parameters, and every pattern's error
  // (the lattice patterns' in their new order at their current rule).
  std::vector<std::vector<int>> order = variable_order_;
  std::vector<int> rule = rule_;
  std::vector<double> error(count, 0.0);
  status = pool.parallel_for(count, [&](std::size_t pattern) -> Status {
    if (!lattice(pattern)) {
      double p = 0, log_p = 0;
      return pattern_probability(model, pattern, &p, &log_p, &error[pattern]);
    }
    std::vector<double> lower, upper, correlation;
    cluster_bounds(model, pattern, &lower, &upper);
    cluster_correlation(model, pattern, &correlation);
    const int m = static_cast<int>(lower.size());
    // The order is chosen from the bounds and correlations at the present parameters, which is why
    // it is worked out afresh in each call.
    Status result = mvn::sov_variable_order(m, lower.data(), upper.data(), correlation.data(), order[pattern].data());
    if (!result.ok()) {
      return fault(kProbabilityNotPositive, pattern_label(*data_, *patterns_, pattern) +
                                                ": no variable order (" + result.message + ")");
    }
    ClusterProbability exact;
    // The error has to be measured again because the new order changes the integrand, even at the
    // same rule.
    result = exact_probability(model, pattern, lower.data(), upper.data(), order[pattern].data(), rule[pattern], &exact);
    error[pattern] = exact.log_error;
    return result;
  });
  if (!status.ok()) return status;

  // What the deterministic patterns leave of the target, B, bounds the root-sum-square of
  // the lattice patterns' errors E_p (count x weight x log_error). A rule's error falls
  // about as 1 / N with its points N, E_p = A_p / N_p: the fewest points in all that meet
  // sum E_p^2 = B^2 take N_p proportional to A_p^(2/3), that is, allowances E_p in
  // proportion to A_p^(1/3). Rules are never lowered, so a pattern already below its
  // allowance keeps its rule and leaves the rest of the budget to the others (the
  // allowances are shared out again without it, until none drops out). Nothing changes
  // when the figure already meets the target.
  double other_error = 0, squares = 0;
  std::vector<double> weighted(count, 0.0), share(count, 0.0);
  for (std::size_t pattern = 0; pattern < count; ++pattern) {
    weighted[pattern] = multiplicity(pattern) * error[pattern];
    if (lattice(pattern)) {
      squares = squares + weighted[pattern] * weighted[pattern];
      // An error of 0.004 at 251 points gives A = 1.004 and a share of about 1.001. An error of 0
      // gives a share of 0, and such a pattern is left alone below.
      share[pattern] =
          std::cbrt(weighted[pattern] * static_cast<double>(mvn::fixed_rule_points(rule[pattern])));
    } else {
      other_error = other_error + weighted[pattern];
    }
  }
  // When the other patterns alone exceed the target nothing is left, and the allowances become 0.
  // The rules then rise as far as they go.
  const double budget = std::fmax(target_nll_error - other_error, 0.0);
  std::vector<double> allowance = weighted;  // a kept rule's allowance is its error
  if (other_error + std::sqrt(squares) > target_nll_error) {
    std::vector<char> kept(count, 0);  // lattice patterns that keep their rule
    for (std::size_t pattern = 0; pattern < count; ++pattern) kept[pattern] = !lattice(pattern) || share[pattern] == 0;
    // Each further round needs a pattern that dropped out in the last one, and a kept pattern does
    // not come back, so the loop ends.
    for (bool dropped = true; dropped;) {
      double kept_squares = 0, share_squares = 0;
      for (std::size_t pattern = 0; pattern < count; ++pattern) {
        if (!lattice(pattern)) continue;
        if (kept[pattern]) kept_squares = kept_squares + weighted[pattern] * weighted[pattern];
        if (!kept[pattern]) share_squares = share_squares + share[pattern] * share[pattern];
      }
      // The difference can fall below 0 when the kept errors fill the budget, so it is cut off at
      // 0 before the root.
      const double rest = std::sqrt(std::fmax(budget * budget - kept_squares, 0.0));
      dropped = false;
      for (std::size_t pattern = 0; pattern < count; ++pattern) {
        if (kept[pattern]) continue;
        // The squares of the allowances add up to rest squared: shares of 1 and 2 with a rest of
        // 0.01 give about 0.00447 and 0.00894. The divisor is positive here, since patterns with a
        // share of 0 are kept from the start.
        allowance[pattern] = rest * share[pattern] / std::sqrt(share_squares);
        if (weighted[pattern] <= allowance[pattern]) {
          kept[pattern] = 1;
          allowance[pattern] = weighted[pattern];
          dropped = true;
        }
      }
    }
  }
  const int largest_rule = mvn::fixed_rule_count() - 1;
  // Each pattern's rules tried in this call, with their errors: a raise that the
  // doubling of the rules (and the spread of the figure) made larger than needed can be
  // taken back below.
  std::vector<std::vector<RuleTrial>> trials(count);
  status = pool.parallel_for(count, [&](std::size_t pattern) -> Status {
    if (!lattice(pattern) || share[pattern] == 0) return ok_status();
    std::vector<double> lower, upper;
    cluster_bounds(model, pattern, &lower, &upper);
    // The starting rule is recorded as the first trial, so that a raise can be undone completely.
    trials[pattern].push_back(RuleTrial{rule[pattern], error[pattern]});
    // A pattern within its allowance does not enter the loop. At the largest rule the loop stops
    // even if the allowance is missed, so an ok status does not promise that the target was
    // reached.
    while (multiplicity(pattern) * error[pattern] > allowance[pattern] && rule[pattern] < largest_rule) {
      // The prediction assumes an error proportional to 1 / N: 0.004 at 251 points with an
      // allowance of 0.001 asks for 1004 points.
      const double needed = static_cast<double>(mvn::fixed_rule_points(rule[pattern])) *
                            (multiplicity(pattern) * error[pattern] / allowance[pattern]);
      // One rule short of the prediction first, so that the trials end in two neighbouring
      // rules (the smaller kept if the budget allows it).
      int next = rule[pattern] + 1;
      while (next < largest_rule && static_cast<double>(mvn::fixed_rule_points(next)) < needed) ++next;
      // If rule 6 is predicted from rule 3, rule 5 is tried first. The maximum makes sure that the
      // rule rises by at least one each time, without which the loop could repeat itself.
      rule[pattern] = std::max(rule[pattern] + 1, next - 1);
      ClusterProbability exact;
      Status result =
          exact_probability(model, pattern, lower.data(), upper.data(), order[pattern].data(), rule[pattern], &exact);
      if (!result.ok()) return result;
      error[pattern] = exact.log_error;
      trials[pattern].push_back(RuleTrial{rule[pattern], error[pattern]});
    }
    return ok_status();
  });
  if (!status.ok()) return status;
  // Runs after the parallel loop because it weighs the patterns against each other and needs all
  // their trials.
  take_back_raises(trials, budget, &rule, &error);
  *changed = order != variable_order_ || rule != rule_;
  variable_order_ = std::move(order);
  rule_ = std::move(rule);
  return ok_status();
}

// For callers that want the total alone. The values per pattern are computed all the same and
// dropped, and nll is NaN on failure, as evaluate leaves it.
Status Likelihood::negative_log_likelihood(const std::vector<double>& natural, ThreadPool& pool,
                                           double* nll) const {
  PatternValues values;
  return evaluate(natural, pool, &values, nll);
}

}  // namespace velmor::engine
