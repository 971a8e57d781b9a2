// Exact rectangle probability for one common correlation 0 <= rho < 1. With
// X_j = sqrt(rho) T + sqrt(1 - rho) E_j the probability is the integral over the common
// factor t of phi(t) prod_j [Phi(u_j(t)) - Phi(l_j(t))], taken by romberg over [-6, 6]
// (the mass of phi beyond is about 2e-9). The integrands read the module variables, so
// each entry holds the family's lock while it sets them and integrates. The entries
// return the integral clamped to [0, 1], and exactly 0 for an empty rectangle (some
// lower bound above its upper one, whose factor is negative); NaN for a tolerance that
// is not a positive finite number, for m < 0, for NaN arguments it reads, or when the
// storage cannot be had.
#include "rectangle.h"
#include "state.h"

#include <cmath>

namespace {

using namespace velmor::exchangeable;

double factor_product(double t, int base)
{
    double p = 1;
    for (int i = base; i < mm + base; i++)
        p = p * factor(i, t);
    return phi(t) * p;
}

double integral(int m, const double *lower, const double *upper, double rho, double eps,
                int base)
{
    if (!usable_tolerance(eps))
        return NAN;
    std::lock_guard<std::mutex> hold(family_lock);
    mm = m;
    rs = std::sqrt(rho);
    r1 = std::sqrt(1 - rho);
    return integrate_over_factor(base == 1 ? g : r_g, m, base, lower, upper, eps);
}

// The integral as a probability: 0 for an empty rectangle, whatever the signs of its
// negative factors multiply to, else clamped to [0, 1] against rounding and a coarse
// tolerance. NaN stays NaN.
double probability(int m, const double *lower, const double *upper, double rho, double eps,
                   int base)
{
    const double p = integral(m, lower, upper, rho, eps, base);
    if (std::isnan(p))
        return p;
    for (int i = base; i < m + base; i++)
        if (lower[i] > upper[i])
            return 0.0;
    if (p < 0)
        return 0.0;
    if (p > 1)
        return 1.0;
    return p;
}

} // namespace

namespace velmor::exchangeable {

double signed_rectangle_integral(int m, const double *lower, const double *upper, double rho,
                                 double eps)
{
    return integral(m, lower, upper, rho, eps, 1);
}

} // namespace velmor::exchangeable

extern "C" {

double g(double t) { return factor_product(t, 1); }

double r_g(double t) { return factor_product(t, 0); }

double exchmvn(int m, const double *lower, const double *upper, double rho, double eps)
{
    return probability(m, lower, upper, rho, eps, 1);
}

void r_exchmvn(const int *m, const double *lower, const double *upper, const double *rho,
               const double *eps, double *result)
{
    *result = probability(*m, lower, upper, *rho, *eps, 0);
}

} // extern "C"
