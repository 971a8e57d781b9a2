// Markov (AR(1)-type) rectangle probabilities: P(a < X < b) for a zero-mean normal
// vector whose correlation is R_ij = c_i c_(i+1) ... c_(j-1) for i < j, c_k = R_k,k+1
// the neighbour correlations (AR(1) over positions t: c_k = rho^(t_(k+1) - t_k), so
// gaps are allowed). Then X_(k+1) = c_k X_k + s_k Z_(k+1), s_k = sqrt(1 - c_k^2), and
//   f_1(x) = phi(x),  f_(k+1)(y) = int_(a_k)^(b_k) f_k(x) phi((y - c_k x) / s_k) / s_k dx,
//   P = int_(a_n)^(b_n) f_n(y) dy.
//
// Method: forward recursion on fixed grids. Each variable's grid covers its interval cut
// around the mode of the normal density restricted to the rectangle (found exactly by an
// active-set solve of the box-constrained tridiagonal problem): to the mode +- 8, or,
// at a bound where the density falls off at rate g, to 48 / g from it. The restricted
// density is log-concave with marginal variances at most 1, so the cut mass is of the
// order of a normal tail beyond 8 standard deviations, e^-32 per variable, which the
// error figure adds. The cut interval is split into equal panels no wider than 6 times
// the narrowest scale there (s_(k-1), s_k / |c_k|, 1 and, at a bound, the inverse of the
// density's rate of fall), each panel carrying a Gauss-Legendre rule. The densities are
// held as logs, so log P is accurate far below the smallest double. A step sums a pair
// of panels (source, target) at a time: with z split into the panels' midpoint part and
// the nodes' offsets, the kernel over the pair is a fixed matrix of the offsets scaled
// by exponentials of the midpoint part, so a pair costs one small matrix product and a
// rule's worth of exponentials; each source panel's values are held relative to its
// largest, and a pair whose every term lies e^-40 below a term known to be in the
// target's sum is left out; a step whose panels are wider than 6 kernel scales (held to
// kMarkovMaxPanels) and a target whose scaled sum nears the subnormal range are summed
// term by term in logs, each term's largest found by bisection (the terms are concave
// in the source node, the functions being log-concave). The whole recursion runs with 16- and 20-point panel
// rules: the value is the 20-point one, the error estimate the difference of the two
// plus the cut mass and rounding (1e-15 per variable and per unit of |log P|). Measured
// against a long double recursion on finer panels, the value is within 3e-13 relative
// (one to fifty variables, neighbour correlations -0.95 to 0.99, probabilities down to
// 1e-300).
//
// Gradient: with the backward functions B_(n-1) = 1,
//   B_k(x) = int_(a_(k+1))^(b_(k+1)) phi((y - c_k x) / s_k) / s_k B_(k+1)(y) dy,
// on the same grids (and by the same kernel sums), P = int f_k B_k over any interval k,
// dP/db_k = f_k(b_k) B_k(b_k) (the integral over the face x_k = b_k; minus that at a_k),
// and dP/dc_k = int int f_k(x) dK_k/dc (x, y) B_(k+1)(y) dx dy, the derivative of the
// transition kernel K_k = phi(z) / s_k, z = (y - c_k x) / s_k, being
// K_k (c_k - z (c_k y - x) / s_k) / s_k^2. It costs about 1.6 value calls without the
// error (the 16-point recursion), 2 with it, and matches Richardson differences of the
// value to 1e-8 relative.
//
// The result is deterministic, and continuous in the correlations and bounds up to the
// jumps of the panel counts (far below the error estimate). Limits: |c_k| < 1; at most
// kMarkovMaxPanels panels per variable (reached for neighbour correlations above about
// 0.9999 on an open interval, or above 0.999 at steep bounds; the estimate then grows,
// and may fall short of the error: 3e-3 in log P against an estimate of 1e-3 at
// c = 1 - 1e-5); values within a panel are held relative to its largest, so a function
// that varies by more than e^700 over one panel loses its far part, which only
// rectangles with P far below 1e-300 need; the cost grows as the square of the nodes per
// variable (times the kernel's share of them), largest for correlations near 1 or -1.
#pragma once

#include <cstddef>

#include "status.h"

namespace velmor::engine::mvn {

constexpr int kMarkovMaxPanels = 256;

struct MarkovProbability {
  double value = 0.0;           // P(a < X < b)
  double log_value = 0.0;       // log P (-inf when P = 0)
  double error = 0.0;           // estimated absolute error of value
  double relative_error = 0.0;  // error / value, accurate when value underflows
  int nodes = 0;                // grid nodes of the 20-point recursion, all variables
  Status status;
};

// P(lower < X < upper) for the Markov correlation with neighbour correlations
// neighbour[0..n-2] (none for n = 1). Bounds may be +-inf; lower_i = upper_i gives 0,
// as does a rectangle so far out that no log of it is representable. Faults: kNonFiniteValue for a NaN bound or a neighbour correlation that is not finite;
// kInvalidArgument for n = 0, a null array, lower_i > upper_i, a neighbour correlation
// of modulus >= 1, a log P of -inf for a rectangle of positive probability that lies
// within 1.9e154 (the grids lost it far out); kOutOfMemory. A value that the grids
// carried above 1 (neighbour correlations near 1 on wide intervals) is held to 1, the
// excess added to the error.
MarkovProbability markov_rectangle_probability(const double* lower, const double* upper,
                                               const double* neighbour, std::size_t n);

// Whether a gradient's call also runs the 16-point recursion for the error estimate.
enum class MarkovError { kEstimate, kSkip };

// P(lower < X < upper) as markov_rectangle_probability, with the gradient of log P:
// d_lower[k] = d log P / d lower_k and d_upper[k] = d log P / d upper_k (k = 0..n-1; 0
// at an infinite bound), d_neighbour[k] = d log P / d neighbour_k (k = 0..n-2). With
// MarkovError::kSkip the 16-point recursion is not run and error and relative_error are
// NaN (not estimated). Faults: those of markov_rectangle_probability, and
// kInvalidArgument for a null derivative array and for a rectangle with P = 0 (an empty
// interval, or one beyond the range of a double's log), where log P has no gradient;
// the derivative arrays are then left alone.
MarkovProbability markov_rectangle_gradient(const double* lower, const double* upper,
                                            const double* neighbour, std::size_t n,
                                            MarkovError error, double* d_lower, double* d_upper,
                                            double* d_neighbour);

// Neighbour correlations of AR(1) over strictly increasing positions:
// neighbour[k] = rho^(positions[k+1] - positions[k]), k = 0..n-2. Faults:
// kNonFiniteValue for a position that is not finite; kInvalidArgument for rho not in
// (-1, 1), positions not increasing, a negative rho with a gap that is not whole.
Status ar1_neighbour_correlations(double rho, const double* positions, std::size_t n,
                                  double* neighbour);

// Whether the n x n correlation matrix (row-major, both triangles read) is Markov in the
// given order: |R_ij - R_i,i+1 ... R_j-1,j| <= tolerance for all i < j, with neighbour
// correlations of modulus below 1. When it is, they are written to neighbour[0..n-2] and
// the result is true; otherwise neighbour is left alone. Faults (result false):
// kNonFiniteValue for a non-finite entry; kInvalidArgument for n = 0, null arrays, a
// diagonal entry other than 1, an asymmetry beyond the tolerance, a tolerance that is
// negative or not finite.
bool detect_markov(const double* correlation, std::size_t n, double tolerance,
                   double* neighbour, Status* status);

}  // namespace velmor::engine::mvn
