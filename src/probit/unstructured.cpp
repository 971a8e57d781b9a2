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
// 20); another d, like working storage that cannot be had, gives NaN.
#include "model.h"

#include <cmath>

namespace {

using namespace velmor::probit;

constexpr double pdef_threshold = 1e-10;  // off-diagonal numerators of pdef taken as 0

enum class Range { open, closed };  // (-1, 1) or [-1, 1]

// The correlation matrix (rows of 20, both triangles) from the d(d-1)/2 parameters at
// b[first], each tested as it is placed. False when one lies outside the range.
bool assemble(const double *b, int first, Range range, double *r)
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

bool positive_definite(const double *r)
{
    double factor[correlation_width * correlation_width] = {};
    return pdef(r, factor, d, pdef_threshold) == 1;
}

bool dimension_fits() { return d >= 1 && d <= largest_cluster; }

} // namespace

extern "C" {

void nllkunstr(int np, double *b, double *result)
{
    Vector lower(d), upper(d), coef(nc);
    if (!lower.data || !upper.data || !coef.data || !dimension_fits()) {
        *result = NAN;
        return;
    }
    binary_coefficients(b, coef.data);
    // The range test covers every correlation parameter before the matrix is built.
    for (int k = nc + 2; k <= np; k++) {
        if (b[k] >= 1 || b[k] <= -1) {
            *result = bad_point;
            return;
        }
    }
    double r[correlation_width * correlation_width] = {};
    if (!assemble(b, nc + 2, Range::open, r) || !positive_definite(r)) {
        *result = bad_point;
        return;
    }

    double sum = 0;
    for (int k = 1; k <= ncl; k++) {
        for (int t = 1; t <= d; t++) {
            const int i = (k - 1) * d + t;
            binary_rectangle(y[i], linear_predictor(b[1], coef.data, i), lower[t], upper[t]);
        }
        if (!add_cluster_term(d, lower.data, upper.data, r, sum)) {
            *result = bad_point;
            return;
        }
    }
    *result = sum;
}

void nllkunstrord(int np, double *b, double *result)
{
    (void)np;
    Vector lower(d), upper(d), coef(nc), cut(norc);
    if (!lower.data || !upper.data || !coef.data || !cut.data || !dimension_fits()) {
        *result = NAN;
        return;
    }
    cut[0] = 0;
    cut[1] = b[1];
    for (int c = 2; c <= norc - 1; c++) {
        cut[c] = b[c];
        if (cut[c - 1] >= cut[c]) {
            *result = bad_point;
            return;
        }
    }
    for (int j = 1; j <= nc; j++)
        coef[j] = b[norc - 1 + j];
    double r[correlation_width * correlation_width] = {};
    if (!assemble(b, norc + nc, Range::closed, r) || !positive_definite(r)) {
        *result = bad_point;
        return;
    }

    double sum = 0;
    for (int k = 1; k <= ncl; k++) {
        for (int t = 1; t <= d; t++) {
            const int i = (k - 1) * d + t;
            const double eta = linear_predictor(0, coef.data, i);
            ordinal_rectangle(y[i], eta, cut.data, lower[t], upper[t]);
            // Keep the interval open when eta + cut lies beyond the truncation at -6 or 6.
            if (y[i] == 1 && upper[t] < -open_end)
                lower[t] = upper[t] - 1;
            else if (y[i] == norc && lower[t] > open_end)
                upper[t] = lower[t] + 1;
        }
        if (!add_cluster_term(d, lower.data, upper.data, r, sum)) {
            *result = bad_point;
            return;
        }
    }
    *result = sum;
}

} // extern "C"
