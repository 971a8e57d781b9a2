// Derivatives of the exchangeable rectangle probability, by the same Romberg integral
// over the common factor t on [-6, 6]:
//   d/db_k: integral of phi(t) phi(u_k)/sqrt(1 - rho) prod_{j != k} F_j, and minus the
//           same with l_k for d/da_k;
//   d/drho: integral of phi(t) sum_j dF_j/drho prod_{k != j} F_k, where
//           du_j/drho = (b_j - t/sqrt(rho)) / (2 (1 - rho)^(3/2)).
// At rho = 0 the correlation integrand has 0/0 at t = 0; there the result is the limit
// from above, sum over pairs j < k of (phi(b_j) - phi(a_j))(phi(b_k) - phi(a_k)) times
// prod_{l != j, k} (Phi(b_l) - Phi(a_l)). For rho < 0 the one-factor form does not exist
// and the result is NaN. An infinite bound contributes 0 wherever it is differentiated
// (its density term vanishes), as it contributes its limit to the factors. NaN for a
// tolerance that is not a positive finite number, a bound number outside 1..m, m < 0, or
// storage not to be had. The exported integrands gd, r_gd, grh, r_grh read the module
// variables; the entries do not.
#include "integral.h"
#include "integrand.h"
#include "romberg.h"

#include <cmath>
#include <cstdlib>

namespace velmor::exchangeable {

namespace {

// d/drho of Phi(u(t)) for the bound c, times 2 (1 - rho)^(3/2): phi(u) (c - t/sqrt(rho)).
// An infinite bound has phi(u) = 0 and contributes 0 (not 0 times infinity).
double corner_term(const Factors &f, double c, double t)
{
    if (std::isinf(c))
        return 0.0;
    return phi(f.standardised(c, t)) * (c - t / f.rs);
}

// Limit of dP/drho as rho -> 0+, over elements base..base+m-1 of the bounds.
double correlation_derivative_at_zero(const Problem &problem)
{
    const int m = problem.m, base = problem.base;
    const double *lower = problem.lower, *upper = problem.upper;
    double *mass = static_cast<double *>(std::malloc(static_cast<size_t>(m) * sizeof(double)));
    double *edge = static_cast<double *>(std::malloc(static_cast<size_t>(m) * sizeof(double)));
    double sum = NAN;
    if (mass != nullptr && edge != nullptr) {
        for (int i = 0; i < m; i++) {
            mass[i] = pnorms(upper[i + base]) - pnorms(lower[i + base]);
            edge[i] = phi(upper[i + base]) - phi(lower[i + base]);
        }
        sum = 0;
        for (int j = 0; j < m; j++)
            for (int k = j + 1; k < m; k++) {
                double p = edge[j] * edge[k];
                for (int l = 0; l < m; l++)
                    if (l != j && l != k)
                        p = p * mass[l];
                sum = sum + p;
            }
    }
    std::free(mass);
    std::free(edge);
    return sum;
}

} // namespace

double bound_integrand(const Factors &f, int k, int sign, double t)
{
    double p = 1;
    for (int i = f.base; i < f.m + f.base; i++) {
        if (i == k) {
            const double c = sign == -1 ? f.lower[i] : f.upper[i];
            p = p * phi(f.standardised(c, t)) / f.r1;
        } else {
            p = p * f.factor(i, t);
        }
    }
    return phi(t) * p;
}

double correlation_integrand(const Factors &f, double t, double *scratch)
{
    for (int i = 0; i < f.m; i++)
        scratch[i] = f.factor(i + f.base, t);

    double sum = 0;
    for (int j = 0; j < f.m; j++) {
        double p = 1;
        for (int k = 0; k < f.m; k++) {
            if (k == j) {
                const double b = f.upper[j + f.base], a = f.lower[j + f.base];
                p = p * (0.5 / f.r32) * (corner_term(f, b, t) - corner_term(f, a, t));
            } else {
                p = p * scratch[k];
            }
        }
        sum = sum + p;
    }
    const double r = phi(t);
    return r * sum;
}

double bound_derivative(const Problem &problem, int k, int sign, double eps)
{
    if (!usable_tolerance(eps) || k < 1 || k > problem.m)
        return NAN;
    const Factors f{problem.m, problem.base, problem.lower, problem.upper,
                    std::sqrt(problem.rho), std::sqrt(1 - problem.rho), 0};
    const int bound = k - 1 + problem.base;
    return sign * romberg_integral(
                      [&f, bound, sign](double t) { return bound_integrand(f, bound, sign, t); },
                      -factor_limit, factor_limit, eps);
}

double rho_derivative(const Problem &problem, double eps)
{
    if (!usable_tolerance(eps) || problem.m < 0)
        return NAN;
    if (problem.rho == 0)
        return correlation_derivative_at_zero(problem);
    if (!(problem.rho > 0))
        return NAN;
    const double r1 = std::sqrt(1 - problem.rho);
    const Factors f{problem.m, problem.base, problem.lower, problem.upper,
                    std::sqrt(problem.rho), r1, (1 - problem.rho) * r1};
    double on_stack[scratch_on_stack];
    double *scratch = on_stack;
    if (f.m > scratch_on_stack) {
        scratch = static_cast<double *>(std::malloc(static_cast<size_t>(f.m) * sizeof(double)));
        if (scratch == nullptr)
            return NAN;
    }
    const double integral = romberg_integral(
        [&f, scratch](double t) { return correlation_integrand(f, t, scratch); },
        -factor_limit, factor_limit, eps);
    if (scratch != on_stack)
        std::free(scratch);
    return integral;
}

} // namespace velmor::exchangeable

namespace {

using velmor::exchangeable::Factors;
using velmor::exchangeable::Problem;
using velmor::exchangeable::module_factors;

// The module variables' correlation integrand, its F_i on the stack up to 64 variables.
double module_correlation_integrand(double t, int base)
{
    double on_stack[velmor::exchangeable::scratch_on_stack];
    double *scratch = on_stack;
    if (mm > velmor::exchangeable::scratch_on_stack) {
        scratch = static_cast<double *>(std::malloc(static_cast<size_t>(mm) * sizeof(double)));
        if (scratch == nullptr)
            return NAN;
    }
    const double value = velmor::exchangeable::correlation_integrand(module_factors(base), t, scratch);
    if (scratch != on_stack)
        std::free(scratch);
    return value;
}

} // namespace

extern "C" {

double gd(double t) { return velmor::exchangeable::bound_integrand(module_factors(1), kk, ksign, t); }

double r_gd(double t) { return velmor::exchangeable::bound_integrand(module_factors(0), kk, ksign, t); }

double grh(double t) { return module_correlation_integrand(t, 1); }

double r_grh(double t) { return module_correlation_integrand(t, 0); }

double emvnd(int m, const double *lower, const double *upper, double rho, int k, int ksign,
             double eps)
{
    return velmor::exchangeable::bound_derivative(Problem{m, 1, lower, upper, rho}, k, ksign, eps);
}

void r_emvnd(const int *m, const double *lower, const double *upper, const double *rho,
             const int *k, const int *ksign, const double *eps, double *result)
{
    *result = velmor::exchangeable::bound_derivative(Problem{*m, 0, lower, upper, *rho}, *k,
                                                      *ksign, *eps);
}

double emvndrh(int m, const double *lower, const double *upper, double rho, double eps)
{
    return velmor::exchangeable::rho_derivative(Problem{m, 1, lower, upper, rho}, eps);
}

void r_emvndrh(const int *m, const double *lower, const double *upper, const double *rho,
               const double *eps, double *result)
{
    *result = velmor::exchangeable::rho_derivative(Problem{*m, 0, lower, upper, *rho}, *eps);
}

} // extern "C"
