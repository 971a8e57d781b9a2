// Rectangle probabilities P(a < X < b) of a zero-mean normal vector X with a covariance
// (or correlation) matrix, by the separation-of-variables transformation integrated with
// randomized rank-1 lattice rules.
//
// Method. The matrix is scaled to a correlation matrix and the bounds by the standard
// deviations. A Cholesky factor L is built column by column with the usual reordering:
// at each step the remaining variable whose interval, given the expected values of the
// variables already placed, has the smallest probability goes next. With X = L Y the
// probability is a product of nested one-dimensional normal probabilities,
//   P = E[ prod_k (Phi(hi_k(y_<k)) - Phi(lo_k(y_<k))) ],  y_k = Phi^-1(Phi(lo_k) + w_k (...)),
// an integral over w in the unit cube of dimension rank - 1. Semi-definite matrices: a
// variable whose conditional variance falls to zero (<= 1e-10) is dependent on those
// already placed; it becomes a further bound on the last variable it depends on, and
// drops out of the integration. Intervals in the upper tail are sampled through upper
// tail areas (y_k = -Phi^-1(Phi(-lo_k) - w_k (...)), the same direction in w as below),
// so small probabilities keep their relative accuracy and the integrand stays
// continuous where an interval crosses 0. Phi is the C library's erfc for |x| < 1.75 and
// beyond 38.5, and between them phi(x) times Taylor polynomials of the Mills ratio about
// tabulated nodes (one exp per call; a few units in the last place relative in the lower
// tail); Phi^-1 is Wichura's rational forms.
// The integral is lattice_integral's (lattice.h): the integrand periodised by the baker's
// (tent) transform, averaged over each rule of the lattice table for kSovShifts random
// shifts (more when that rule misses the tolerance by a little); the estimate is the
// mean of the last three rules' means weighted by N^3/2 and the error three standard
// errors of it (from the second rule on no less than the previous rule's error scaled
// down by at most the N^-3/2 rate). Rules are taken in increasing size until the error
// is <= max(abseps, releps * |value|) (from the second rule on) or the next rule would
// pass max_points integrand evaluations (status kPointCap, the last estimate returned). The
// integrand runs on blocks of kLatticeBlock points, level by level, with the same
// arithmetic per point as sov_integrand.
// Variable order. The reordering rule is a good order, not the best: another order can
// give an integrand of several times smaller variance (measured at n = 7 to 20: the
// reverse order on two-sided rectangles, the variables by the mass of their own interval
// on one-sided ones, 2 to 8 times smaller errors at the same points). When the integral in
// the rule's order is still more than 4 times its tolerance after the rule of 1021 points
// (some 40 000 evaluations), three other orders are integrated as far (that rule's order
// reversed, and the variables by their interval's mass, increasing and decreasing), and
// the one of smallest error goes on (or the first to meet the tolerance is returned); the
// points of every order tried count towards max_points and are reported. The choice looks
// at the spreads only, which under a random shift are nearly independent of the means,
// so the estimate stays unbiased. The tilted integrand below keeps the rule's order.
// Small probabilities: the integrand is exponentially tilted (tilting.h), which keeps the
// relative error bounded however small P is and gives log P where P underflows, when the
// problem has one row per level and the variable order's own guess of P is below 1e-2,
// and either a relative tolerance is asked that binds (releps * exp(psi*) > abseps, with
// exp(psi*) >= P the tilting's bound) or the bound is below 1e-300. Otherwise, and when no
// saddle point is found, the untilted integrand above runs: ordinary probabilities, and
// any call with releps = 0 and P above 1e-300, get the same bits as without tilting.
//
// Limits: n <= kSovMaxDimension (the lattice table's 100 dimensions plus the first
// variable, which needs no integration). The shifts come from `seed` by a small
// generator of this file, so a call is deterministic: the same arguments give the same
// bits. Nothing is shared between calls; no threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mvn/lattice.h"

namespace velmor::engine::mvn {

constexpr int kSovMaxDimension = 101;
constexpr int kSovShifts = kLatticeShifts;
constexpr std::uint64_t kSovDefaultSeed = 20261222;
constexpr std::size_t kSovDefaultMaxPoints = std::size_t{1} << 25;

enum class SovStatus : int {
  kOk = 0,
  kPointCap = 1,        // tolerance not met within max_points; value and error are the last estimate
  kBadSize = 2,         // n < 1, n > kSovMaxDimension, or a missing array
  kNonFinite = 3,       // a bound is NaN, or a matrix entry is NaN or infinite
  kBoundsReversed = 4,  // lower[i] > upper[i] for some i
  kNotPsd = 5,          // the matrix is not positive semi-definite
  kBadOption = 6,       // abseps or releps negative or NaN, or max_points 0
};

struct SovOptions {
  double abseps = 1e-6;
  double releps = 0;
  std::uint64_t seed = kSovDefaultSeed;
  // Integrand evaluations over all shifts and rules; the first rule (kSovShifts x 31)
  // always runs, and the tolerance can be met from the second rule on.
  std::size_t max_points = kSovDefaultMaxPoints;
};

struct SovResult {
  double value = 0;        // the probability (NaN on a fault other than kPointCap)
  double log_value = 0;    // its log, accurate where value underflows when tilted (-inf for 0)
  double error = 0;        // three standard errors over the shifts; 0 when no integration ran
  std::size_t points = 0;  // integrand evaluations
  int rank = 0;            // variables left after dropping dependent ones
  bool tilted = false;     // the exponentially tilted integrand of tilting.h ran
  int orders = 1;          // variable orders integrated (above 1: the order was searched)
  SovStatus status = SovStatus::kOk;
};

// The transformed problem: per integration level k = 0..rank-1 a group of rows, each a
// bound  lo - c . y_<k  <  y_k  <  hi - c . y_<k  on the standardised variable y_k.
struct SovProblem {
  int rank = 0;
  bool empty = false;                    // a zero-variance variable outside its interval
  std::vector<int> level_begin;          // rows of level k: level_begin[k] .. level_begin[k+1]-1
  std::vector<double> coefficients;      // row-major, stride rank: c of each row
  std::vector<double> lower, upper;      // lo and hi of each row
  std::vector<int> variable;             // original index of each row's variable
};

// Checks the arguments and builds the transformed problem. `matrix` is n x n, row-major;
// only its lower triangle (j <= i) is read. The variables are placed by the reordering
// rule above, or, with `order` (a permutation of 0..n-1, not checked), in that order.
SovStatus prepare_sov(int n, const double* lower, const double* upper, const double* matrix,
                      SovProblem& problem, const int* order = nullptr);

// The integrand at w in [0,1]^(rank-1) (w unused when rank <= 1); `work` holds rank values.
double sov_integrand(const SovProblem& problem, const double* w, double* work);

// Standard normal quantile Phi^-1(p) to about 1e-16 relative (Wichura's rational forms);
// p <= 0 and p >= 1 give -/+ 38.5, beyond which no double probability is resolved.
double normal_quantile(double p);

// normal_quantile at kLatticeBlock probabilities p[0..kLatticeBlock), the same bits, the
// central range of all lanes at once (vectorised).
void normal_quantile_lanes(const double* p, double* x);

// P(a < X < b) as described above.
SovResult sov_probability(int n, const double* lower, const double* upper, const double* matrix,
                          const SovOptions& options = SovOptions());

}  // namespace velmor::engine::mvn
