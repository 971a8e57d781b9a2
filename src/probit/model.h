// Shared by the probit likelihoods: the linear predictor and the latent rectangle of one
// observation (open ends written as -6 and 6), the per-call working vectors, and the
// floor and penalty values.
#pragma once

#include "likelihood.h"
#include "velmor.h"

#include <cstdlib>

namespace velmor::probit {

constexpr double open_end = 6;             // stands for an infinite end of a rectangle
constexpr double probability_floor = 1e-15; // a cluster probability <= 0 counts as this
constexpr double bad_correlation = 1e10;    // result for a correlation outside its range
constexpr double bad_point = 1e9;           // result for an inadmissible parameter point
constexpr double negative_probability = -0.1; // at or below: cut-points out of order
constexpr double cluster_eps = 1e-6;        // accuracy asked of the cluster probabilities

// Correlation arrays of the AR(1) and unstructured models: rows of 20, used from index 1,
// so a cluster holds at most 19 observations.
constexpr int correlation_width = 20;
constexpr int largest_cluster = correlation_width - 1;
constexpr int largest_all_orders = 7;  // mvn1 averages all orders up to this cluster size,
constexpr int random_orders = 2000;    // and this many random orders beyond it

inline int correlation_at(int i, int j) { return correlation_width * i + j; }

inline int orders_for(int m) { return m <= largest_all_orders ? 0 : random_orders; }

// Adds -log of the probability of one cluster of m observations (bounds lower[1..m],
// upper[1..m], correlations r in rows of 20) to sum: mvn1's approximation in the
// context's orders and messages for m >= 2, a difference of pnorms for m = 1; a
// probability <= 0 counts as 1e-15. Returns false, leaving sum alone, when the point is
// to be rejected with 1e9: mvn1 reported a fault (also fault 9, random orders the context
// cannot supply), or the probability is <= -0.1 (the cluster's bounds then go to the
// context's report, unless it is null).
bool add_cluster_term(int m, const double *lower, const double *upper, const double *r,
                      const LikelihoodContext &context, double &sum);

// eta = start + sum_j coef[j] x[i][j], summed in the order j = 1..nc.
inline double linear_predictor(const ProbitData &data, double start, const double *coef, int i)
{
    double eta = start;
    for (int j = 1; j <= data.nc; j++)
        eta = eta + coef[j] * data.x[i][j];
    return eta;
}

// Binary response: an event (response 1) is Z <= eta, anything else Z > eta.
inline void binary_rectangle(int response, double eta, double &lower, double &upper)
{
    if (response == 1) {
        lower = -open_end;
        upper = eta;
    } else {
        lower = eta;
        upper = open_end;
    }
}

// Ordinal response c in 1..norc: cut[c-1] + eta < Z <= cut[c] + eta, outer ends open.
inline void ordinal_rectangle(int norc, int c, double eta, const double *cut, double &lower,
                              double &upper)
{
    if (c == 1) {
        lower = -open_end;
        upper = eta + cut[1];
    } else if (c == norc) {
        lower = eta + cut[norc - 1];
        upper = open_end;
    } else {
        lower = cut[c - 1] + eta;
        upper = eta + cut[c];
    }
}

// Binary models: the coefficients b[2..nc+1] into coef[1..nc] (the intercept is b[1]).
inline void binary_coefficients(int nc, const double *b, double *coef)
{
    for (int j = 1; j <= nc; j++)
        coef[j] = b[j + 1];
}

// Ordinal models: the cut-points b[1..norc-1] into cut[1..norc-1] (cut[0] = 0, never
// used) and the coefficients b[norc..norc+nc-1] into coef[1..nc].
inline void ordinal_parameters(int norc, int nc, const double *b, double *cut, double *coef)
{
    cut[0] = 0;
    for (int c = 1; c <= norc - 1; c++)
        cut[c] = b[c];
    for (int j = 1; j <= nc; j++)
        coef[j] = b[norc - 1 + j];
}

// A 1-based double vector of count+1 elements (count below 0 taken as 0), freed on scope
// exit; data is NULL when the heap has no room.
struct Vector {
    double *data;
    explicit Vector(int count)
        : data(static_cast<double *>(
              std::malloc((static_cast<size_t>(count > 0 ? count : 0) + 1) * sizeof(double))))
    {
    }
    ~Vector() { std::free(data); }
    Vector(const Vector &) = delete;
    Vector &operator=(const Vector &) = delete;
    double &operator[](int i) { return data[i]; }
};

} // namespace velmor::probit
