// Module variables of the probit models: a fitting driver puts the data set and its
// cluster index here, because the likelihood it hands to the minimiser has the fixed
// objective signature (n, b, result). Valid only while that driver runs. The exported
// likelihoods read them into a ProbitData, and evaluate it in the library's context.
#include "likelihood.h"
#include "velmor.h"

#include <cstdio>

extern "C" {
int nn;
int nc;
int norc;
double **x;
int *y;
int ncl;
int *dvec;
int *dstart;
int dmax;
int d;
}

namespace velmor::probit {

ProbitData module_data() { return ProbitData{nn, nc, norc, x, y, ncl, dvec, dstart, dmax, d}; }

namespace {

void print_rejected_cluster(int m, const double *lower, const double *upper)
{
    for (int t = 1; t <= m; t++)
        std::printf("pa[%d]=%6.3f, pb[%d]=%6.3f\n", t, lower[t], t, upper[t]);
}

} // namespace

LikelihoodContext library_likelihood_context()
{
    return LikelihoodContext{velmor::approx::library_context(), print_rejected_cluster};
}

} // namespace velmor::probit
