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
// sum_j b_j x_j (ordinal, the cut-points shift it): binary 1 -> (-6, eta), 0 -> (eta, 6);
// ordinal c -> (eta + cut_(c-1), eta + cut_c), the outer ends at -6 and 6. An outer end
// whose finite end lies beyond -6 or 6 moves to one unit past it, so the rectangle stays
// non-empty. Cluster probability by structure:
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
// drivers use.
//
// Admissible parameters: finite; cut-points strictly increasing; exchangeable rho in
// [0, 1), AR(1) rho in (-1, 1), unstructured correlations in (-1, 1) forming a positive
// definite matrix. Anything else, and a pattern probability that is not finite and
// positive, is a fault with no value (never NaN reported as success). AR(1) and
// unstructured clusters hold at most 19 observations.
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
// (accuracy 1e-6; the probability, extrapolated by Romberg's scheme, is the value's bit
// for bit), each divided by the probability at the derivatives' final level; one
// observation: density over probability. Both through the chain rule of the interval
// ends (eta moves both ends, a cut-point the end it defines, an outer end moved past
// +-6 moves with its finite end; fixed ends at +-6 have no derivative). AR(1) and
// unstructured: central differences of each pattern's log p under the first-order
// approximation with a step of 1e-3 x max(|parameter|, 1) (one-sided where the other
// side is inadmissible), from perturbed models prepared before the loop: the
// approximation is smooth only between the places where its conditional probabilities
// are clipped, and this step averages over that while its truncation error stays near
// 2e-7 relative.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "data.h"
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
// Accuracy asked of a cluster probability's integrals.
constexpr double kClusterEps = 1e-6;
// Central-difference step of the derivatives of log p under the first-order
// approximation, relative to max(|parameter|, 1) (see the comment on top).
constexpr double kDifferenceStep = 1e-3;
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

  // The estimated numerical error of the nll of these values: sum over patterns of
  // count x weight x log_error (NaN if any pattern's is NaN).
  double nll_error(const PatternValues& values) const;

  // Exact unstructured clusters of 4 or more observations: fixes each pattern's variable
  // order at `natural` and raises its lattice rule until the nll error is at most
  // target_nll_error; *changed says whether any order or rule changed. No-op (changed =
  // false) for the other kinds and structures. Not to be called while another thread
  // evaluates this likelihood.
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
  struct Differences;
  Status prepare_differences(const std::vector<double>& natural, double relative_step,
                             Differences* differences) const;
  Status difference_score(const Differences& differences, std::size_t pattern, double log_p, double* score) const;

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
};

}  // namespace velmor::engine
