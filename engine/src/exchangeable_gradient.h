// Derivatives of an exchangeable rectangle probability by all its bounds and by its
// correlation at once, for the gradient of the exchangeable likelihood.
//
// With X_j = sqrt(rho) T + sqrt(1 - rho) E_j the probability is the integral over the
// common factor t in [-6, 6] of phi(t) prod_j F_j(t), F_j = Phi(s(u_j)) - Phi(s(l_j)),
// s(c) = (c - sqrt(rho) t) / sqrt(1 - rho). Differentiating under the integral:
//   d / d u_k = int phi(t) phi(s(u_k)) / sqrt(1 - rho) prod_(j != k) F_j,
//   d / d l_k = -int phi(t) phi(s(l_k)) / sqrt(1 - rho) prod_(j != k) F_j,
//   d / d rho = int phi(t) sum_j dF_j/drho prod_(i != j) F_i, with
//     ds(c)/drho = (sqrt(rho) c - t) / (2 sqrt(rho) (1 - rho)^(3/2)).
// All of them are integrated together over the same trapezoid levels (1, 2, 4, ...,
// 2048 intervals), the products over j != k from prefix and suffix products, so a point
// costs O(m) instead of O(m^2) and the integrand's normal functions are evaluated once
// for all the derivatives. The probability is extrapolated by Romberg's scheme with
// exactly the operations of the library's exchangeable integral (the same integrand bits,
// sums and extrapolation) and taken at the first level where it meets its own tolerance,
// so that it equals that integral bit for bit. The derivatives are the trapezoid sums
// themselves, which for this smooth integrand, decaying like phi(t), converge faster than
// the extrapolated diagonal; they stop at the first level i >= 2 (and not before the
// probability's) where every one moves by at most eps times (its size + the
// probability's trapezoid sum), so each derivative of log p is accurate to about
// eps (1 + its size). They divide by the probability's trapezoid sum at that level
// (fine_probability), so that they do not inherit the jumps of the probability's
// coarser stopping level. At rho = 0 the correlation derivative is the closed form of
// the library's routine (the integrand's 1 / sqrt(rho) cannot be evaluated there).
// Limits: rho in [0, 1), finite bounds; the ends that a caller marks fixed get no
// derivative (0).
#pragma once

#include <vector>

namespace velmor::engine {

struct RectangleDerivatives {
  double probability = 0.0;      // the signed exchangeable integral at probability_eps
  double fine_probability = 0.0; // its trapezoid sum at the level the derivatives stopped at
  std::vector<double> by_lower;  // d p / d lower_k, k = 0..m-1
  std::vector<double> by_upper;  // d p / d upper_k
  double by_rho = 0.0;           // d p / d rho
};

// lower, upper: m bounds each (0-based); moves_lower, moves_upper: m flags, non-zero for
// the ends whose derivative is wanted; probability_eps: the tolerance of the probability,
// eps: that of the derivatives. False for rho outside [0, 1), m < 1 or a tolerance that is
// not positive.
bool exchangeable_derivatives(int m, const double* lower, const double* upper, const char* moves_lower,
                              const char* moves_upper, double rho, double probability_eps, double eps,
                              RectangleDerivatives* out);

}  // namespace velmor::engine
