// Exact cluster probabilities of the AR(1) and unstructured models (see likelihood_exact.h).
#include "likelihood_exact.h"

#include <cfloat>
#include <cmath>
#include <new>
#include <vector>

#include "mvn/fixed_rule.h"
#include "mvn/markov.h"
#include "mvn/probability.h"

namespace velmor::engine {

namespace {

// Relative error figure of a small-cluster method where its value underflows (the
// trivariate method's relative accuracy in the far tail).
constexpr double kUnderflowRelativeError = 1e-12;

// All three numbers are set to NaN because the struct's defaults of 0 would read as log p = 0,
// that is, probability 1. A caller that overlooks the status then gets NaN in its sums instead of
// a plausible likelihood.
ClusterProbability failed(const Status& status) {
  ClusterProbability result;
  result.value = NAN;
  result.log_value = NAN;
  result.log_error = NAN;
  result.status = status;
  return result;
}

}  // namespace

// Works in two steps: the positions and rho become m - 1 correlations of neighbours, and the
// recursion then needs only those and the bounds, never the full m x m matrix.
ClusterProbability ar1_cluster_probability(int m, const double* lower, const double* upper, const double* position,
                                           double rho) {
  std::vector<double> neighbour;
  try {
    // A single observation has no neighbours, but one element is still allocated, since data() of
    // an empty vector may be null.
    neighbour.assign(m > 1 ? static_cast<std::size_t>(m - 1) : 1, 0.0);
  } catch (const std::bad_alloc&) {
    // An allocation failure here becomes a status, like the other faults of this function.
    return failed(fault(kOutOfMemory, "no memory for the neighbour correlations"));
  }
  const std::size_t n = static_cast<std::size_t>(m);
  Status status = mvn::ar1_neighbour_correlations(rho, position, n, neighbour.data());
  if (!status.ok()) return failed(status);
  const mvn::MarkovProbability markov = mvn::markov_rectangle_probability(lower, upper, neighbour.data(), n);
  if (!markov.status.ok()) return failed(markov.status);
  ClusterProbability result;
  result.value = markov.value;
  result.log_value = markov.log_value;
  // To first order a change dp in p moves log p by dp / p, so the relative error of p serves as
  // the absolute error of its log.
  result.log_error = markov.relative_error;
  return result;
}

// The recursion writes the bound derivatives straight into the caller's arrays and gives one
// derivative per neighbour correlation. These are folded into a single derivative by rho with the
// chain rule. *d_rho is written only on success.
ClusterProbability ar1_cluster_gradient(int m, const double* lower, const double* upper, const double* position,
                                        double rho, double* d_lower, double* d_upper, double* d_rho) {
  std::vector<double> neighbour, d_neighbour;
  try {
    neighbour.assign(m > 1 ? static_cast<std::size_t>(m - 1) : 1, 0.0);
    d_neighbour.assign(neighbour.size(), 0.0);
  } catch (const std::bad_alloc&) {
    return failed(fault(kOutOfMemory, "no memory for the neighbour correlations"));
  }
  const std::size_t n = static_cast<std::size_t>(m);
  Status status = mvn::ar1_neighbour_correlations(rho, position, n, neighbour.data());
  if (!status.ok()) return failed(status);
  const mvn::MarkovProbability markov = mvn::markov_rectangle_gradient(
      lower, upper, neighbour.data(), n, mvn::MarkovError::kEstimate, d_lower, d_upper, d_neighbour.data());
  if (!markov.status.ok()) return failed(markov.status);
  // d c_k / d rho for c_k = rho^g_k: g_k c_k / rho, at rho = 0 the limit (1 for g = 1, 0
  // beyond; none below 1).
  double by_rho = 0;
  // With m = 1 the loop does not run and the derivative by rho is 0.
  for (int k = 0; k + 1 < m; ++k) {
    const double gap = position[k + 1] - position[k];
    double slope = 0;
    if (rho != 0) {
      // For a gap of 2 and rho = 0.5 the correlation is 0.25 and the slope 2 * 0.25 / 0.5 = 1,
      // which equals 2 * rho. Reusing the stored correlation avoids another power.
      slope = gap * neighbour[k] / rho;
    } else if (gap == 1) {
      slope = 1;
    } else if (gap < 1) {
      // One such gap makes the whole sum NaN, even where its factor is 0, while the value, the log
      // and the status stay valid.
      slope = NAN;
    }
    by_rho = by_rho + d_neighbour[k] * slope;
  }
  *d_rho = by_rho;
  ClusterProbability result;
  result.value = markov.value;
  result.log_value = markov.log_value;
  result.log_error = markov.relative_error;
  return result;
}

ClusterProbability small_cluster_probability(int m, const double* lower, const double* upper,
                                             const double* correlation) {
  static constexpr mvn::RectangleMethod kMethodOfSize[] = {mvn::RectangleMethod::kNormal,
                                                           mvn::RectangleMethod::kBivariate,
                                                           mvn::RectangleMethod::kTrivariate};
  // This check must come before the table lookup below, which uses m - 1 as its index.
  if (m < 1 || m > 3) return failed(fault(kInvalidArgument, "a small cluster has 1 to 3 observations"));
  mvn::RectangleOptions options;
  options.method = kMethodOfSize[m - 1];
  mvn::RectangleResult rectangle;
  const Status status =
      mvn::rectangle_probability(static_cast<std::size_t>(m), lower, upper, correlation, options, &rectangle);
  if (!status.ok()) return failed(status);
  ClusterProbability result;
  result.value = rectangle.value;
  result.log_value = rectangle.log_value;
  // Below DBL_MIN the value is subnormal or 0, so the quotient would lose its digits or divide by
  // zero. In the normal range, a value of 1e-3 with an error of 1e-17 gives 1e-14.
  result.log_error = rectangle.value >= DBL_MIN ? rectangle.error / rectangle.value : kUnderflowRelativeError;
  return result;
}

ClusterProbability fixed_rule_cluster_probability(int m, const double* lower, const double* upper,
                                                  const double* correlation, const int* order, int rule,
                                                  std::uint64_t seed) {
  const mvn::FixedRuleProbability fixed = mvn::fixed_rule_probability(m, lower, upper, correlation, order, rule, seed);
  if (!fixed.status.ok()) return failed(fixed.status);
  ClusterProbability result;
  result.value = fixed.value;
  result.log_value = fixed.log_value;
  result.log_error = fixed.relative_error;
  return result;
}

// The derivatives are collected in a local object and copied out only after both checks pass, so
// the caller's arrays are untouched on a fault.
ClusterProbability fixed_rule_cluster_gradient(int m, const double* lower, const double* upper,
                                               const double* correlation, const int* order, int rule,
                                               std::uint64_t seed, double* d_lower, double* d_upper,
                                               double* d_correlation) {
  mvn::FixedRuleLogGradient gradient;
  const mvn::FixedRuleProbability fixed =
      mvn::fixed_rule_probability(m, lower, upper, correlation, order, rule, seed, &gradient);
  if (!fixed.status.ok()) return failed(fixed.status);
  const std::size_t n = static_cast<std::size_t>(m);
  // An ok status alone does not guarantee derivatives, so the sizes are checked before the copies
  // below index the vectors. A cluster can therefore have a usable value yet fail here.
  if (gradient.lower.size() != n || gradient.upper.size() != n || gradient.correlation.size() != n * n) {
    return failed(fault(kInvalidArgument, "the lattice rule gives no derivatives here (probability 0)"));
  }
  for (std::size_t i = 0; i < n; ++i) {
    d_lower[i] = gradient.lower[i];
    d_upper[i] = gradient.upper[i];
  }
  // The matrix is copied as one flat run: for m = 4 that is 16 entries, with the pair (1, 2) at
  // index 6 and its mirror (2, 1) at index 9.
  for (std::size_t k = 0; k < n * n; ++k) d_correlation[k] = gradient.correlation[k];
  ClusterProbability result;
  result.value = fixed.value;
  result.log_value = fixed.log_value;
  result.log_error = fixed.relative_error;
  return result;
}

}  // namespace velmor::engine
