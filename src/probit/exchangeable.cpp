// Negative log-likelihoods of clustered binary (nllkexch) and ordinal (nllkexchord)
// responses under a latent normal vector with one common correlation rho = b[np],
// 0 <= rho < 1 (else 1e10). Each cluster contributes -log of its rectangle probability:
// the exchangeable integral of exchmvn, taken before exchmvn clamps it to [0, 1], for two
// or more observations, a difference of pnorms for one. Probabilities <= 0 are floored
// at 1e-15; in the ordinal model a probability <= -0.1 (cut-points out of order, which
// make the integral negative) rejects the point with 1e9 and prints the cluster's
// bounds. Reads the module variables set by a fitting driver. NaN when the working
// storage cannot be had.
#include "model.h"

#include "exchangeable/integral.h"

#include <cmath>
#include <cstdio>

namespace {

using namespace velmor::probit;

double cluster_probability(int m, const double *lower, const double *upper, double rho)
{
    if (m == 1)
        return pnorms(upper[1]) - pnorms(lower[1]);
    return velmor::exchangeable::signed_integral(velmor::exchangeable::Problem{m, 1, lower, upper, rho},
                                                 cluster_eps);
}

} // namespace

extern "C" {

void nllkexch(int np, double *b, double *result)
{
    Vector coef(nc), lower(dmax), upper(dmax);
    if (!coef.data || !lower.data || !upper.data) {
        *result = NAN;
        return;
    }
    binary_coefficients(b, coef.data);
    const double rho = b[np];
    if (rho < 0 || rho >= 1) {
        *result = bad_correlation;
        return;
    }
    double sum = 0;
    for (int k = 1; k <= ncl; k++) {
        const int m = dvec[k], first = dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            binary_rectangle(y[i], linear_predictor(b[1], coef.data, i), lower[t], upper[t]);
        }
        double p = cluster_probability(m, lower.data, upper.data, rho);
        if (p <= 0)
            p = probability_floor;
        sum = sum - std::log(p);
    }
    *result = sum;
}

void nllkexchord(int np, double *b, double *result)
{
    Vector coef(nc), cut(norc), lower(dmax), upper(dmax);
    if (!coef.data || !cut.data || !lower.data || !upper.data) {
        *result = NAN;
        return;
    }
    ordinal_parameters(b, cut.data, coef.data);
    const double rho = b[np];
    if (rho < 0 || rho >= 1) {
        *result = bad_correlation;
        return;
    }
    double sum = 0;
    for (int k = 1; k <= ncl; k++) {
        const int m = dvec[k], first = dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            ordinal_rectangle(y[i], linear_predictor(0, coef.data, i), cut.data, lower[t],
                              upper[t]);
        }
        double p = cluster_probability(m, lower.data, upper.data, rho);
        if (p <= negative_probability) {
            *result = bad_point;
            for (int t = 1; t <= m; t++)
                std::printf("pa[%d]=%6.3f, pb[%d]=%6.3f\n", t, lower[t], t, upper[t]);
            return;
        }
        if (p <= 0)
            p = probability_floor;
        sum = sum - std::log(p);
    }
    *result = sum;
}

} // extern "C"
