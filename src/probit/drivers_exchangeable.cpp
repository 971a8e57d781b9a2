// Maximum-likelihood fits of the exchangeable probit models: velmorexch (binary,
// nllkexch, np = nc + 2) and ordprobitexch (ordinal, nllkexchord, np = nc + norc).
// Pointer-style entries; the procedure is the common one of the probit drivers.
#include "fit.h"

#include "velmor.h"

extern "C" {

void velmorexch(const double *covariates, const int *responses, const int *ids,
                const int *n_obs, const int *n_cov, const int *nclbd, const int *maxfn,
                const int *print, const double *h, double *parameters, double *nllk,
                double *covariance)
{
    using namespace velmor::probit;
    Model model{};
    model.likelihood = nllkexch;
    model.np = *n_cov + 2;
    model.ordinal = false;
    model.clusters = Clusters::scanned_ids;
    model.cluster_bound = *nclbd;
    model.cluster_line = "#clusters=%d before quasi-Newton\n";
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

void ordprobitexch(const double *covariates, const int *responses, const int *ids,
                   const int *n_obs, const int *n_cov, const int *categories, const int *nclbd,
                   const int *maxfn, const int *print, const double *h, double *parameters,
                   double *nllk, double *covariance)
{
    using namespace velmor::probit;
    Model model{};
    model.likelihood = nllkexchord;
    model.np = *n_cov + *categories;
    model.ordinal = true;
    model.categories = *categories;
    model.clusters = Clusters::scanned_ids;
    model.cluster_bound = *nclbd;
    model.cluster_line = "#clusters=%d, before quasi-Newton\n";
    fit(model, {covariates, responses, ids, *n_obs, *n_cov, *maxfn, *print, *h, parameters,
                nllk, covariance});
}

} // extern "C"
