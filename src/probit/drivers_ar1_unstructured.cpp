// Maximum-likelihood fits of the AR(1) and unstructured probit models: velmorar (binary,
// nllkar1, np = nc + 2) and ordprobitar (ordinal, nllkarord, np = nc + norc) over
// clusters scanned from the ids, at most 19 observations each; velmorunstr (binary,
// nllkunstr, np = nc + 1 + d(d-1)/2) and ordprobitunstr (ordinal, nllkunstrord,
// np = nc + norc - 1 + d(d-1)/2) over consecutive blocks of a common size d, 1..19.
// Pointer-style entries; the procedure is the common one of the probit drivers.
#include "fit.h"
#include "model.h"

#include "velmor.h"

namespace {

using namespace velmor::probit;

Model ar1_model(Objective likelihood, int np, int nclbd, const char *cluster_line)
{
    Model model{};
    model.likelihood = likelihood;
    model.np = np;
    model.clusters = Clusters::scanned_ids;
    model.cluster_bound = nclbd;
    model.size_limit = largest_cluster;
    model.cluster_line = cluster_line;
    return model;
}

Model unstructured_model(Objective likelihood, int np, int size)
{
    Model model{};
    model.likelihood = likelihood;
    model.np = np;
    model.clusters = Clusters::fixed_size;
    model.cluster_size = size;
    model.size_limit = largest_cluster;
    model.cluster_line = "#clusters=%d\n";
    return model;
}

} // namespace

extern "C" {

void velmorar(const double *covariates, const int *responses, const int *ids, const int *n_obs,
              const int *n_cov, const int *nclbd, const int *maxfn, const int *print,
              const double *h, double *parameters, double *nllk, double *covariance)
{
    const Model model =
        ar1_model(nllkar1, *n_cov + 2, *nclbd, "#clusters=%d before quasi-Newton\n");
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

void ordprobitar(const double *covariates, const int *responses, const int *ids,
                 const int *n_obs, const int *n_cov, const int *categories, const int *nclbd,
                 const int *maxfn, const int *print, const double *h, double *parameters,
                 double *nllk, double *covariance)
{
    Model model = ar1_model(nllkarord, *n_cov + *categories, *nclbd,
                            "#clusters=%d, before quasi-Newton\n");
    model.ordinal = true;
    model.categories = *categories;
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

void velmorunstr(const double *covariates, const int *responses, const int *ids,
                 const int *n_obs, const int *n_cov, const int *size, const int *maxfn,
                 const int *print, const double *h, double *parameters, double *nllk,
                 double *covariance)
{
    const Model model =
        unstructured_model(nllkunstr, *n_cov + 1 + correlation_pairs(*size), *size);
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

void ordprobitunstr(const double *covariates, const int *responses, const int *ids,
                    const int *n_obs, const int *n_cov, const int *categories, const int *size,
                    const int *maxfn, const int *print, const double *h, double *parameters,
                    double *nllk, double *covariance)
{
    Model model = unstructured_model(
        nllkunstrord, *n_cov + *categories - 1 + correlation_pairs(*size), *size);
    model.ordinal = true;
    model.categories = *categories;
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

} // extern "C"
