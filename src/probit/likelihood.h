// The probit negative log-likelihoods on a data set passed in a ProbitData: no module
// variables, no lock, nothing printed, so several threads may evaluate them at once on
// their own data (the AR(1) and unstructured ones draw mvn1's random orders from rand()
// for clusters of more than 7, which is one process-wide stream). The exported nllkexch,
// nllkexchord, nllkar1, nllkarord, nllkunstr and nllkunstrord fill a ProbitData from the
// module variables and call these, bit for bit.
#pragma once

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
// with 1e9; the likelihoods take a null one when nobody is told.
using RejectedClusterReport = void (*)(int m, const double *lower, const double *upper);

// The negative log-likelihood at the parameters b[1..np] (layouts as the exported
// likelihoods take them), or its penalty: 1e10 for a correlation outside its range, 1e9
// for a rejected point; NaN when working storage cannot be had or the cluster sizes
// exceed 19 (AR(1), unstructured).
double exchangeable_binary(const ProbitData &data, int np, const double *b,
                           RejectedClusterReport report);
double exchangeable_ordinal(const ProbitData &data, int np, const double *b,
                            RejectedClusterReport report);
double ar1_binary(const ProbitData &data, int np, const double *b, RejectedClusterReport report);
double ar1_ordinal(const ProbitData &data, int np, const double *b, RejectedClusterReport report);
double unstructured_binary(const ProbitData &data, int np, const double *b,
                           RejectedClusterReport report);
double unstructured_ordinal(const ProbitData &data, int np, const double *b,
                            RejectedClusterReport report);

// The ProbitData of the module variables nn, nc, norc, x, y, ncl, dvec, dstart, dmax, d.
ProbitData module_data();

// Prints the bounds of a rejected cluster, one line per observation, as the exported
// likelihoods do.
void print_rejected_cluster(int m, const double *lower, const double *upper);

} // namespace velmor::probit
