// Negative log-likelihoods of clustered binary (nllkar1) and ordinal (nllkarord)
// responses under a latent normal vector whose correlation between positions t and u of
// a cluster is rho^|t-u|, rho = b[np]. The AR(1) matrix of the largest cluster is built
// once per call from repeated products of rho, and a cluster of m observations uses its
// leading m x m block; each cluster contributes -log of its rectangle probability from
// mvn1's first-order approximation (approximate from three observations on; random
// orders beyond seven, from the context's source: rand() for the exported likelihoods,
// hence not reproducible between their calls). A fault of mvn1 or a probability <= -0.1
// gives 1e9.
// nllkarord admits only 0 <= rho < 1 (else 1e10); nllkar1 admits -1 < rho < 1, and
// |rho| >= 1, which makes no correlation matrix, gives 1e9 once some cluster has two
// observations. Clusters hold at most 19 observations (the matrix has rows of 20); a
// larger dmax, like working storage that cannot be had, gives NaN. The cores take their
// data set in a ProbitData and hand the bounds of a cluster rejected for a probability
// <= -0.1 to their context's report; nllkar1 and nllkarord read the module variables set
// by a fitting driver and print those bounds.
#include "model.h"

#include <cmath>

namespace velmor::probit {

namespace {

// Fills r (rows of 20) with powers[|i-j|], i, j = 1..dmax, powers[k] = rho^k by repeated
// multiplication.
void ar1_matrix(int dmax, double rho, double *powers, double *r)
{
    powers[0] = 1;
    for (int k = 1; k <= dmax - 1; k++)
        powers[k] = powers[k - 1] * rho;
    for (int i = 1; i <= dmax; i++)
        for (int j = 1; j <= dmax; j++)
            r[correlation_at(i, j)] = powers[i > j ? i - j : j - i];
}

} // namespace

double ar1_binary(const ProbitData &data, int np, const double *b,
                  const LikelihoodContext &context)
{
    Vector coef(data.nc), lower(data.dmax), upper(data.dmax), powers(data.dmax);
    if (!coef.data || !lower.data || !upper.data || !powers.data || data.dmax > largest_cluster)
        return NAN;
    binary_coefficients(data.nc, b, coef.data);
    const double rho = b[np];
    if (data.dmax >= 2 && !(std::fabs(rho) < 1))
        return bad_point;
    double r[correlation_width * correlation_width] = {};
    ar1_matrix(data.dmax, rho, powers.data, r);

    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        const int m = data.dvec[k], first = data.dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            binary_rectangle(data.y[i], linear_predictor(data, b[1], coef.data, i), lower[t],
                             upper[t]);
        }
        if (!add_cluster_term(m, lower.data, upper.data, r, context, sum))
            return bad_point;
    }
    return sum;
}

double ar1_ordinal(const ProbitData &data, int np, const double *b,
                   const LikelihoodContext &context)
{
    Vector coef(data.nc), cut(data.norc), lower(data.dmax), upper(data.dmax), powers(data.dmax);
    if (!coef.data || !cut.data || !lower.data || !upper.data || !powers.data ||
        data.dmax > largest_cluster)
        return NAN;
    ordinal_parameters(data.norc, data.nc, b, cut.data, coef.data);
    const double rho = b[np];
    if (rho < 0 || rho >= 1)
        return bad_correlation;
    double r[correlation_width * correlation_width] = {};
    ar1_matrix(data.dmax, rho, powers.data, r);

    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        const int m = data.dvec[k], first = data.dstart[k];
        for (int t = 1; t <= m; t++) {
            const int i = first + t - 1;
            ordinal_rectangle(data.norc, data.y[i], linear_predictor(data, 0, coef.data, i),
                              cut.data, lower[t], upper[t]);
        }
        if (!add_cluster_term(m, lower.data, upper.data, r, context, sum))
            return bad_point;
    }
    return sum;
}

} // namespace velmor::probit

extern "C" {

void nllkar1(int np, double *b, double *result)
{
    *result = velmor::probit::ar1_binary(velmor::probit::module_data(), np, b,
                                         velmor::probit::library_likelihood_context());
}

void nllkarord(int np, double *b, double *result)
{
    *result = velmor::probit::ar1_ordinal(velmor::probit::module_data(), np, b,
                                          velmor::probit::library_likelihood_context());
}

} // extern "C"
