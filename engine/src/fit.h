// Fit: maximum-likelihood fit of a multivariate probit model to a clustered data set,
// and what is read off at the optimum.
//
// Steps of one fit, all on the fit's own thread pool: the structure is checked against
// the data (AR(1) and unstructured clusters of at most 50 observations under the exact
// likelihood, 19 under approx) and the likelihood built over the patterns; the start (the
// caller's natural values, or the default start below) is moved into the admissible range
// and mapped to the unconstrained theta of the parametrisation; the exact likelihood is
// refined at the start (each unstructured pattern's variable order and lattice rule fixed
// there, the rules raised until the nll error is within 1e-2); BFGS minimises the negative
// log-likelihood in theta with the gradient J' g (g by the natural parameters from the
// likelihood, J = d natural / d theta). approx: for AR(1) and unstructured models g
// differences the approximation with the likelihood's smoothing step, and a run that ends
// in a failed line search goes on from there with a step of 1e-5 that follows the local
// slope across the approximation's kinks. exact: a run that converged (or ended in a
// line search) refines the likelihood at its estimates (orders fixed anew, rules raised
// until the nll error is within 1e-3) and, when that changed an order or a rule, BFGS
// runs again from there within what is left of the limits. At the
// optimum the observed information is the Richardson-extrapolated difference of that
// gradient, the robust covariance sums the per-pattern scores (weight x d log p / d theta,
// multiplicity = the pattern's count, so the sum runs over clusters), and both are
// carried to the natural scale; the nll's numerical error is the likelihood's estimate
// at the estimates (NaN for approx AR(1) and unstructured fits); standard errors are
// withheld when a correlation estimate lies on the edge of its range or the covariates
// separate the responses (diagnostics.h); predictions are evaluated at the estimates.
// A fit reads the data set and the patterns only, so one data set may be fitted in
// several threads at once. The sequence from the start on runs over an objective
// (FitObjective, run_fit): the likelihood of the data on this machine, or the sums of
// partitions evaluated elsewhere (partitioned.h), which give the same start, the same
// minimiser path up to the rounding of the sums, and the same inference.
//
// Default start: the intercept (binary) or the cut-points (ordinal) are Phi^-1 of the
// weighted marginal shares, P(y = 1) or P(y <= c); the coefficients are 0; the
// correlations come from the within-cluster products of the responses centred at their
// marginal mean, mapped to the latent scale by their slope at zero correlation,
// d cov / d rho = (sum_c phi(cut_c))^2: exchangeable over all pairs of a cluster, AR(1)
// over neighbouring rows (rho = that correlation to the power 1 / mean gap when it is
// positive; 0 when it is negative and a gap is fractional), unstructured per pair of
// positions (0 where no cluster holds both); each correlation is held within +-0.95 and
// then inside the range by start_theta.
//
// Limits: a fit holds p x p matrices (p <= 2000) and one score row per pattern.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "inference.h"
#include "likelihood.h"
#include "optimizer.h"
#include "parametrisation.h"
#include "patterns.h"
#include "status.h"

namespace velmor::engine {

// Fault code of a start vector of the wrong length or an inadmissible one.
enum FitCode : int { kStartInadmissible = 40 };

// Relative step of the approximation's differences that follow its local slopes, where
// a run on the smoothing step (kDifferenceStep) ended in a failed line search.
constexpr double kLocalDifferenceStep = 1e-5;

struct FitSettings {
  Structure structure = Structure::exchangeable;
  LikelihoodOptions likelihood;
  unsigned threads = 0;            // 0: all cores
  bool has_start = false;          // false: the default start
  std::vector<double> start;       // natural scale
  int max_iterations = 500;
  int max_evaluations = 5000;
  double gradient_tolerance = 1e-6;
  ProgressCallback progress;       // may be empty
};

struct FitResult {
  Status status;                   // a fault of the data, the start or the likelihood: no estimates
  bool has_estimates = false;
  std::vector<std::string> names;  // parameter names
  int parameters = 0;
  long observations = 0;
  std::size_t clusters = 0;
  std::size_t patterns = 0;
  int categories = 2;
  unsigned threads = 0;
  double seconds = 0.0;
  LikelihoodKind likelihood = LikelihoodKind::approx;  // the likelihood maximised

  OptimizerResult optimizer;       // end code, message, iterations, evaluations, gradient norm
  bool ran = false;                // the minimiser ran
  std::vector<double> estimates;   // natural scale
  std::vector<double> gradient;    // of the nll by the natural parameters at the estimates
  double nll = 0.0;
  double nll_error = 0.0;          // estimated numerical error of nll (NaN: not estimated)
  InferenceResult inference;       // standard errors when inference.standard_errors
  std::string message;             // the fault, or why there are no standard errors ("" otherwise)
  bool at_boundary = false;        // a correlation estimate on the edge of its range
  bool separated = false;          // the covariates separate the responses (diagnostics.h)
  bool partitioned = false;        // a fit over partitions: no row or cluster predictions

  // Predictions at the estimates.
  std::vector<double> linear_predictor;     // per row, caller order
  std::vector<double> marginal;             // rows x categories, caller order
  std::vector<std::int64_t> cluster_ids;    // per cluster, order of first appearance
  std::vector<double> cluster_probability;  // per cluster
};

// The number of natural parameters of a model of the data under the structure, and their
// names ("intercept" or "cut-point 1", ..., the column names, "rho" or "r12", ... with
// "r1_2", ... for ten or more positions).
int model_parameter_count(const Dataset& data, Structure structure);
std::vector<std::string> model_parameter_names(const Dataset& data, Structure structure);

// The parametrisation of a model of the data under the structure.
ParameterLayout model_layout(const Dataset& data, Structure structure);

// "approx" or "exact".
const char* likelihood_name(LikelihoodKind kind);

// The largest cluster an AR(1) or unstructured model takes under the likelihood
// (kLargestExactCluster exact, kLargestApproximatedCluster approx; no limit for the other
// structures), and the check of the data against it and the structure's other needs, the
// fault naming the limit and the likelihood.
std::size_t largest_cluster(Structure structure, LikelihoodKind kind);
Status check_cluster_sizes(const Dataset& data, Structure structure, LikelihoodKind kind);

// Checks a caller's natural start: its length, finiteness, increasing cut-points, and a
// correlation inside its closed range (exchangeable [0, 1), AR(1) (-1, 1), unstructured
// entries in [-1, 1] forming a positive semidefinite matrix). kStartInadmissible otherwise.
Status check_start(const Dataset& data, Structure structure, const std::vector<double>& start);

// The default natural start described above.
std::vector<double> default_start(const Dataset& data, Structure structure);

// The sums the default start is formed from, so that it can be formed from the sums of
// the partitions of a data set: the weighted count of each response value (share[y], 0..K),
// their total and the weighted sum of the responses (mean = sum / total); and, given that
// mean, the weighted within-cluster products of the centred responses with their pair
// weights (exchangeable and AR(1): entry 0 of all pairs or neighbouring rows; unstructured:
// entry s * d + t per pair of position indices s < t of d positions) and, AR(1), the
// weighted gaps and whether every gap is whole.
struct MarginalSums {
  std::vector<double> share;
  double total = 0.0;
  double sum = 0.0;
};
struct CorrelationSums {
  std::vector<double> products;
  std::vector<double> pairs;
  double gaps = 0.0;
  bool whole_gaps = true;
};
MarginalSums marginal_sums(const Dataset& data);
CorrelationSums correlation_sums(const Dataset& data, Structure structure, double mean);
// The default start from such sums (dimension: d, the unstructured positions); default_start
// forms it from the data's own sums, bit for bit.
std::vector<double> start_from_sums(ResponseKind kind, int categories, std::size_t columns, Structure structure,
                                    int dimension, const MarginalSums& marginal, const CorrelationSums& correlation);

// The nll and (when gradient is not null) its gradient by the natural parameters, the
// likelihood refined at `natural` as a fit refines it at its estimates.
Status evaluate_nll(const Dataset& data, const PatternSet& patterns, Structure structure,
                    const LikelihoodOptions& options, unsigned threads, const std::vector<double>& natural,
                    double* nll, std::vector<double>* gradient);

// The whole fit; the data set and the patterns (found for settings.structure) are only read.
FitResult fit_model(const Dataset& data, const PatternSet& patterns, const FitSettings& settings);

// What a fit reads off at its estimates besides the estimates themselves: the nll, its
// gradient by the natural parameters, its numerical error, and the meat of the robust
// covariance in theta, as per-pattern scores with their multiplicities (sum_c m_c s_c s_c')
// or as the p x p sum itself.
struct EstimatesParts {
  double nll = 0.0;
  std::vector<double> gradient;
  double nll_error = 0.0;
  std::vector<double> scores;
  std::vector<double> multiplicities;
  std::vector<double> meat;
};

// The objective a fit minimises, by the natural parameters: the likelihood of the data on
// this machine, or the sum over partitions evaluated elsewhere. A fault with a code of
// the likelihood's unusable points (31 to 34) makes a point unusable; any other ends the fit.
class FitObjective {
 public:
  virtual ~FitObjective() = default;
  virtual LikelihoodKind kind() const = 0;
  // The nll and its gradient; local: the approximation's differences on kLocalDifferenceStep.
  virtual Status evaluate(const std::vector<double>& natural, bool local, double* nll,
                          std::vector<double>* gradient) = 0;
  // Likelihood::refine at natural to the target; then the nll there when nll is not null.
  virtual Status refine(const std::vector<double>& natural, double target, bool* changed, double* nll) = 0;
  // At the estimates (jacobian: d natural / d theta there).
  virtual Status at_estimates(const std::vector<double>& natural, const std::vector<double>& jacobian,
                              EstimatesParts* parts) = 0;
  // Why the covariates separate the responses at these estimates, or "" (also when not checked).
  virtual std::string separation(const std::vector<double>& natural) const = 0;
};

// The fit's sequence on an objective from theta_start: the likelihood refined at the start,
// BFGS (polished or refined and continued as described on top), the estimates, inference
// and the edge and separation checks, into *result (whose counts the caller has set).
// Returns the fit's fault; predictions are the caller's.
Status run_fit(FitObjective& objective, const ParameterLayout& layout, const FitSettings& settings,
               const std::vector<double>& theta_start, FitResult* result);

}  // namespace velmor::engine
