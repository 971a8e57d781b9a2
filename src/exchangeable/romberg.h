// Romberg integration of any callable f(t) over [a, b]: trapezoid sums on 1, 2, 4, ...,
// 2048 intervals with Richardson extrapolation, stopped at the first level i >= 2 where
// the diagonal moves by at most eps relative to its new value. At most 12 levels (2049
// evaluations of f); a tolerance not met is not reported, and the last diagonal element
// is returned. The exported romberg and the exchangeable integrals share this one core,
// so a callable and a plain function pointer give the same bits.
#pragma once

#include <cmath>

namespace velmor::exchangeable {

template <class Integrand>
double romberg_integral(const Integrand &f, double a, double b, double eps)
{
    constexpr int max_levels = 12;
    double table[max_levels + 1][max_levels + 1];  // table[i][j], 1 <= j <= i

    double h = b - a;
    const double fa = f(a);
    const double fb = f(b);
    table[1][1] = (fa + fb) * h * 0.5;

    int intervals = 1;
    for (int i = 2; i <= max_levels; i++) {
        h = h / 2;
        intervals *= 2;
        double midpoints = 0;
        for (int k = 1; k < intervals; k += 2)
            midpoints += f(k * h + a);
        table[i][1] = 0.5 * table[i - 1][1] + h * midpoints;

        double power4 = 1;
        for (int j = 2; j <= i; j++) {
            power4 *= 4;
            table[i][j] = table[i][j - 1] + (table[i][j - 1] - table[i - 1][j - 1]) / (power4 - 1);
        }
        if (std::fabs((table[i][i] - table[i - 1][i - 1]) / table[i][i]) <= eps)
            return table[i][i];
    }
    return table[max_levels][max_levels];
}

} // namespace velmor::exchangeable
