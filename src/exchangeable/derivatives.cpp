// Derivatives of the exchangeable rectangle probability, by the same Romberg integral
// over the common factor t on [-6, 6]:
//   d/db_k: integral of phi(t) phi(u_k)/sqrt(1 - rho) prod_{j != k} F_j, and minus the
//           same with l_k for d/da_k;
//   d/drho: integral of phi(t) sum_j dF_j/drho prod_{k != j} F_k, where
//           du_j/drho = (b_j - t/sqrt(rho)) / (2 (1 - rho)^(3/2)).
// At rho = 0 the correlation integrand has 0/0 at t = 0; the entries return there the
// limit from above, sum over pairs j < k of (phi(b_j) - phi(a_j))(phi(b_k) - phi(a_k))
// times prod_{l != j, k} (Phi(b_l) - Phi(a_l)). For rho < 0 the one-factor form does not
// exist and they return NaN. An infinite bound contributes 0 wherever it is
// differentiated (its density term vanishes), as it contributes its limit to the factors.
// NaN for a tolerance that is not a positive finite number, a bound number outside 1..m,
// m < 0, or storage not to be had. Each entry holds the family's lock while it sets the
// module variables and integrates.
#include "state.h"

#include <cmath>
#include <cstdlib>

namespace {

using namespace velmor::exchangeable;

constexpr int scratch_on_stack = 64;  // the correlation integrand's F_i up to this many variables

double bound_integrand(double t, int base)
{
    double p = 1;
    for (int i = base; i < mm + base; i++) {
        if (i == kk) {
            const double c = ksign == -1 ? ww[i] : xx[i];
            p = p * phi(standardised(c, t)) / r1;
        } else {
            p = p * factor(i, t);
        }
    }
    return phi(t) * p;
}

// d/drho of Phi(u(t)) for the bound c, times 2 (1 - rho)^(3/2): phi(u) (c - t/sqrt(rho)).
// An infinite bound has phi(u) = 0 and contributes 0 (not 0 times infinity).
double corner_term(double c, double t)
{
    if (std::isinf(c))
        return 0.0;
    return phi(standardised(c, t)) * (c - t / rs);
}

double correlation_integrand(double t, int base)
{
    double on_stack[scratch_on_stack];
    double *v = on_stack;
    if (mm > scratch_on_stack) {
        v = static_cast<double *>(std::malloc(static_cast<size_t>(mm) * sizeof(double)));
        if (v == nullptr)
            return NAN;
    }
    for (int i = 0; i < mm; i++)
        v[i] = factor(i + base, t);

    double sum = 0;
    for (int j = 0; j < mm; j++) {
        double p = 1;
        for (int k = 0; k < mm; k++) {
            if (k == j) {
                const double b = xx[j + base], a = ww[j + base];
                p = p * (0.5 / r32) * (corner_term(b, t) - corner_term(a, t));
            } else {
                p = p * v[k];
            }
        }
        sum = sum + p;
    }
    const double r = phi(t);
    if (v != on_stack)
        std::free(v);
    return r * sum;
}

// k counts from 1 in both styles; kk holds it in the integrand's base.
double bound_derivative(int m, const double *lower, const double *upper, double rho, int k,
                        int sign, double eps, int base)
{
    if (!usable_tolerance(eps) || k < 1 || k > m)
        return NAN;
    std::lock_guard<std::mutex> hold(family_lock);
    mm = m;
    kk = k - 1 + base;
    rs = std::sqrt(rho);
    r1 = std::sqrt(1 - rho);
    ksign = sign;
    return ksign * integrate_over_factor(base == 1 ? gd : r_gd, m, base, lower, upper, eps);
}

// Limit of dP/drho as rho -> 0+, over elements base..base+m-1 of the bounds.
double correlation_derivative_at_zero(int m, const double *lower, const double *upper, int base)
{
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

double correlation_derivative(int m, const double *lower, const double *upper, double rho,
                              double eps, int base)
{
    if (!usable_tolerance(eps))
        return NAN;
    std::lock_guard<std::mutex> hold(family_lock);
    mm = m;
    rs = std::sqrt(rho);
    r1 = std::sqrt(1 - rho);
    r32 = (1 - rho) * r1;
    if (m < 0)
        return NAN;
    if (rho == 0)
        return correlation_derivative_at_zero(m, lower, upper, base);
    if (!(rho > 0))
        return NAN;
    return integrate_over_factor(base == 1 ? grh : r_grh, m, base, lower, upper, eps);
}

} // namespace

extern "C" {

double gd(double t) { return bound_integrand(t, 1); }

double r_gd(double t) { return bound_integrand(t, 0); }

double grh(double t) { return correlation_integrand(t, 1); }

double r_grh(double t) { return correlation_integrand(t, 0); }

double emvnd(int m, const double *lower, const double *upper, double rho, int k, int ksign,
             double eps)
{
    return bound_derivative(m, lower, upper, rho, k, ksign, eps, 1);
}

void r_emvnd(const int *m, const double *lower, const double *upper, const double *rho,
             const int *k, const int *ksign, const double *eps, double *result)
{
    *result = bound_derivative(*m, lower, upper, *rho, *k, *ksign, *eps, 0);
}

double emvndrh(int m, const double *lower, const double *upper, double rho, double eps)
{
    return correlation_derivative(m, lower, upper, rho, eps, 1);
}

void r_emvndrh(const int *m, const double *lower, const double *upper, const double *rho,
               const double *eps, double *result)
{
    *result = correlation_derivative(*m, lower, upper, *rho, *eps, 0);
}

} // extern "C"
