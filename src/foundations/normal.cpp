// Univariate standard normal functions:
//   pnorms   Phi(x), Cody's rational Chebyshev approximation in three ranges of |x|
//            (<= 0.66291, <= sqrt(32), beyond); results below the smallest normal double
//            are returned as 0. Beyond |x| = 40 (and at +-inf) the result is exactly 0 or
//            1 without the rational form, whose split exponent would overflow there.
//   phi      the density.
//   phistar  phi(x)*exp(-c) formed in the exponent, 0 once the exponent is <= -87.
//   alnorm   tail area by algorithm AS 66 (limits 5 and 12.5), about 1e-9 absolute.
//   gauinv   quantile by algorithm AS 70, about 1.5e-8 absolute; fault 1 when p is
//            within 1e-20 of 0 or 1, or is not a number.
//   phi2     bivariate normal density with correlation r, |r| < 1; 0 where the quadratic
//            form overflows (huge or infinite x, y).
// A NaN argument gives NaN. All are pure and allocate nothing.
#include "velmor.h"

#include <cfloat>
#include <cmath>

namespace {

constexpr double inv_sqrt_2pi = 0.3989422804014327;   // 1/sqrt(2 pi)
constexpr double log_sqrt_2pi = 0.9189385332046728;   // ln sqrt(2 pi)
constexpr double inv_2pi = 0.1591549430918953;        // 1/(2 pi)

// Cody's coefficients, central range |x| <= 0.66291.
constexpr double cody_a[5] = {2.2352520354606837, 161.02823106855587, 1067.6894854603709,
                              18154.98125334356, 0.06568233791820745};
constexpr double cody_b[4] = {47.202581904688245, 976.0985517377767, 10260.932208618979,
                              45507.78933502673};
// 0.66291 < |x| <= sqrt(32).
constexpr double cody_c[9] = {0.39894151208813466, 8.883149794388377, 93.50665613217785,
                              597.2702763948002,   2494.5375852903726, 6848.190450536283,
                              11602.65143764735,   9842.714838383978,  1.0765576773720192e-08};
constexpr double cody_d[8] = {22.266688044328117, 235.387901782625,  1519.3775994075547,
                              6485.558298266761,  18615.571640885097, 34900.95272114598,
                              38912.00328609327,  19685.429676859992};
// |x| > sqrt(32).
constexpr double cody_p[6] = {0.215898534057957,     0.12740116116024736,    0.022235277870649807,
                              0.0014216191932278934, 2.9112874951168793e-05, 0.023073441764940174};
constexpr double cody_q[5] = {1.284260096144911, 0.4682382124808651, 0.06598813786892856,
                              0.0037823963320275824, 7.297515550839662e-05};

constexpr double cody_central_limit = 0.66291;
constexpr double cody_tail_limit = 5.656854248;      // sqrt(32) to ten digits
constexpr double cody_eps = 1.1102230246251565e-16;  // 2^-53
constexpr double cody_split = 1.6;
// Phi(-40) is about 4e-350, far below the smallest normal double: from here on Phi is
// exactly 0 or 1, and 1.6 x (x up to the largest double) may overflow.
constexpr double saturation_limit = 40;

// exp(-x*x/2) with x*x split at trunc(1.6 x)/1.6, which keeps the square accurate.
double split_gauss(double x)
{
    const double s = std::trunc(cody_split * x) / cody_split;
    const double del = (x - s) * (x + s);
    return std::exp(-s * s * 0.5) * std::exp(-del * 0.5);
}

} // namespace

extern "C" {

double pnorms(double x)
{
    if (std::isnan(x))
        return x;

    const double y = std::fabs(x);
    if (y > saturation_limit)
        return x > 0 ? 1.0 : 0.0;
    double result;
    if (y <= cody_central_limit) {
        double s = 0, num = 0, den = 0;
        if (y > cody_eps) {
            s = x * x;
            num = cody_a[4] * s;
            den = s;
        }
        for (int i = 0; i < 3; i++) {
            num = (num + cody_a[i]) * s;
            den = (den + cody_b[i]) * s;
        }
        const double t = x * (num + cody_a[3]) / (den + cody_b[3]);
        result = 0.5 + t;
    } else {
        double tail;
        if (y <= cody_tail_limit) {
            double num = cody_c[8] * y, den = y;
            for (int i = 0; i < 7; i++) {
                num = (num + cody_c[i]) * y;
                den = (den + cody_d[i]) * y;
            }
            const double t = (num + cody_c[7]) / (den + cody_d[7]);
            tail = split_gauss(y) * t;
        } else {
            const double s = 1 / (x * x);
            double num = cody_p[5] * s, den = s;
            for (int i = 0; i < 4; i++) {
                num = (num + cody_p[i]) * s;
                den = (den + cody_q[i]) * s;
            }
            double t = s * (num + cody_p[4]) / (den + cody_q[4]);
            t = (inv_sqrt_2pi - t) / y;
            tail = split_gauss(x) * t;
        }
        result = x > 0 ? 1 - tail : tail;
    }
    return result < DBL_MIN ? 0.0 : result;
}

double phi(double x) { return std::exp(-0.5 * x * x) * inv_sqrt_2pi; }

double phistar(double x, double c)
{
    if (std::isnan(x) || std::isnan(c))
        return NAN;
    const double t = -0.5 * x * x - log_sqrt_2pi - c;
    return t > -87 ? std::exp(t) : 0.0;
}

double alnorm(double x, int upper)
{
    constexpr double ltone = 5.0;    // beyond: the lower tail is taken as 0
    constexpr double utzero = 12.5;  // beyond: the upper tail is taken as 0
    constexpr double con = 1.28;     // switch between the two continued fractions

    int up = upper;
    double z = x;
    if (x < 0) {
        up = 1 - upper;
        z = -x;
    }
    double r;
    if (z > ltone && !(up == 1 && z <= utzero)) {
        r = 0;
    } else {
        const double w = 0.5 * z * z;
        if (z <= con) {
            r = 0.5 - z * (0.398942280444 - 0.399903438504 * w /
                                                 (w + 5.75885480458 - 29.8213557808 /
                                                          (w + 2.62433121679 + 48.6959930692 /
                                                                                   (w + 5.92885724438))));
        } else {
            r = 0.398942280385 * std::exp(-w) /
                (z - 3.8052e-08 +
                 1.00000615302 /
                     (z + 0.000398064794 +
                      1.98615381364 /
                          (z - 0.151679116635 +
                           5.29330324926 /
                               (z + 4.8385912808 -
                                15.1508972451 / (z + 0.742380924027 + 30.789933034 / (z + 3.99019417011))))));
        }
    }
    return up != 0 ? r : 1 - r;
}

double gauinv(double p, int *ifault)
{
    constexpr double p0 = -0.322232431088, p1 = -1.0, p2 = -0.342242088547,
                     p3 = -0.0204231210245, p4 = -4.53642210148e-05;
    constexpr double q0 = 0.099348462606, q1 = 0.588581560495, q2 = 0.531103462366,
                     q3 = 0.10353775285, q4 = 0.0038560700634;
    constexpr double tiny = 1e-20;

    const double ps = p > 0.5 ? 1 - p : p;
    *ifault = 1;
    if (std::isnan(p))
        return NAN;
    if (ps < tiny)
        return 0;
    *ifault = 0;
    if (ps == 0.5)
        return 0;
    const double v = std::sqrt(std::log(1 / (ps * ps)));
    double z = v + ((((v * p4 + p3) * v + p2) * v + p1) * v + p0) /
                       ((((v * q4 + q3) * v + q2) * v + q1) * v + q0);
    if (p < 0.5)
        z = -z;
    return z;
}

double phi2(double x, double y, double r)
{
    const double e = 1 - r * r;
    const double form = x * x + y * y - 2 * r * x * y;
    // form is NaN for numbers only when x*x + y*y overflowed (inf - inf); the exponent,
    // at least (x*x + y*y)/(2 (1 + |r|)), is then beyond any double: the density is 0.
    if (std::isnan(form) && !std::isnan(x) && !std::isnan(y) && e > 0)
        return 0.0;
    return inv_2pi * std::exp(-0.5 * form / e) / std::sqrt(e);
}

} // extern "C"
