// Exact cluster probabilities of the AR(1) and unstructured probit models: the normal
// probability of a cluster's latent rectangle (outer ends open, +-inf allowed) under the
// model's own correlation matrix, with its log and an estimate of the log's error.
//
//   - AR(1): the correlation of positions t_i < t_j is rho^(t_j - t_i), a Markov chain
//     over the positions, so the probability is the forward recursion of mvn/markov.h
//     (fixed Gauss-Legendre panels on each interval, deterministic, about 1e-10 relative
//     or better); log_error is its relative error estimate. Gaps need not be whole when
//     rho >= 0.
//   - unstructured, 1 to 3 observations: the normal interval, the bivariate integral or
//     the trivariate integral, each named (never the automatic choice), all smooth in the
//     bounds and correlations to about 1e-14 relative; log_error is their error estimate
//     over the value (1e-12 where the value underflows: the trivariate method's relative
//     accuracy far out).
//   - unstructured, 4 or more: separation of variables in a given variable order on one
//     given lattice rule with fixed random shifts (mvn/fixed_rule.h): a deterministic
//     function, smooth in the bounds and correlations for a fixed order and rule;
//     log_error is its relative error (three standard errors over the shifts). Its
//     gradient is the rule's own derivative of the estimate (reverse differentiation
//     through the points and the Cholesky factor), for about 1.7 times a value.
//
// The log keeps its relative accuracy where the probability underflows (value 0, log
// finite). Faults carry the method's code and message; the likelihood names the pattern.
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>

#include "status.h"

namespace velmor::engine {

struct ClusterProbability {
  double value = 0;      // p (0 where it underflows)
  double log_value = 0;  // log p
  double log_error = 0;  // estimated absolute error of log p
  Status status;
};

// AR(1) over strictly increasing positions (m of each array, 0-based).
ClusterProbability ar1_cluster_probability(int m, const double* lower, const double* upper, const double* position,
                                           double rho);

// The same with the derivatives of log p by the bounds (d_lower, d_upper: m each, 0 at an
// infinite bound) and by rho (*d_rho), from the recursion's own gradient (mvn/markov.h)
// and d rho^g / d rho = g rho^(g - 1). *d_rho is NaN where log p has no derivative by
// rho: rho = 0 with a gap below 1.
ClusterProbability ar1_cluster_gradient(int m, const double* lower, const double* upper, const double* position,
                                        double rho, double* d_lower, double* d_upper, double* d_rho);

// Unstructured clusters of 1 to 3 observations; correlation is m x m, row-major.
ClusterProbability small_cluster_probability(int m, const double* lower, const double* upper,
                                             const double* correlation);

// Unstructured clusters of 4 or more: the variable order (a permutation of 0..m-1), the
// lattice rule number and the seed of its shifts fixed by the caller.
ClusterProbability fixed_rule_cluster_probability(int m, const double* lower, const double* upper,
                                                  const double* correlation, const int* order, int rule,
                                                  std::uint64_t seed);

// The same (value, log and error the same bits) with the derivatives of log p by the
// bounds (d_lower, d_upper: m each, 0 at an infinite bound) and by the correlations
// (d_correlation: m x m, symmetric; entry (i, j) is the derivative in a symmetric change
// of the pair i, j, so a correlation r_ij counts it once).
ClusterProbability fixed_rule_cluster_gradient(int m, const double* lower, const double* upper,
                                               const double* correlation, const int* order, int rule,
                                               std::uint64_t seed, double* d_lower, double* d_upper,
                                               double* d_correlation);

}  // namespace velmor::engine
