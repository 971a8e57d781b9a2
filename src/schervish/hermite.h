// Hermite bound terms |He_k(x)| / s^k, k = 2..6, of the derivatives of a normal density
// with standard deviation s at the standardised point x: the k-th derivative of
// phi(y/s)/s is (-1)^k He_k(y/s) phi(y/s) / s^(k+1). Shared by the exported ff..f6 and
// the error bounds of mulnor, so both give the same bits; also the bounds of the
// absolute Hermite means that scale mulnor's derivative bounds.
#ifndef VELMOR_SCHERVISH_HERMITE_H
#define VELMOR_SCHERVISH_HERMITE_H

#include <cmath>

namespace velmor::schervish {

inline double hermite2(double x, double s) { return std::fabs(x * x - 1) / (s * s); }

inline double hermite3(double x, double s) { return std::fabs((x * x - 3) * x) / (s * s * s); }

inline double hermite4(double x, double s)
{
    const double x2 = x * x;
    return std::fabs(x2 * (x2 - 6) + 3) / std::pow(s, 4);
}

inline double hermite5(double x, double s)
{
    const double x2 = x * x;
    return std::fabs((x2 * (10 - x2) - 15) * x) / std::pow(s, 5);
}

inline double hermite6(double x, double s)
{
    const double x2 = x * x;
    return std::fabs(x2 * (45 - x2 * (15 - x2)) - 15) / std::pow(s, 6);
}

// Upper bounds c_j of E|He_j(Z)|, Z standard normal, j = 0..6: the j-th derivative of a
// normal probability along a direction of squared length Q (in the metric of its
// covariance) is at most c_j Q^(j/2). The means are 1, 0.797885, 0.967883, 1.510013,
// 2.800600, 5.910086 and 13.815597, from E|He_j(Z)| = 2 sum_k |He_(j-1)(z_k)| phi(z_k)
// over the zeros z_k of He_j and, independently, from a 30-digit quadrature between
// the zeros; each constant is at least its mean (the test suite checks this too).
constexpr double hermite_mean_bound[7] = {1, 1, 2, 6.879833, 12, 5.9100859, 76.371214};

} // namespace velmor::schervish

#endif
