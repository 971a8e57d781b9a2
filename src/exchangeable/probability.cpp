// Exact rectangle probability for one common correlation 0 <= rho < 1: the Romberg
// integral over the common factor of phi(t) prod_j F_j(t) on [-6, 6]. The probability is
// the integral clamped to [0, 1], and exactly 0 for an empty rectangle (some lower bound
// above its upper one, whose factor is negative); NaN for a tolerance that is not a
// positive finite number, for m < 0, or for NaN arguments it reads. The exported
// integrands g and r_g read the module variables; the entries do not.
#include "integral.h"
#include "integrand.h"
#include "romberg.h"
#include "../foundations/unit_interval.h"

#include <cmath>

namespace velmor::exchangeable {

double factor_product(const Factors &f, double t)
{
    double p = 1;
    for (int i = f.base; i < f.m + f.base; i++)
        p = p * f.factor(i, t);
    return phi(t) * p;
}

double signed_integral(const Problem &problem, double eps)
{
    if (!usable_tolerance(eps) || problem.m < 0)
        return NAN;
    Factors f{problem.m, problem.base, problem.lower, problem.upper,
              std::sqrt(problem.rho), std::sqrt(1 - problem.rho), 0};
    return romberg_integral([&f](double t) { return factor_product(f, t); }, -factor_limit,
                            factor_limit, eps);
}

// 0 for an empty rectangle, whatever the signs of its negative factors multiply to, else
// clamped to [0, 1] against rounding and a coarse tolerance. NaN stays NaN.
double probability(const Problem &problem, double eps)
{
    const double p = signed_integral(problem, eps);
    if (std::isnan(p))
        return p;
    for (int i = problem.base; i < problem.m + problem.base; i++)
        if (problem.lower[i] > problem.upper[i])
            return 0.0;
    return velmor::unit_interval(p);
}

} // namespace velmor::exchangeable

namespace {

using velmor::exchangeable::Factors;
using velmor::exchangeable::Problem;
using velmor::exchangeable::module_factors;

} // namespace

extern "C" {

double g(double t) { return velmor::exchangeable::factor_product(module_factors(1), t); }

double r_g(double t) { return velmor::exchangeable::factor_product(module_factors(0), t); }

double exchmvn(int m, const double *lower, const double *upper, double rho, double eps)
{
    return velmor::exchangeable::probability(Problem{m, 1, lower, upper, rho}, eps);
}

void r_exchmvn(const int *m, const double *lower, const double *upper, const double *rho,
               const double *eps, double *result)
{
    *result = velmor::exchangeable::probability(Problem{*m, 0, lower, upper, *rho}, *eps);
}

} // extern "C"
