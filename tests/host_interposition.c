/* A host that defines its own functions under common names the library also exports
 * (phi, pnorms, alnorm, phistar, gauinv, phi2, bivnor, romberg, g, min, max), each
 * returning a deliberately wrong value. The library's results must not change: its own
 * calls reach its own definitions, while the host's calls reach the host's. Module
 * variables stay shared: the library's integrand reads what the host set. Known values:
 *   orthant P(X_j < 0, j = 1..m) at common correlation 1/2 is 1/(m + 1), less the mass of
 *   the common factor beyond 6 for the exchangeable integral (20-digit quadrature);
 *   d/drho P(X1 < 0.3, X2 < -0.4) is the density at the corner (20-digit quadrature on
 *   [-6, 6]); the general method and the first-order approximation (exact for two
 *   variables) reach the same orthants.
 * Exit status 1 when a row misses its tolerance. */
#include "velmor.h"

#include <math.h>
#include <stdio.h>

double phi(double x) { (void)x; return 0; }
double pnorms(double x) { (void)x; return 0; }
double alnorm(double x, int upper) { (void)x; (void)upper; return 0.5; }
double phistar(double x, double c) { (void)x; (void)c; return 0; }
double gauinv(double p, int *ifault) { (void)p; *ifault = 0; return 0; }
double phi2(double x, double y, double r) { (void)x; (void)y; (void)r; return 0; }
double bivnor(double a, double b, double r) { (void)a; (void)b; (void)r; return 0; }
double romberg(double (*f)(double), double a, double b, double eps)
{
    (void)f; (void)a; (void)b; (void)eps;
    return -1;
}
double g(double t) { (void)t; return 0; }
double min(double a, double b) { (void)a; return b; }
double max(double a, double b) { (void)b; return a; }

struct row {
    const char *what;
    double value, reference, tolerance;
};

int main(void)
{
    const double inf = INFINITY;

    const double lower2[3] = {0, -inf, -inf}, upper2[3] = {0, 0, 0};
    const double exchangeable2 = exchmvn(2, lower2, upper2, 0.5, 1e-10);

    /* The library's integrand reads the module variables the host set: phi(0) Phi(0)^2. */
    double factor_upper[2] = {0, 0}, factor_lower[2] = {-INFINITY, -INFINITY};
    mm = 2;
    rs = sqrt(0.5);
    r1 = sqrt(0.5);
    xx = factor_upper;
    ww = factor_lower;
    const double shared_integrand = r_g(0);
    xx = ww = NULL;

    const int m3 = 3;
    const double lower3[3] = {-inf, -inf, -inf}, upper3[3] = {0, 0, 0};
    const double rho = 0.5, eps = 1e-10;
    double exchangeable3 = 0;
    r_exchmvn(&m3, lower3, upper3, &rho, &eps, &exchangeable3);

    const double corner_lower[3] = {0, -inf, -inf}, corner_upper[3] = {0, 0.3, -0.4};
    const double rho_derivative = emvndrh(2, corner_lower, corner_upper, 0.35, 1e-10);

    const double corr[3] = {0.5, 0.5, 0.5};
    const int codes[3] = {1, 1, 1};
    double general = 0, bound = 0;
    int fault = -1;
    mulnor(upper3, lower3, corr, 1e-6, 3, codes, &general, &bound, &fault);

    double a[3] = {0, -inf, -inf}, b[3] = {0, 0, 0}, r[3 * 20] = {0};
    r[20 * 1 + 1] = r[20 * 2 + 2] = 1;
    r[20 * 1 + 2] = r[20 * 2 + 1] = 0.5;
    double approximation = 0, spread = 0;
    int ifail = -1;
    mvn1(2, a, b, r, 0, 1e-6, &approximation, &spread, &ifail);

    const struct row table[] = {
        {"exchmvn orthant of 2", exchangeable2, 0.33333333234674568927, 1e-12},
        {"library r_g over the host's module variables", shared_integrand, 0.099735570100358172, 1e-16},
        {"r_exchmvn orthant of 3", exchangeable3, 0.24999999901341235642, 1e-12},
        {"emvndrh at the corner (0.3, -0.4)", rho_derivative, 0.1404573640597553691, 1e-11},
        {"mulnor orthant of 3", general, 0.25, bound > 0 ? bound : 1e-6},
        {"mulnor fault", fault, 0, 0},
        {"mvn1 orthant of 2", approximation, 1.0 / 3.0, 1e-6},
        {"mvn1 ifail", ifail, 0, 0},
        /* The host's own calls reach the host's definitions. */
        {"host phi(0)", phi(0), 0, 0},
        {"host pnorms(1)", pnorms(1), 0, 0},
        {"host romberg", romberg(g, 0, 1, 1e-6), -1, 0},
    };
    int ok = 1;
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++) {
        const struct row *t = &table[i];
        const int good = fabs(t->value - t->reference) <= t->tolerance;
        printf("%-36s %.17g  reference %.17g  %s\n", t->what, t->value, t->reference, good ? "ok" : "WRONG");
        ok &= good;
    }
    return ok ? 0 : 1;
}
