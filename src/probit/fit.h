// The procedure every probit fitting driver follows: check the responses of an ordinal
// model and the cluster sizes the correlation structure admits, copy the caller's data
// into the module variables (1-based), index it by cluster,
// minimise the model's negative log-likelihood with qnmin, print the report, write the
// estimates, the minimised value and the covariance matrix back, and release everything.
#pragma once

namespace velmor::probit {

using Objective = void (*)(int, double *, double *);

enum class Clusters {
    scanned_ids,  // runs of equal consecutive ids, at most cluster_bound of them
    fixed_size,   // consecutive blocks of cluster_size observations (cluster_size >= 1)
};

struct Model {
    Objective likelihood;
    int np;                    // number of parameters
    bool ordinal;              // responses are categories 1..categories
    int categories;            // norc of an ordinal model
    Clusters clusters;
    int cluster_bound;         // nclbd, for scanned ids
    int cluster_size;          // d, for fixed blocks
    int size_limit;            // largest cluster size admitted; 0 for no limit
    const char *cluster_line;  // printf format of the cluster line, one %d for ncl
};

// The caller's arrays, pointer style: covariates n_obs x n_cov column-major, responses
// and ids n_obs each, parameters np, covariance np x np column-major.
struct Arguments {
    const double *covariates;
    const int *responses;
    const int *ids;
    int n_obs;
    int n_cov;
    int maxfn;
    int print;
    double h;
    double *parameters;
    double *nllk;
    double *covariance;
};

void fit(const Model &model, const Arguments &arguments);

// size(size-1)/2, the number of correlations of an unstructured model with clusters of
// 1 <= size <= 19 (the sizes it admits); 0 for any other size, which the fit rejects.
int correlation_pairs(int size);

} // namespace velmor::probit
