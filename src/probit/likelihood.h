// The probit negative log-likelihoods on a data set passed in a ProbitData, with what an
// evaluation calls out to in a LikelihoodContext: no module variables, no lock, nothing
// printed unless the context's callouts print, so several threads may evaluate them at
// once on their own data and contexts. The AR(1) and unstructured likelihoods take the
// random orders of the first-order approximation for clusters of more than 7 from the
// context (a seeded source or a fixed list makes them reproducible). The exported
// nllkexch, nllkexchord, nllkar1, nllkarord, nllkunstr and nllkunstrord fill a ProbitData
// from the module variables and call these with rand() and printed messages, bit for bit.
#pragma once

#include "approx/context.h"

namespace velmor::probit {

// One data set, 1-based, as a fitting driver holds it.
struct ProbitData {
    int nn;                  // observations
    int nc;                  // covariates
    int norc;                // categories of an ordinal response, 1..norc
    const double *const *x;  // covariates x[i][j], i = 1..nn, j = 1..nc
    const int *y;            // responses y[1..nn]: 0/1, or a category of an ordinal model
    int ncl;                 // clusters
    const int *dvec;         // sizes dvec[1..ncl] (exchangeable, AR(1))
    const int *dstart;       // first observation dstart[1..ncl] of each cluster
    int dmax;                // largest cluster size (exchangeable, AR(1))
    int d;                   // common cluster size of the unstructured models, cluster k
                             // = observations (k-1)d+1 .. kd
};

// Receives the bounds lower[1..m], upper[1..m] of a cluster whose probability came out at
// or below -0.1 (cut-points out of order) just before the likelihood rejects its point
// with 1e9; null when nobody is told.
using RejectedClusterReport = void (*)(int m, const double *lower, const double *upper);

struct LikelihoodContext {
    // Orders and fault messages of the first-order approximation (AR(1), unstructured);
    // its defaults suppress the messages and have no source of random orders, so
    // clusters of more than 7 then need a source or a fixed list (else fault 9: 1e9).
    velmor::approx::Context approximation;
    RejectedClusterReport report = nullptr;
};

// The negative log-likelihood at the parameters b[1..np] (layouts as the exported
// likelihoods take them), or its penalty: 1e10 for a correlation outside its range, 1e9
// for a rejected point; NaN when working storage cannot be had or the cluster sizes
// exceed 19 (AR(1), unstructured).
double exchangeable_binary(const ProbitData &data, int np, const double *b,
                           const LikelihoodContext &context);
double exchangeable_ordinal(const ProbitData &data, int np, const double *b,
                            const LikelihoodContext &context);
double ar1_binary(const ProbitData &data, int np, const double *b, const LikelihoodContext &context);
double ar1_ordinal(const ProbitData &data, int np, const double *b, const LikelihoodContext &context);
double unstructured_binary(const ProbitData &data, int np, const double *b,
                           const LikelihoodContext &context);
double unstructured_ordinal(const ProbitData &data, int np, const double *b,
                            const LikelihoodContext &context);

// The ProbitData of the module variables nn, nc, norc, x, y, ncl, dvec, dstart, dmax, d.
ProbitData module_data();

// The context of the exported likelihoods: rand() for the random orders, mvn1's messages
// printed, and the bounds of a rejected cluster printed one line per observation.
LikelihoodContext library_likelihood_context();

} // namespace velmor::probit
