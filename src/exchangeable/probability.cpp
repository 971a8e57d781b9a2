// Exact rectangle probability for one common correlation 0 <= rho < 1. With
// X_j = sqrt(rho) T + sqrt(1 - rho) E_j the probability is the integral over the common
// factor t of phi(t) prod_j [Phi(u_j(t)) - Phi(l_j(t))], taken by romberg over [-6, 6]
// (the mass of phi beyond is about 2e-9). The integrands read the module variables.
// An entry that cannot get its storage (or is given m < 0) returns NaN.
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

double probability(int m, const double *lower, const double *upper, double rho, double eps,
                   int base)
{
    mm = m;
    rs = std::sqrt(rho);
    r1 = std::sqrt(1 - rho);
    return integrate_over_factor(base == 1 ? g : r_g, m, base, lower, upper, eps);
}

} // namespace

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
