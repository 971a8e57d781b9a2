// Rectangle probabilities P(lower < X < upper) of a zero-mean normal vector X by separation
// of variables on ONE fixed randomized lattice rule, with the variables in a given order:
// a deterministic function of the bounds and the matrix that is smooth in both, for
// likelihoods that are minimised and differentiated numerically.
//
// Method. The matrix is permuted to the given order and factored, R = L L^T, without
// pivoting and without dropping variables. With X = L Y the probability is
//   P = E[ prod_k (Phi(hi_k(y_<k)) - Phi(lo_k(y_<k))) ],  y_k = Phi^-1(Phi(lo_k) + w_k (...)),
// over w in the unit cube of dimension n - 1 (lo_k, hi_k the bounds of variable k of the
// order given y_<k, over L_kk); an interval above 0 is sampled through upper tail areas,
// which is the same map of w and keeps small masses' relative accuracy. The integral is
// the lattice rule `rule` of the table in lattice.h (N points), periodised by the baker's
// transform, for kSovShifts random shifts drawn from `seed` (splitmix64, the first shift's
// n - 1 coordinates first). value is the mean over the shifts, error three standard
// errors of that mean. Every point runs the same arithmetic whatever the parameters:
// no adaptive stopping, no change of rule or method, so the result moves smoothly (to
// rounding) with the bounds and the matrix entries and repeats its bits for the same
// arguments. Each point's product of conditional masses is kept as a mantissa and a
// binary exponent, and the points and shifts are averaged on a common binary scale, so
// log_value and relative_error keep their relative accuracy for probabilities far below
// the smallest double (value itself then underflows to 0).
//
// Gradient. On request d log P with respect to the bounds and the matrix entries comes
// with the value: each point's product g is differentiated in reverse through its levels
// (the masses' densities, and the draws y_k = Phi^-1((1 - w_k) Phi(lo_k) + w_k Phi(hi_k))
// through their bounds), g d log g is summed on g's binary scale, and the factor's
// derivatives are carried back through the Cholesky recursion. It is the exact derivative
// of the returned estimate (to rounding), for about 1.7 times the cost of the value alone,
// where central differences take two values per parameter.
//
// sov_variable_order gives the order the adaptive separation of variables (sov.h) takes
// for a rectangle: the variable whose interval, given the expected values of those
// already placed, has the smallest probability goes next.
//
// Limits: 1 <= n <= kSovMaxDimension. Only the lower triangle (j <= i) of the matrix is
// read; a covariance matrix is accepted as well (the factor scales the bounds). A
// conditional variance at or below kFixedRuleDependentVariance times the variance is a
// fault kNotPositiveSemidefinite (the adaptive method would drop that variable). Each
// conditional mass is a double: an interval more than about 37 standard deviations into
// a tail loses relative accuracy, and beyond 38.5 its mass is 0; a rectangle whose every
// point vanishes so, though no interval is empty, is refused (kInvalidArgument). The
// error figure is the spread over the shifts of one rule; it does not check itself
// against a larger rule. Pure: no shared state, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mvn/sov.h"
#include "status.h"

namespace velmor::engine::mvn {

// A conditional variance at or below this fraction of the variable's variance is a fault.
constexpr double kFixedRuleDependentVariance = 1e-10;

// The variable order (original indices, a permutation of 0..n-1) that separation of
// variables takes for this rectangle and matrix (n x n, row-major, lower triangle read).
// Faults: kInvalidArgument for n outside 1..kSovMaxDimension, a null array or
// lower > upper; kNonFiniteValue for a NaN bound or a non-finite matrix entry;
// kNotPositiveSemidefinite for a matrix that is not positive semi-definite.
Status sov_variable_order(int n, const double* lower, const double* upper, const double* correlation,
                          int* order);

struct FixedRuleProbability {
  double value;           // P (0 where it underflows; NaN on a fault)
  double log_value;       // log P, accurate far below 1e-300 (-inf for P = 0)
  double error;           // three standard errors over the shifts, absolute
  double relative_error;  // error / value, accurate where value underflows (0 when error is 0)
  Status status;
};

// P(lower < X < upper) as described above, the variables taken in order[0..n-1].
// Faults: kInvalidArgument for n outside 1..kSovMaxDimension, a null array, a rule
// outside 0..fixed_rule_count()-1, an order that is not a permutation of 0..n-1,
// lower > upper, or a rectangle beyond reach (see Limits); kNonFiniteValue for a NaN
// bound or a non-finite matrix entry; kNotPositiveSemidefinite as in Limits.
FixedRuleProbability fixed_rule_probability(int n, const double* lower, const double* upper,
                                            const double* correlation, const int* order, int rule,
                                            std::uint64_t seed);

// Derivatives of the estimate's log, log P, with respect to the arguments: of the same
// deterministic function of the arguments as the value (the rule's points differentiated),
// not of the true probability. correlation[i * n + j] = correlation[j * n + i] is the
// derivative in the entry the matrix is read at (row max(i, j), column min(i, j)), that
// is, in a symmetric change of the pair; the diagonal holds those in the variances. A bound
// at +-inf has derivative 0.
struct FixedRuleLogGradient {
  std::vector<double> lower, upper;  // n each
  std::vector<double> correlation;   // n x n, row-major, symmetric
};

// The same, and with a non-null `gradient` also d log P (see Gradient above; the value,
// log and errors are the same bits as without). On a fault, or for P = 0, the gradient's
// vectors are left empty.
FixedRuleProbability fixed_rule_probability(int n, const double* lower, const double* upper,
                                            const double* correlation, const int* order, int rule,
                                            std::uint64_t seed, FixedRuleLogGradient* gradient);

// Rules in the table (rule numbers 0..count-1, increasing in size).
int fixed_rule_count();

// Integrand evaluations of one call with rule `rule`: its points times kSovShifts (0 for a
// rule outside the table).
std::size_t fixed_rule_points(int rule);

}  // namespace velmor::engine::mvn
