// Shared by the exchangeable entries: the lock that serialises them, the argument checks
// they share, the working copies of the bounds behind the module variables xx and ww, and
// the factor F_i(t) = Phi(u_i(t)) - Phi(l_i(t)) of the integrands.
#pragma once

#include "velmor.h"

#include <cmath>
#include <mutex>

namespace velmor::exchangeable {

// The common factor is integrated over [-factor_limit, factor_limit].
constexpr double factor_limit = 6;

// Held by every entry of the family from its first write of a module variable until its
// integral is done, so concurrent calls run one after another. Nothing inside the family
// takes another lock while holding it.
extern std::mutex family_lock;

// romberg's tolerance must be a positive finite number: 0 or a negative one is never met,
// and an infinite one stops at the second, coarse level.
inline bool usable_tolerance(double eps) { return std::isfinite(eps) && eps > 0; }

// Allocates xx and ww with m + base elements each and copies elements base..base+m-1 of
// upper and lower into them (base 1 for value-style entries, 0 for pointer-style ones).
// Returns false, with both released, when m < 0 or the heap has no room.
bool load_bounds(int m, int base, const double *lower, const double *upper);

// Releases xx, then ww, and clears both.
void release_bounds();

// Loads the bounds, integrates the integrand f over [-factor_limit, factor_limit] with
// romberg and releases the bounds; NaN when the storage cannot be had. The caller holds
// family_lock.
double integrate_over_factor(double (*f)(double), int m, int base, const double *lower,
                             const double *upper, double eps);

// Standardised bound (c - sqrt(rho) t)/sqrt(1 - rho).
inline double standardised(double c, double t) { return (c - rs * t) / r1; }

// F_i(t), the upper term evaluated first.
inline double factor(int i, double t)
{
    const double upper_term = pnorms(standardised(xx[i], t));
    return upper_term - pnorms(standardised(ww[i], t));
}

} // namespace velmor::exchangeable
