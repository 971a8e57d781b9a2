// Module variables of the exchangeable family: an entry writes them before it integrates,
// and its integrand reads them, since romberg's integrand takes only t. One process-wide
// lock serialises the entries that write them.
#include "state.h"

#include <cmath>
#include <cstdlib>

extern "C" {
int mm;
double rs;
double r1;
double r32;
double *xx;
double *ww;
int kk;
int ksign;
}

namespace velmor::exchangeable {

std::mutex family_lock;

bool load_bounds(int m, int base, const double *lower, const double *upper)
{
    xx = ww = nullptr;
    if (m < 0)
        return false;
    const size_t count = static_cast<size_t>(m) + static_cast<size_t>(base);
    xx = static_cast<double *>(std::malloc(count * sizeof(double)));
    ww = static_cast<double *>(std::malloc(count * sizeof(double)));
    if (xx == nullptr || ww == nullptr) {
        release_bounds();
        return false;
    }
    for (int i = base; i < m + base; i++) {
        ww[i] = lower[i];
        xx[i] = upper[i];
    }
    return true;
}

void release_bounds()
{
    std::free(xx);
    std::free(ww);
    xx = ww = nullptr;
}

double integrate_over_factor(double (*f)(double), int m, int base, const double *lower,
                             const double *upper, double eps)
{
    if (!load_bounds(m, base, lower, upper))
        return NAN;
    const double integral = romberg(f, -factor_limit, factor_limit, eps);
    release_bounds();
    return integral;
}

} // namespace velmor::exchangeable
