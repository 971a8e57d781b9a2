// Trivariate normal rectangle probabilities.
//
// P(a_i < X_i < b_i, i = 0, 1, 2) for a standard normal vector with correlation matrix R
// (positive semi-definite, entries in [-1, 1]), bounds +-inf allowed, as a
// one-dimensional integral of bivariate terms: conditioning on the variable k with the
// smallest interval probability, P = int_{a_k}^{b_k} phi(x) B(x) dx with B(x) the
// bivariate rectangle probability of the other two given X_k = x (means r_ik x,
// variances 1 - r_ik^2, the partial correlation). The integrand is log-concave, and is
// integrated in log-scaled form around its peak by adaptive Gauss-Legendre (see
// log_concave.h), with B from bivariate.h. A pair with |r_ij| = 1 is merged into one
// variable (intervals intersected) and the probability is bivariate; a singular matrix
// otherwise gives a partial correlation of +-1, which the bivariate closed form takes.
// Accuracy about 1e-15 absolute; when the result is below kTrivariateTailThreshold it is
// recomputed with the bivariate terms in their relative-accuracy mode (slower), giving
// relative accuracy near 1e-12 and a log value that holds when the probability underflows.
// The error figure adds the integrator's estimate and the largest error of the bivariate
// terms integrated against phi.
//
// Pure: no module state, safe from any thread.
#pragma once

#include "mvn/bivariate.h"
#include "status.h"

namespace velmor::engine::mvn {

constexpr double kTrivariateTailThreshold = 1e-6;
// A determinant of R below -kSemidefiniteTolerance means R is not positive semi-definite.
constexpr double kSemidefiniteTolerance = 1e-12;

// correlations = {R[1][0], R[2][0], R[2][1]} (the lower triangle by rows). Faults:
// kNonFiniteValue for a NaN bound or correlation, kInvalidArgument for lower > upper or a
// correlation outside [-1, 1], an interval wholly beyond 1e6 in a tail (beyond 1.9e154:
// P = 0, log -inf) or a log P below -1e11 (the bivariate terms clamp their conditional
// bounds at 1e6); kNotPositiveSemidefinite for a matrix with a negative eigenvalue (out
// is then zeroed, log_value -inf).
Status trivariate_rectangle(const double lower[3], const double upper[3], const double correlations[3],
                            Probability* out);

}  // namespace velmor::engine::mvn
