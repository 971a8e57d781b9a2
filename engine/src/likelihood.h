// Likelihood: the negative log-likelihood of a multivariate probit model over the
// patterns of a data set, each pattern's cluster probability evaluated once and weighted
// by its count and case weight, on a thread pool.
//
// Natural parameters, in order: the intercept (binary) or the K - 1 cut-points
// (ordinal), the coefficients of the covariate columns, then the correlations: none for
// independence, rho for exchangeable and AR(1), r12, r13, ..., r(d-1)d for unstructured
// (d = distinct positions of the data set).
//
// Latent rectangle of an observation with eta = intercept + sum_j b_j x_j (binary) or
// sum_j b_j x_j (ordinal, the cut-points shift it): binary 1 -> (-inf, eta), 0 -> (eta, inf);
// ordinal c -> (eta + cut_(c-1), eta + cut_c), the outer ends open. Two kinds:
//
// approx (the library's likelihoods): outer ends at -6 and 6 except for independence; an
// outer end whose finite end lies beyond -6 or 6 moves to one unit past it, so the
// rectangle stays non-empty. Cluster probability by structure:
//   - independence: the product of normal probabilities of the rectangles with truly open
//     outer ends (its log is the sum of their logs);
//   - exchangeable: the exchangeable integral (Romberg over the common factor, accuracy
//     1e-6), a difference of normal probabilities for one observation;
//   - AR(1): correlation rho^|t_i - t_j| of the positions (whole gaps up to 64 from a
//     table of repeated products, other gaps by pow; a fractional gap needs rho >= 0), and
//   - unstructured: the correlations of the observations' position indices,
// both by the first-order approximation (all orders up to 7 observations; beyond, 2000
// orders drawn once per pattern when the likelihood is built, from a fixed seed, so
// that the objective is the same function at every evaluation). Inside the admissible
// range and with open ends within +-6 these are the probabilities the library's fitting
// drivers use. Clusters of at most 19 observations.
//
// exact (the model's likelihood): independence as approx; exchangeable as approx with the
// integral and its derivatives asked to 1e-9 (kExactExchangeableEps) instead of 1e-6, so
// that the adaptive rule's steps lie far below the error target; AR(1) and unstructured
// with truly open outer ends (likelihood_exact.h):
//   - AR(1): the forward recursion over the positions (fixed Gauss-Legendre panels, about
//     1e-10 relative or better; gaps need not be whole for rho >= 0);
//   - unstructured: the pattern's sub-matrix of the position correlations; 1 to 3
//     observations by the normal, bivariate or trivariate method (about 1e-14); 4 or more
//     by separation of variables on one fixed lattice rule in a fixed variable order with
//     fixed shifts (seeded by the pattern's number), both held per pattern: identity and
//     rule 3 (251 points) when the likelihood is built, set by refine() (the order the
//     adaptive method takes at the given parameters, the rule raised until the nll error
//     meets a target). Between refines the likelihood is a deterministic function of the
//     parameters, smooth to rounding; a refine changes it (by about its error figure).
// Clusters of at most kLargestExactCluster observations. A pattern probability below the
// smallest double keeps its log (p is then 0, log p finite).
//
// Error figure, per pattern, of log p (PatternValues::log_error): independence and
// products of one observation: 4.5e-16 per observation (rounding); exchangeable: the
// Romberg tolerance (1e-6 approx, 1e-9 exact) plus the factor's normal mass beyond +-6
// (2e-9) over p (the rectangle's cut at +-6 is part of that model's definition and not counted); exact
// AR(1): the recursion's relative error estimate; exact unstructured: the error estimate
// of the method over p (three standard errors over the shifts for the lattice rule); the
// approx's AR(1) and unstructured clusters of two or more: NaN (not estimated). The nll's
// error (nll_error) is the sum of count x weight x log_error over the patterns whose
// figure bounds a bias (all but the lattice patterns), plus three standard errors of the
// lattice patterns' part: each such pattern draws its own shifts, so their errors are
// independent and add in quadrature, 3 sqrt(sum (count x weight x se_p / p)^2) =
// sqrt(sum (count x weight x log_error)^2) (a linear sum would overstate it by about the
// square root of their number).
//
// Admissible parameters: finite; cut-points strictly increasing; exchangeable rho in
// [0, 1), AR(1) rho in (-1, 1), unstructured correlations in (-1, 1) forming a positive
// definite matrix. Anything else, and a pattern probability that is not finite and
// positive (or, exact, whose log is not finite), is a fault with no value (never NaN
// reported as success).
//
// The negative log-likelihood is sum over patterns of count x weight x (-log p), each
// term formed into its own slot on the pool and summed in pattern order: the same bits
// for any thread count.
//
// Gradient: per pattern the score d log p / d natural, in the same loop over patterns,
// and the gradient -sum count x weight x score in pattern order. Independence: the
// normal density at each moving end over the observation's probability. Exchangeable
// (clusters of two or more): the derivatives of the integral by every moving bound and
// by rho, integrated together with the probability over one set of trapezoid levels
// (accuracy 1e-6, exact 1e-9; the probability, extrapolated by Romberg's scheme, is the value's bit
// for bit), each divided by the probability at the derivatives' final level; one
// observation: density over probability. Exact AR(1): the recursion's own gradient of
// log p by the bounds and the neighbour correlations c_k = rho^g_k (d c_k / d rho =
// g_k rho^(g_k - 1)), on the value's grids (the value bit for bit); at rho = 0 a cluster
// with a gap below 1 has no derivative by rho and takes differences as below. All
// through the chain rule of the interval ends (eta moves both ends, a cut-point the end
// it defines, an outer end moved past +-6 moves with its finite end; fixed ends at +-6
// and open ends have no derivative). Approx AR(1) and unstructured: central differences
// of each pattern's log p under the first-order approximation with a step of 1e-3 x
// max(|parameter|, 1) (one-sided where the other side is inadmissible), from perturbed
// models prepared before the loop: the approximation is smooth only between the places
// where its conditional probabilities are clipped, and this step averages over that
// while its truncation error stays near 2e-7 relative. Exact unstructured, 4 or more
// observations: the lattice rule's own derivative of its estimate by the bounds and the
// sub-matrix entries (reverse differentiation, about 1.7 times a value; the value bit for
// bit), each entry (s, t), s < t, the derivative by the natural correlation of the two
// positions, and the bounds through the chain rule above. Exact unstructured, 1 to 3
// observations: the same differences with a step of 1e-5 x max(|parameter|, 1): the
// objective is smooth to rounding, so the truncation error (of order step^2) and the
// rounding (1e-16 / step) both stay near 1e-10 relative (against a Richardson
// extrapolation: about 1e-9).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data.h"
#include "likelihood_exact.h"
#include "patterns.h"
#include "status.h"
#include "thread_pool.h"

namespace velmor::engine {

// Fault codes of the likelihood (30..39).
enum LikelihoodCode : int {
  kLikelihoodWrongLength = 30,         // the parameter vector is not the model's length
  kLikelihoodNonFiniteParameter = 31,  // a parameter is NaN or infinite
  kLikelihoodInadmissible = 32,        // cut-points not strictly increasing, a correlation
                                       // outside its range, a correlation matrix not
                                       // positive definite
  kProbabilityNotPositive = 33,        // a pattern's probability is not finite and > 0
  kApproximationFault = 34,            // the first-order approximation failed on a pattern
};

// Which likelihood the cluster probabilities come from. approx: exact for independence
// and exchangeable, the first-order approximation for AR(1) and unstructured. exact: the
// model's own probabilities for every structure.
enum class LikelihoodKind { approx, exact };

// Largest cluster of the first-order approximation (its correlation rows hold 19).
constexpr std::size_t kLargestApproximatedCluster = 19;
// Largest AR(1) or unstructured cluster of the exact likelihood.
constexpr std::size_t kLargestExactCluster = 50;
// Estimated numerical error of the exact negative log-likelihood that refine() aims at.
constexpr double kExactNllErrorTarget = 1e-3;
// Accuracy asked of a cluster probability's integrals (approx; the exact kind's
// exchangeable integral and its derivatives ask kExactExchangeableEps).
constexpr double kClusterEps = 1e-6;
constexpr double kExactExchangeableEps = 1e-9;
// Central-difference step of the derivatives of log p under the first-order
// approximation, relative to max(|parameter|, 1) (see the comment on top).
constexpr double kDifferenceStep = 1e-3;
// The same for the exact kind's unstructured probabilities (and AR(1) at rho = 0 with a
// gap below 1), smooth functions of the parameters (see the comment on top).
constexpr double kExactDifferenceStep = 1e-5;
// Seed of the orders drawn for clusters of more than 7 observations.
constexpr std::uint64_t kDefaultOrderSeed = 20261222;

struct LikelihoodOptions {
  LikelihoodKind kind = LikelihoodKind::approx;
  std::uint64_t order_seed = kDefaultOrderSeed;
};

// Per pattern, in pattern order.
struct PatternValues {
  std::vector<double> probability;      // p
  std::vector<double> log_probability;  // log p
  std::vector<double> term;             // count x weight x (-log p)
  std::vector<double> log_error;        // estimated absolute error of log p (NaN: not
                                        // estimated, the approx's AR(1) and unstructured)
};

// Per pattern, in pattern order, with the derivatives of log p by the natural parameters.
struct PatternGradients {
  PatternValues values;
  std::vector<double> score;  // patterns x parameters, row-major: d log p / d natural
};

class Likelihood {
 public:
  // Checks the data against the structure and draws the orders of the large clusters.
  // The data set and the patterns must outlive the likelihood and stay unchanged.
  static Status create(const Dataset& data, const PatternSet& patterns, Structure structure,
                       const LikelihoodOptions& options, Likelihood* out);

  int parameter_count() const { return parameter_count_; }
  // Relative accuracy asked of the exchangeable integral and its derivatives.
  double exchangeable_eps() const {
    return options_.kind == LikelihoodKind::exact ? kExactExchangeableEps : kClusterEps;
  }
  int correlation_count() const { return correlation_count_; }
  Structure structure() const { return structure_; }
  std::size_t pattern_count() const { return patterns_ == nullptr ? 0 : patterns_->patterns.size(); }
  LikelihoodKind kind() const { return options_.kind; }

  // Each pattern's probability, its log and its term into *values (resized to the
  // pattern count), and their sum into *nll. On a fault *nll is NaN and the message names
  // the first failing pattern (counted from 1) and its first cluster's id.
  Status evaluate(const std::vector<double>& natural, ThreadPool& pool, PatternValues* values,
                  double* nll) const;

  // The negative log-likelihood alone.
  Status negative_log_likelihood(const std::vector<double>& natural, ThreadPool& pool, double* nll) const;

  // As evaluate, and the derivatives of each pattern's log p by the natural parameters
  // into values->score, the gradient of the nll, -sum count x weight x score, into
  // *gradient (both summed in pattern order); one loop over the patterns. The nll is
  // evaluate's, bit for bit.
  // difference_step: the relative step of the AR(1) and unstructured differences.
  Status evaluate_gradient(const std::vector<double>& natural, ThreadPool& pool, PatternGradients* values,
                           double* nll, std::vector<double>* gradient,
                           double difference_step = kDifferenceStep) const;

  // The estimated numerical error of the nll of these values (see the comment on top):
  // sum of count x weight x log_error over the deterministic patterns, plus the root of
  // the sum of squares of count x weight x log_error over the lattice patterns (NaN if
  // any pattern's is NaN).
  double nll_error(const PatternValues& values) const;
  // Its two parts: the sum over the deterministic patterns, and the sum of squares over
  // the lattice patterns (nll_error = linear + sqrt(squares)), which add over partitions
  // of a data set.
  void nll_error_parts(const PatternValues& values, double* linear, double* squares) const;

  // Exact unstructured clusters of 4 or more observations: fixes each pattern's variable
  // order at `natural` and raises its lattice rule until the nll error is at most
  // target_nll_error; *changed says whether any order or rule changed. Rules are never
  // lowered below those of the call's start, and none is raised while the figure meets
  // the target. The deterministic
  // patterns' errors are taken off the target, and the rest bounds the lattice patterns'
  // root-sum-square: a rule's error falls about as 1 / points, and the allowances that
  // meet it with the fewest points in all are in proportion to (count x weight x error x
  // points)^(1/3) per pattern; a pattern already within its allowance keeps its rule and
  // the others share what it leaves. A pattern's rule goes up to one short of the rule its
  // error predicts, then one at a time until it meets its allowance; as the rules double,
  // that overshoots, so raises are then taken back, each to the rule tried before it,
  // most points saved per square of error added first, while the figure stays within the
  // target. So the cost of an evaluation grows about as 1 / target (Ohio's 32 patterns of
  // 4 at 1e-3: rules 4 to 8, about 1.25 million integrand evaluations in all, points x
  // shifts, and a figure of 0.98e-3): a minimisation can refine to a loose target (1e-1)
  // at its start and to the final one at its estimates. No-op
  // (changed = false) for the other kinds and structures; faults: kInvalidArgument for a
  // target that is not a finite number >= 0, those of the parameters and of the
  // patterns' probabilities. Not to be called while another thread evaluates this
  // likelihood.
  Status refine(const std::vector<double>& natural, ThreadPool& pool, double target_nll_error, bool* changed);

 private:
  struct Model;  // the natural parameters unpacked for one evaluation

  Status unpack(const std::vector<double>& natural, Model* model) const;
  // One end of an observation's latent interval: its value, the cut-point it moves with
  // (-1 for none) and whether it moves with the linear predictor.
  struct End {
    double value;
    int cut;
    bool with_eta;
  };
  void rectangle(const Model& model, std::size_t row, End* lower, End* upper) const;
  // log_error may be null.
  Status pattern_probability(const Model& model, std::size_t pattern, double* probability,
                             double* log_probability, double* log_error) const;
  // d log p / d natural of one pattern into score (parameter_count entries): analytic for independence and
  // exchangeable (chain rule through the interval ends, the exchangeable integral's
  // derivatives by its bounds and rho), central differences of the approximation for
  // AR(1) and unstructured, from perturbed models prepared once per evaluation.
  // analytic_pattern also gives the pattern's probability (for exchangeable from the same
  // pass as its derivatives, equal to pattern_probability's bit for bit).
  Status analytic_pattern(const Model& model, std::size_t pattern, double* probability, double* log_probability,
                          double* log_error, double* score) const;
  Status probability_fault(std::size_t pattern, double probability) const;
  // The exact kind's AR(1) or unstructured probability of a pattern from its rectangle
  // (0-based bounds, open outer ends); order and rule: the fixed lattice rule's, for
  // unstructured clusters of 4 or more (else unused).
  Status exact_probability(const Model& model, std::size_t pattern, const double* lower, const double* upper,
                           const int* order, int rule, ClusterProbability* result) const;
  // The fault of an exact cluster probability, naming the pattern (ok when it has none).
  Status exact_fault(const Model& model, std::size_t pattern, const ClusterProbability& result) const;
  // Whether an AR(1) pattern's position gaps are whole numbers; whether its log p has a
  // derivative by rho here (not at rho = 0 with a gap below 1).
  bool whole_gaps(std::size_t pattern) const;
  bool smooth_in_rho(const Model& model, std::size_t pattern) const;
  // A pattern's rectangle, 0-based, and its sub-matrix of the unstructured correlations
  // (m x m, row-major).
  void cluster_bounds(const Model& model, std::size_t pattern, std::vector<double>* lower,
                      std::vector<double>* upper) const;
  void cluster_correlation(const Model& model, std::size_t pattern, std::vector<double>* correlation) const;
  // Whether outer ends are open (+-inf): independence, and the exact kind's AR(1) and
  // unstructured; the others cut them at +-6.
  bool open_ends() const {
    return structure_ == Structure::independence ||
           (options_.kind == LikelihoodKind::exact && structure_ != Structure::exchangeable);
  }
  // Seed of the lattice shifts of a pattern's fixed rule.
  std::uint64_t rule_seed(std::size_t pattern) const { return options_.order_seed + pattern; }
  struct Differences;
  Status prepare_differences(const std::vector<double>& natural, double relative_step,
                             Differences* differences) const;
  // Which natural parameters a pattern's probability depends on (used[i] != 0): the
  // intercept, the cut-points of its observations' ends, the coefficients of covariates
  // that are not 0 on all its rows, and its correlations.
  void used_parameters(std::size_t pattern, std::vector<char>* used) const;
  // The central difference of a pattern's log p by parameter i into *score (0 when the
  // pattern does not use it).
  Status difference_entry(const Differences& differences, std::size_t pattern, std::size_t i, bool used, double log_p,
                          double* score) const;

  const Dataset* data_ = nullptr;
  const PatternSet* patterns_ = nullptr;
  Structure structure_ = Structure::independence;
  LikelihoodOptions options_;
  int parameter_count_ = 0;
  int correlation_count_ = 0;
  int dimension_ = 0;  // order of the unstructured matrix
  // Orders of the first-order approximation per pattern: empty for clusters of up to 7,
  // else kDrawnOrders rows of m variable numbers.
  std::vector<std::vector<int>> orders_;
  // Exact unstructured clusters of 4 or more, per pattern (empty for the others): the
  // variable order of the separation of variables and the lattice rule number.
  std::vector<std::vector<int>> variable_order_;
  std::vector<int> rule_;
  // A lattice rule tried by refine() for a pattern and the error of log p it gave.
  struct RuleTrial {
    int rule;
    double error;
  };
  // refine()'s last step: given each pattern's rules tried in this call (in increasing
  // order, the last the one taken; none for patterns left alone), steps patterns back to
  // an earlier trial, most points saved per square of error added first, while the
  // root-sum-square of the lattice patterns' count x weight x error stays within budget.
  void take_back_raises(const std::vector<std::vector<RuleTrial>>& trials, double budget, std::vector<int>* rule,
                        std::vector<double>* error) const;
  // Whether a pattern is an exact unstructured cluster on the lattice rule (4 or more).
  bool lattice_pattern(std::size_t pattern) const {
    return !variable_order_.empty() && !variable_order_[pattern].empty();
  }
};

}  // namespace velmor::engine
