// Negative log-likelihoods of binary (nllkunstr) and ordinal (nllkunstrord) responses in
// clusters of a common size d (cluster k = observations (k-1)d+1 .. kd) under a latent
// normal vector with an unrestricted d x d correlation matrix, its upper triangle taken
// row by row from the parameters after the coefficients: r12, r13, ..., r(d-1,d). The
// matrix is assembled and tested for positive definiteness (pdef, threshold 1e-10) once
// per call; each cluster contributes -log of its rectangle probability from mvn1.
// Rejected points give 1e9: a correlation outside (-1, 1) (binary) or [-1, 1] (ordinal),
// cut-points not strictly increasing (ordinal, tested first), a matrix that is not
// positive definite, a fault of mvn1, a cluster probability <= -0.1 (bounds printed).
// The ordinal outer bounds follow a linear predictor beyond -6 or 6, so that every
// lower bound stays below its upper bound. d must lie in 1..19 (the matrix has rows of
// 20); another d, like working storage that cannot be had, gives NaN. The cores take
// their data set in a ProbitData and hand the bounds of a rejected cluster to their
// context's report, and mvn1's orders beyond seven observations come from the context;
// nllkunstr and nllkunstrord read the module variables set by a fitting driver, draw
// from rand() and print those bounds.
#include "model.h"

#include <cmath>

namespace velmor::probit {

namespace {

constexpr double pdef_threshold = 1e-10;  // off-diagonal numerators of pdef taken as 0

enum class Range { open, closed };  // (-1, 1) or [-1, 1]

// The correlation matrix (rows of 20, both triangles) from the d(d-1)/2 parameters at
// b[first], each tested as it is placed. False when one lies outside the range.
bool assemble(int d, const double *b, int first, Range range, double *r)
{
    int next = first;
    for (int i = 1; i <= d; i++) {
        r[correlation_at(i, i)] = 1;
        for (int j = i + 1; j <= d; j++) {
            const double value = b[next++];
            const bool admitted = range == Range::open ? value > -1 && value < 1
                                                       : value >= -1 && value <= 1;
            if (!admitted)
                return false;
            r[correlation_at(i, j)] = value;
        }
        for (int j = 1; j <= i - 1; j++)
            r[correlation_at(i, j)] = r[correlation_at(j, i)];
    }
    return true;
}

bool positive_definite(int d, const double *r)
{
    double factor[correlation_width * correlation_width] = {};
    return pdef(r, factor, d, pdef_threshold) == 1;
}

bool dimension_fits(int d) { return d >= 1 && d <= largest_cluster; }

} // namespace

double unstructured_binary(const ProbitData &data, int np, const double *b,
                           const LikelihoodContext &context)
{
    Vector lower(data.d), upper(data.d), coef(data.nc);
    if (!lower.data || !upper.data || !coef.data || !dimension_fits(data.d))
        return NAN;
    binary_coefficients(data.nc, b, coef.data);
    // The range test covers every correlation parameter before the matrix is built.
    for (int k = data.nc + 2; k <= np; k++) {
        if (b[k] >= 1 || b[k] <= -1)
            return bad_point;
    }
    double r[correlation_width * correlation_width] = {};
    if (!assemble(data.d, b, data.nc + 2, Range::open, r) || !positive_definite(data.d, r))
        return bad_point;

    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        for (int t = 1; t <= data.d; t++) {
            const int i = (k - 1) * data.d + t;
            binary_rectangle(data.y[i], linear_predictor(data, b[1], coef.data, i), lower[t],
                             upper[t]);
        }
        if (!add_cluster_term(data.d, lower.data, upper.data, r, context, sum))
            return bad_point;
    }
    return sum;
}

double unstructured_ordinal(const ProbitData &data, int np, const double *b,
                            const LikelihoodContext &context)
{
    (void)np;
    Vector lower(data.d), upper(data.d), coef(data.nc), cut(data.norc);
    if (!lower.data || !upper.data || !coef.data || !cut.data || !dimension_fits(data.d))
        return NAN;
    cut[0] = 0;
    cut[1] = b[1];
    for (int c = 2; c <= data.norc - 1; c++) {
        cut[c] = b[c];
        if (cut[c - 1] >= cut[c])
            return bad_point;
    }
    for (int j = 1; j <= data.nc; j++)
        coef[j] = b[data.norc - 1 + j];
    double r[correlation_width * correlation_width] = {};
    if (!assemble(data.d, b, data.norc + data.nc, Range::closed, r) ||
        !positive_definite(data.d, r))
        return bad_point;

    double sum = 0;
    for (int k = 1; k <= data.ncl; k++) {
        for (int t = 1; t <= data.d; t++) {
            const int i = (k - 1) * data.d + t;
            const double eta = linear_predictor(data, 0, coef.data, i);
            ordinal_rectangle(data.norc, data.y[i], eta, cut.data, lower[t], upper[t]);
            // Keep the interval open when eta + cut lies beyond the truncation at -6 or 6.
            if (data.y[i] == 1 && upper[t] < -open_end)
                lower[t] = upper[t] - 1;
            else if (data.y[i] == data.norc && lower[t] > open_end)
                upper[t] = lower[t] + 1;
        }
        if (!add_cluster_term(data.d, lower.data, upper.data, r, context, sum))
            return bad_point;
    }
    return sum;
}

} // namespace velmor::probit

extern "C" {

void nllkunstr(int np, double *b, double *result)
{
    *result = velmor::probit::unstructured_binary(velmor::probit::module_data(), np, b,
                                                  velmor::probit::library_likelihood_context());
}

void nllkunstrord(int np, double *b, double *result)
{
    *result = velmor::probit::unstructured_ordinal(velmor::probit::module_data(), np, b,
                                                   velmor::probit::library_likelihood_context());
}

} // extern "C"
