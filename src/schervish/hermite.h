// Hermite bound terms |He_k(x)| / s^k, k = 2..6, of the derivatives of a normal density
// with standard deviation s at the standardised point x: the k-th derivative of
// phi(y/s)/s is (-1)^k He_k(y/s) phi(y/s) / s^(k+1). Shared by the exported ff..f6 and
// the error bounds of mulnor, so both give the same bits.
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

} // namespace velmor::schervish

#endif
