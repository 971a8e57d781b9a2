// What the exchangeable integrands read, and the integrands themselves: the bounds and the
// constants of rho for one rectangle, the factor F_i(t) = Phi(u_i(t)) - Phi(l_i(t)) and the
// three integrands over t. The context-taking integrals fill a Factors from their Problem;
// the exported integrands g, gd, grh, ... fill one from the module variables at each call.
// Both run the same operations in the same order.
#pragma once

#include "velmor.h"

#include <cmath>

namespace velmor::exchangeable {

// The common factor is integrated over [-factor_limit, factor_limit].
constexpr double factor_limit = 6;

// The correlation integrand keeps its F_i on the stack up to this many variables.
constexpr int scratch_on_stack = 64;

// romberg's tolerance must be a positive finite number: 0 or a negative one is never met,
// and an infinite one stops at the second, coarse level.
inline bool usable_tolerance(double eps) { return std::isfinite(eps) && eps > 0; }

struct Factors {
    int m;
    int base;             // bounds at elements base..base+m-1
    const double *lower;
    const double *upper;
    double rs;            // sqrt(rho)
    double r1;            // sqrt(1 - rho)
    double r32;           // (1 - rho)^(3/2), read by the correlation integrand only

    // Standardised bound (c - sqrt(rho) t)/sqrt(1 - rho).
    double standardised(double c, double t) const { return (c - rs * t) / r1; }

    // F_i(t), the upper term evaluated first.
    double factor(int i, double t) const
    {
        const double upper_term = pnorms(standardised(upper[i], t));
        return upper_term - pnorms(standardised(lower[i], t));
    }
};

// The Factors the exported integrands read: the module variables, upper bounds in xx and
// lower ones in ww.
inline Factors module_factors(int base) { return Factors{mm, base, ww, xx, rs, r1, r32}; }

// phi(t) prod_i F_i(t).
double factor_product(const Factors &f, double t);

// phi(t) phi(u_k)/sqrt(1 - rho) prod_{i != k} F_i(t), with u_k taken from lower[k] when
// sign is -1 and from upper[k] otherwise; k in the Factors' base.
double bound_integrand(const Factors &f, int k, int sign, double t);

// phi(t) sum_j dF_j/drho prod_{i != j} F_i(t); scratch holds m doubles.
double correlation_integrand(const Factors &f, double t, double *scratch);

} // namespace velmor::exchangeable
