/* Exact rectangle probabilities of an exchangeable normal vector and their derivatives. */
#include "velmor.h"

#include <stdio.h>

/* Tabulates one rectangle's probability and three derivatives over four correlations, then prints
   orthant probabilities beside their closed form. */
int main(void)
{
    /* An enum constant, unlike a const int, lets C size these arrays and still initialise them. */
    enum { m = 4 };
    /* value-style vectors: element 0 unused */
    const double lower[m + 1] = {0, -6, -1, -0.5, 0};
    const double upper[m + 1] = {0, 0, 1, 2, 6};
    const double rhos[] = {0, 0.25, 0.5, 0.9};
    const double eps = 1e-8;

    printf("rectangle: (-6,0) x (-1,1) x (-0.5,2) x (0,6)\n");
    printf("%6s %14s %14s %14s %14s\n", "rho", "P", "dP/db1", "dP/da2", "dP/drho");
    for (size_t i = 0; i < sizeof rhos / sizeof rhos[0]; i++) {
        const double rho = rhos[i];
        /* The index and sign pick the bound: 1, +1 is the upper bound b1; 2, -1 the lower bound
           a2. */
        printf("%6.2f %14.10f %14.10f %14.10f %14.10f\n", rho, exchmvn(m, lower, upper, rho, eps),
               emvnd(m, lower, upper, rho, 1, +1, eps), emvnd(m, lower, upper, rho, 2, -1, eps),
               emvndrh(m, lower, upper, rho, eps));
    }

    /* Orthants P(X_1 < 0, ..., X_n < 0) at rho = 1/2 are 1/(n + 1). */
    printf("\northant probabilities at rho = 0.5 (exact value 1/(n+1))\n");
    for (int n = 1; n <= 6; n++) {
        double lo[7], hi[7];
        for (int j = 1; j <= n; j++) {
            /* Stands in for minus infinity: a normal variable falls below -6 with probability
               about 1e-9, under eps. */
            lo[j] = -6;
            hi[j] = 0;
        }
        printf("n = %d  P = %.10f  1/(n+1) = %.10f\n", n, exchmvn(n, lo, hi, 0.5, eps), 1.0 / (n + 1));
    }
    return 0;
}
