// Negative log-likelihoods of clustered binary (nllkexch) and ordinal (nllkexchord)
// responses under a latent normal vector with one common correlation rho = b[np],
// 0 <= rho < 1 (else 1e10). Each cluster contributes -log of its rectangle probability:
// the exchangeable integral of exchmvn, taken before exchmvn clamps it to [0, 1], for two
// or more observations, a difference of pnorms for one. Probabilities <= 0 are floored
// at 1e-15; in the ordinal model a probability <= -0.1 (cut-points out of order, which
// make the integral negative) rejects the point with 1e9 and hands the cluster's bounds
// to the context's report (the exported likelihood prints them). NaN when the working storage cannot be
// had. The cores take their data set in a ProbitData; nllkexch and nllkexchord read it
// from the module variables set by a fitting driver.
#include "model.h"

#include "exchangeable/integral.h"

#include <cmath>

namespace velmor::probit {

namespace {

double cluster_probability(int m, const double *lower, const double *upper, double rho)
{
    if (m == 1)
        return pnorms(upper[1]) - pnorms(lower[1]);
    return velmor::exchangeable::signed_integral(velmor::exchangeable::Problem{m, 1, lower, upper, rho},
                                                 cluster_eps);
}

} // namespace

double exchangeable_binary(const ProbitData &data, int np, const double *b,
                           const LikelihoodContext &context)
{
    (void)context;  // every probability <= 0 is floored here: no cluster is rejected
    Vector coef(data.nc), lower(data.dmax), upper(data.dmax);
    if (!coef.data || !lower.data || !upper.data)
        return NAN;
    binary_coefficients(data.nc, b, coef.data);
    const double rho = b[np];
    if (rho < 0 || rho >= 1)
        return bad_correlation;
    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        const int m = data.dvec[k], first = data.dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            binary_rectangle(data.y[i], linear_predictor(data, b[1], coef.data, i), lower[t],
                             upper[t]);
        }
        double p = cluster_probability(m, lower.data, upper.data, rho);
        if (p <= 0)
            p = probability_floor;
        sum = sum - std::log(p);
    }
    return sum;
}

double exchangeable_ordinal(const ProbitData &data, int np, const double *b,
                            const LikelihoodContext &context)
{
    Vector coef(data.nc), cut(data.norc), lower(data.dmax), upper(data.dmax);
    if (!coef.data || !cut.data || !lower.data || !upper.data)
        return NAN;
    ordinal_parameters(data.norc, data.nc, b, cut.data, coef.data);
    const double rho = b[np];
    if (rho < 0 || rho >= 1)
        return bad_correlation;
    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        const int m = data.dvec[k], first = data.dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            ordinal_rectangle(data.norc, data.y[i], linear_predictor(data, 0, coef.data, i),
                              cut.data, lower[t], upper[t]);
        }
        double p = cluster_probability(m, lower.data, upper.data, rho);
        if (p <= negative_probability) {
            if (context.report != nullptr)
                context.report(m, lower.data, upper.data);
            return bad_point;
        }
        if (p <= 0)
            p = probability_floor;
        sum = sum - std::log(p);
    }
    return sum;
}

} // namespace velmor::probit

extern "C" {

void nllkexch(int np, double *b, double *result)
{
    *result = velmor::probit::exchangeable_binary(velmor::probit::module_data(), np, b,
                                                  velmor::probit::library_likelihood_context());
}

void nllkexchord(int np, double *b, double *result)
{
    *result = velmor::probit::exchangeable_ordinal(velmor::probit::module_data(), np, b,
                                                   velmor::probit::library_likelihood_context());
}

} // extern "C"
