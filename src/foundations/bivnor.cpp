// Upper-orthant probability P(X > a, Y > b) of a standard bivariate normal pair with
// correlation r, by Owen's reduction to his T function, T evaluated by Owen's power
// series to nine significant digits (|w| > 1 reflected to 1/w first). The cases r = 0,
// r = +-1 and a = b = 0 are closed forms; T(h, w) is taken as 0 where it is below 1e-17
// (|h| above about 8.7) and its series would run long (w^2 above 0.99). Results are
// clamped to [0, 1]; |r| > 1 gives exactly -1. An infinite limit gives the other margin
// (-inf) or 0 (+inf), and a huge finite one the same limit; a NaN argument gives NaN.
// Accuracy is that of the tail areas of alnorm, about 1e-9 absolute (alnorm takes the
// lower tail beyond 5 as 0, which costs up to 3e-7 near a limit of 5). Pure: no state, no allocation.
#include "velmor.h"

#include <cmath>
#include <limits>

namespace {

constexpr double two_pi = 6.283185307179587;
constexpr double pi_for_tolerance = 3.1415926535897936;
constexpr int significant_digits = 9;
constexpr double exp_cutoff = 87.0;   // exp(-hs) is taken as 0 from here on
constexpr double negligible = 1e-15;  // series factors below this are dropped
constexpr double long_series_slope = 0.99;  // w^2 beyond which the series runs long
constexpr double inf = std::numeric_limits<double>::infinity();

// Owen's T(h, w) for |w| < 1 by the series
//   T = (atan w - w * sum_k (-w^2)^k (1 - e^{-hs} sum_{j<=k} hs^j/j!) / (2k+1)) / (2 pi),
// hs = h^2/2, summed until a term falls to the tolerance con/|w|. Once the first Poisson
// factor e^{-hs} hs is negligible (hs above about 38; e^{-hs} is taken as 0 from hs = 87
// on), 0 <= T < e^{-hs} atan|w| / (2 pi) < 1e-17, but the series then only sums atan(w)/w
// term by term, and for |w| near 1 needs about 35 / (1 - w^2) terms, without limit as
// |w| approaches 1. There, with w^2 above 0.99 (more than some 2000 terms), T is 0;
// everywhere else the series is short and summed as it stands.
double owen_t_series(double h, double w, double con)
{
    const double hs = h * h / 2;
    const double ws = w * w;
    double ex, ab, sn;
    if (hs < exp_cutoff) {
        ex = std::exp(-hs);
        ab = 1 - ex;
        sn = ab;
    } else {
        ex = 0;
        ab = 1;
        sn = 1;
    }
    if (hs > 1 && ex * hs <= negligible && ws > long_series_slope)
        return 0.0;
    const double tol = std::fabs(con / w);
    if (std::fabs(ab) - tol > 0) {
        // An infinite h has ex = 0: its first factor is 0, not 0 * inf.
        double ap = ex > 0 ? ex * hs : 0.0;
        double cn = 1;
        for (int k = 1;; k++) {
            const int k1 = k + 1;
            ab = ab - ap;
            ap = (std::fabs(ap) > negligible && std::fabs(hs) > negligible) ? ap * (hs / k1) : 0.0;
            cn = (std::fabs(cn) > negligible && std::fabs(ws) > negligible) ? -cn * ws : 0.0;
            const double term = cn * ab / (k + k1);
            sn = sn + term;
            if (std::fabs(term) - tol <= 0)
                break;
        }
    }
    return (std::atan(w) - w * sn) / two_pi;
}

// Subtracts T(h, w) from the running value b; g = Phi(h).
double subtract_owen_t(double b, double h, double w, double g, double con)
{
    if (w == 0)
        return b;
    if (std::fabs(w) == 1)
        return b - w * g * (1 - g) / 2;
    if (std::fabs(w) > 1) {
        // T(h, w) = (g + p)/2 - g p - T(h w, 1/w) - [w < 0]/2 with p = Phi(h w).
        const double h2 = h * w;
        const double p = alnorm(h2, 0);
        const double w2 = 1 / w;
        // The sign of w, not of w2: w = -inf (a huge limit over a small one) has w2 = -0.
        if (w < 0)
            b = b + 0.5;
        b = g * p + (b - (g + p) / 2);
        return b + owen_t_series(h2, w2, con);
    }
    return b - owen_t_series(h, w, con);
}

} // namespace

extern "C" double bivnor(double a, double b, double r)
{
    if (std::isnan(a) || std::isnan(b) || std::isnan(r))
        return NAN;
    const double gh = alnorm(a, 1) / 2;
    const double gk = alnorm(b, 1) / 2;

    double value;
    if (r == 0) {
        value = 4 * gh * gk;
    } else {
        const double rr = 1 - r * r;
        if (rr < 0)
            return -1.0;
        if (rr == 0) {
            if (r < 0)
                value = a + b < 0 ? 2 * (gh + gk) - 1 : 0.0;
            else
                value = a < b ? 2 * gk : 2 * gh;
        } else {
            const double sqr = std::sqrt(rr);
            double con = pi_for_tolerance;
            for (int digit = 0; digit < significant_digits; digit++)
                con = con / 10.0;
            if (std::isinf(a) || std::isinf(b)) {
                // The reduction needs finite limits; an infinite one leaves a margin or nothing.
                if (a == inf || b == inf)
                    value = 0;
                else if (a == -inf)
                    value = b == -inf ? 1.0 : 2 * gk;
                else
                    value = 2 * gh;
            } else if (a == 0 && b == 0) {
                value = 0.25 + std::atan(r / sqr) / two_pi;
            } else {
                // P = (Q(a) + Q(b))/2 - [a b < 0]/2 - T(a, w_a) - T(b, w_b), with Q(a) = 2 gh.
                double start;
                if (a != 0 && b != 0) {
                    start = gh;
                    // Opposite signs by the signs themselves: the product of two tiny
                    // limits underflows to 0 and would hide them.
                    if ((a < 0) != (b < 0))
                        start = start - 0.5;
                    start = start + gk;
                } else {
                    start = a != 0 ? gh : gk;
                }
                value = start;
                if (a != 0)
                    value = subtract_owen_t(value, -a, (b / a - r) / sqr, 2 * gh, con);
                if (b != 0)
                    value = subtract_owen_t(value, -b, (a / b - r) / sqr, 2 * gk, con);
            }
        }
    }
    if (value < 0)
        value = 0;
    if (value > 1)
        value = 1;
    return value;
}
