/* A host of an installed velmor: three probabilities whose exact values are known, each
 * printed with its reference; the exit status is 1 when one misses its tolerance.
 *   P(X1 < 0, X2 < 0, X3 < 0) at common correlation 1/2 is 1/4 (orthant of an
 *   exchangeable vector: 1/(n+1)), by the exchangeable integral and by the general
 *   method with its error bound;
 *   P(X1 < 0, X2 < 0) at correlation r is 1/4 + asin(r)/(2 pi), by the approximation
 *   entry (exact in two dimensions). */
#include <velmor.h>

#include <math.h>
#include <stdio.h>

static int report(const char *what, double value, double reference, double tolerance)
{
    const int ok = fabs(value - reference) <= tolerance;
    printf("%-34s %.10f  reference %.10f  %s\n", what, value, reference, ok ? "ok" : "WRONG");
    return ok;
}

int main(void)
{
    const double pi = 3.14159265358979323846;
    int ok = 1;

    /* Pointer style: 0-based vectors, every argument by address. */
    const int m = 3;
    const double lower[3] = {-10, -10, -10}, upper[3] = {0, 0, 0};
    const double rho = 0.5, eps = 1e-8;
    double p = 0;
    r_exchmvn(&m, lower, upper, &rho, &eps, &p);
    ok &= report("exchangeable orthant, rho = 1/2", p, 0.25, 1e-7);

    /* Correlations below the diagonal row by row; codes 1: (-inf, upper]. */
    const double corr[3] = {0.5, 0.5, 0.5};
    const int codes[3] = {1, 1, 1};
    const double accuracy = 1e-6;
    double bound = 0;
    int fault = -1;
    mvnscher(upper, lower, corr, &accuracy, &m, codes, &p, &bound, &fault);
    ok &= report("general orthant, rho = 1/2", p, 0.25, bound) && fault == 0;

    /* Full m x m matrix; first order, all orders of the variables. */
    const int two = 2, first = 1, all_orders = 0;
    const double r = 0.3, matrix[4] = {1, r, r, 1};
    double err = 0;
    mvnapp(&first, &two, lower, upper, matrix, &all_orders, &accuracy, &p, &err, &fault);
    ok &= report("bivariate orthant, r = 0.3", p, 0.25 + asin(r) / (2 * pi), 1e-6) && fault == 0;

    return ok ? 0 : 1;
}
