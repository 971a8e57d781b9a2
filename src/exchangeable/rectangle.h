// The exchangeable rectangle integral for the library's own callers: exchmvn's value
// before it is clamped to [0, 1]. A likelihood that tells cut-points out of order by a
// negative value (a rectangle whose lower bound lies above its upper one) reads it here.
#pragma once

namespace velmor::exchangeable {

// The integral of exchmvn over value-style (1-based) bounds, unclamped; NaN for a
// tolerance that is not a positive finite number, m < 0 or storage not to be had.
// Takes the family's lock itself.
double signed_rectangle_integral(int m, const double *lower, const double *upper, double rho,
                                 double eps);

} // namespace velmor::exchangeable
