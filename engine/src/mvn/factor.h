// One-factor rectangle probabilities: P(a < X < b) for a zero-mean normal vector whose
// correlation is R = D + l l' (R_ij = l_i l_j off the diagonal, |l_i| < 1), the
// exchangeable case being l_i = sqrt(rho) with rho >= 0. Given the common factor T,
// the variables are independent, so
//   P = int phi(t) prod_i [Phi((b_i - l_i t) / s_i) - Phi((a_i - l_i t) / s_i)] dt,
//   s_i = sqrt(1 - l_i^2).
//
// Method: the log of the integrand is concave in t (each factor is a normal density
// convolved with an interval's indicator), so it has one peak; the peak is located by
// regula falsi on the derivative, and the range where the log lies within 40 of the peak
// is found by stepping out and bisection. Beyond that range concavity bounds the
// neglected mass by e^-40 (t_end - t_peak) / 40 times the peak value on each side. The
// range, first cut into four panels on each side of the peak, is integrated by adaptive
// bisection of panels, each panel by 10- and 20-point Gauss-Legendre rules: a panel is
// accepted when the two agree to 1e-13 of the whole integral and it is no wider than 16
// conditional scales s_i / |l_i| of any factor whose edge (t = bound / l_i, where that
// factor turns from 0 to 1) lies within 8 such scales of it, which both rules could miss
// alike (or after 30 halvings, or at 512 panels); the value is the 20-point sum, the
// error estimate the sum of the panels' differences plus the truncation bound and
// rounding: 4.4e-16 per factor and per unit of |log P|, which exp carries into the value,
// and the rounding of the factors' bounds (a - l t) / s (with loadings a few units off)
// times the rate at which each factor's log moves with its bound, taken at the peak and
// a third of the way to each end. Factors are multiplied with their
// product folded into a sum of logs before it can underflow (a factor beyond about 37
// standard deviations enters as its own log), and the integrand is scaled by its peak,
// so the log probability stays accurate far below the smallest double (the value then
// underflows to 0).
//
// Limits: a negative exchangeable correlation has no real loadings (the general method
// takes it); loadings of modulus 1 are refused. The peak is sought out to twice the
// farthest factor edge |bound / l_i| (at least 1e3); a rectangle whose log P lies below
// -2e13 (rounding of the log integrand would exceed 1e-2) is refused with
// kInvalidArgument, one whose log is not representable at all gets P = 0, log P = -inf. Measured against a long Simpson rule:
// relative error below 1e-14 for probabilities of ordinary size, 3e-14 at 1e-94 (the
// exp of a log near -216); fewer digits for intervals much narrower than their
// conditional scale. About 260 evaluations of the integrand (n normal probabilities
// each) per call.
#pragma once

#include <cstddef>

#include "status.h"

namespace velmor::engine::mvn {

struct FactorProbability {
  double value = 0.0;       // P(a < X < b)
  double log_value = 0.0;   // log P, accurate when value underflows (-inf when P = 0)
  double error = 0.0;       // estimated absolute error of value
  double relative_error = 0.0;  // error / value, accurate when value underflows
  int panels = 0;           // Gauss-Legendre panels used
  Status status;
};

// P(lower < X < upper) for the one-factor correlation with the given loadings (n of
// each). Bounds may be +-inf; lower_i = upper_i gives P = 0, as does a rectangle so far
// out (beyond about 1e154) that no log of it is representable. Faults: kNonFiniteValue for
// a NaN bound or a loading that is not finite; kInvalidArgument for n = 0, a null array,
// lower_i > upper_i, a loading of modulus >= 1, a rectangle so far out that log P < -2e13;
// kOutOfMemory.
FactorProbability factor_rectangle_probability(const double* lower, const double* upper,
                                               const double* loadings, std::size_t n);

// The exchangeable case, correlation rho between every pair. Refused: rho < 0
// (kInvalidArgument, no real loadings, the general method takes it; below -1 / (n - 1)
// kNotPositiveSemidefinite), rho >= 1 (kInvalidArgument), NaN (kNonFiniteValue).
FactorProbability exchangeable_rectangle_probability(const double* lower,
                                                     const double* upper, double rho,
                                                     std::size_t n);

enum class FactorStructure {
  kOneFactor,             // R_ij = l_i l_j within the tolerance, |l_i| < 1
  kNegativeExchangeable,  // all correlations equal to one rho < 0: no real loadings
  kNone,                  // neither
};

struct FactorDetection {
  FactorStructure structure = FactorStructure::kNone;
  bool exchangeable = false;  // every off-diagonal entry within the tolerance of rho
  double rho = 0.0;           // the mean off-diagonal entry when exchangeable
  Status status;              // a fault for a bad matrix (then kNone)
};

// Whether the n x n correlation matrix (row-major, both triangles read) is one-factor:
// when it is, the loadings are written to loadings[0..n) (non-negative for the first
// variable of the largest correlation; an exchangeable matrix with mean correlation
// rho >= 0 gives sqrt(rho) for all, rho being the first entry plus the mean deviation
// from it, so exactly the entry when all are equal), otherwise loadings is left alone. Faults (then kNone): kNonFiniteValue for a non-finite entry;
// kInvalidArgument for n = 0, null arrays, a diagonal entry other than 1, an asymmetry
// or off-diagonal modulus beyond 1 + tolerance, a tolerance that is negative or not
// finite.
FactorDetection detect_one_factor(const double* correlation, std::size_t n,
                                  double tolerance, double* loadings);

}  // namespace velmor::engine::mvn
