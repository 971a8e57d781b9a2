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
// several threads at once.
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

// The nll and (when gradient is not null) its gradient by the natural parameters, the
// likelihood refined at `natural` as a fit refines it at its estimates.
Status evaluate_nll(const Dataset& data, const PatternSet& patterns, Structure structure,
                    const LikelihoodOptions& options, unsigned threads, const std::vector<double>& natural,
                    double* nll, std::vector<double>* gradient);

// The whole fit; the data set and the patterns (found for settings.structure) are only read.
FitResult fit_model(const Dataset& data, const PatternSet& patterns, const FitSettings& settings);

}  // namespace velmor::engine
