// The common fitting procedure of the probit drivers.
//   Set-up: nn, nc (and norc, or d and ncl = nn/d) from the arguments; x, y, the id copy,
//   dvec and dstart, the 1-based parameter vector and the matrix handed to qnmin from
//   the heap; the caller's 0-based, column-major data and start values copied in. The
//   matrix starts as NaN: qnmin sets it to the identity before its first iteration, so
//   a run that stops before that hands back NaN, never the caller's own covariance.
//   Cluster scan: a cluster is a maximal run of equal consecutive ids; the first
//   observation always opens one. More than nclbd clusters stop the fit with a message.
//   Fixed blocks: cluster k is observations (k-1)d+1 .. kd, ncl = nn/d; later ones are
//   left out.
//   Then the cluster line, qnmin, the report (print switch 1 only) and the write-back.
// Ordinal responses outside 1..norc (or norc < 2), clusters larger than the correlation
// structure admits (a fixed size d outside 1..19, or a scanned cluster of more than 19
// observations for AR(1)) and storage that cannot be had stop the fit before anything is
// minimised, with a one-line message, no output written and everything released.
// A failed fit writes NaN to the estimates, *nllk and the covariance matrix and prints a
// one-line "Error: ..." message (whatever the print switch) in place of the report:
//   - a covariate of an observation in the fit, or a start value, that is not finite;
//   - no parameters (np < 1), or no storage for the minimiser (end codes 1 and 4);
//   - a start point whose likelihood is above 1e308 or not a number (end code 3);
//   - a final value that is a penalty (1e9 or more): no admissible point was reached.
// Every other stop is a result: the point qnmin hands back with its value and matrix
// (for end code 5 at the start point the matrix is NaN, no approximation was formed).
// One fit runs at a time: the drivers share the module variables, so each fit holds a
// process-wide lock from its first check to its release, and concurrent calls queue.
#include "fit.h"

#include "model.h"
#include "velmor.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace velmor::probit {
namespace {

constexpr int report_switch = 1;  // the only print-switch value that prints
constexpr double penalty_floor = 1e9;  // the smaller penalty value of the likelihoods

// End codes of qnmin after which nothing was fitted.
constexpr int no_parameters = 1;
constexpr int infeasible_start = 3;
constexpr int no_storage = 4;

std::mutex fit_lock;  // held by the fit that owns the module variables

// count + 1 elements, count below 0 taken as 0 (so a 1-based vector always has room).
size_t one_based(int count) { return static_cast<size_t>(count > 0 ? count : 0) + 1; }

int one_based_int(int count) { return count > 0 ? count + 1 : 1; }

void free_matrix(double **m)
{
    if (m != nullptr) {
        std::free(m[0]);
        std::free(m);
    }
}

// The driver's storage besides the module variables it shares with the likelihood.
struct Fit {
    int *ids = nullptr;       // 1-based copy of the cluster ids
    double *b = nullptr;      // 1-based parameter vector
    double **hinv = nullptr;  // np x np matrix handed to qnmin, rows and columns 1..np
    bool scanned = false;     // dvec and dstart belong to this fit (ids scanned into clusters)
};

// Releases the module storage and the driver's own, and clears the pointers.
void release(Fit &work)
{
    free_matrix(x);
    std::free(y);
    std::free(work.ids);
    if (work.scanned) {
        std::free(dvec);
        std::free(dstart);
        dvec = dstart = nullptr;
    }
    free_matrix(work.hinv);
    std::free(work.b);
    x = nullptr;
    y = nullptr;
    work = Fit();
}

bool responses_are_categories(int categories, const int *responses, int n_obs)
{
    if (categories < 2) {
        std::printf("Error: an ordinal model needs at least 2 categories, norc = %d\n",
                    categories);
        return false;
    }
    for (int i = 1; i <= n_obs; i++) {
        const int c = responses[i - 1];
        if (c < 1 || c > categories) {
            std::printf("Error: response %d of observation %d is outside the categories 1..%d\n",
                        c, i, categories);
            return false;
        }
    }
    return true;
}

// A fixed cluster size outside 1..limit cannot be fitted (and would divide by zero).
bool fixed_size_fits(int size, int limit)
{
    if (size < 1 || size > limit) {
        std::printf("Error: cluster size d = %d is outside 1..%d\n", size, limit);
        return false;
    }
    return true;
}

// Scanned clusters larger than limit cannot be fitted; the first one is named.
bool scanned_sizes_fit(int limit)
{
    for (int k = 1; k <= ncl; k++) {
        if (dvec[k] > limit) {
            std::printf("Error: cluster %d has %d observations, more than the %d allowed\n", k,
                        dvec[k], limit);
            return false;
        }
    }
    return true;
}

// Module variables and the driver's storage, with the caller's data copied in.
bool set_up(const Model &model, const Arguments &a, Fit &work)
{
    nn = a.n_obs;
    nc = a.n_cov;
    if (model.ordinal)
        norc = model.categories;
    const bool scanned = model.clusters == Clusters::scanned_ids;
    if (!scanned) {
        d = model.cluster_size;
        ncl = nn / d;
    }
    const int np = model.np;

    x = dmatrix(one_based_int(nn), one_based_int(nc));
    y = static_cast<int *>(std::malloc(one_based(nn) * sizeof(int)));
    work.ids = static_cast<int *>(std::malloc(one_based(nn) * sizeof(int)));
    if (scanned) {
        work.scanned = true;
        dvec = static_cast<int *>(std::malloc(one_based(model.cluster_bound) * sizeof(int)));
        dstart = static_cast<int *>(std::malloc(one_based(model.cluster_bound) * sizeof(int)));
    }
    work.b = static_cast<double *>(std::malloc(one_based(np) * sizeof(double)));
    work.hinv = dmatrix(one_based_int(np), one_based_int(np));
    if (!x || !y || !work.ids || (scanned && (!dvec || !dstart)) || !work.b || !work.hinv) {
        std::puts("Error: not enough memory for the data of the fit");
        return false;
    }

    const size_t rows = static_cast<size_t>(nn > 0 ? nn : 0);
    for (int i = 1; i <= nn; i++) {
        y[i] = a.responses[i - 1];
        work.ids[i] = a.ids[i - 1];
        for (int j = 1; j <= nc; j++)
            x[i][j] = a.covariates[(i - 1) + static_cast<size_t>(j - 1) * rows];
    }
    for (int i = 1; i <= np; i++) {
        work.b[i] = a.parameters[i - 1];
        for (int j = 1; j <= np; j++)
            work.hinv[i][j] = NAN;
    }
    return true;
}

// Covariates of the observations in the fit (the first `used`) and start values must be
// finite numbers; the first that is not is named.
bool data_are_finite(int used, int np, const double *b)
{
    for (int i = 1; i <= used; i++) {
        for (int j = 1; j <= nc; j++) {
            if (!std::isfinite(x[i][j])) {
                std::printf("Error: covariate %d of observation %d is not a finite number\n", j,
                            i);
                return false;
            }
        }
    }
    for (int i = 1; i <= np; i++) {
        if (!std::isfinite(b[i])) {
            std::printf("Error: start value %d is not a finite number\n", i);
            return false;
        }
    }
    return true;
}

// After qnmin: false, with the message, when its outcome is no fit (see the head comment).
bool minimiser_fitted(int np, int code, double nllk)
{
    if (code == no_parameters) {
        std::printf("Error: the model has no parameters, np = %d\n", np);
        return false;
    }
    if (code == no_storage) {
        std::puts("Error: not enough memory for the minimiser");
        return false;
    }
    if (code == infeasible_start) {
        std::puts("Error: the likelihood at the start values is not finite, nothing was fitted");
        return false;
    }
    if (!(nllk < penalty_floor)) {
        std::printf("Error: no admissible parameter point was reached, the negative "
                    "log-likelihood is the penalty %g\n",
                    nllk);
        return false;
    }
    return true;
}

// Clusters as runs of equal consecutive ids into dvec, dstart, dmax and ncl.
bool scan_clusters(const int *ids, int bound)
{
    dmax = 0;
    dstart[0] = 1;
    int previous = 0, size = 0, k = 0;
    for (int i = 1; i <= nn; i++) {
        if (i > 1 && ids[i] == previous) {
            size++;
        } else {
            if (k > 0) {
                dvec[k] = size;
                if (size > dmax)
                    dmax = size;
            }
            k++;
            if (k > bound) {
                std::puts("Error: insufficient bound, make nclbd larger");
                return false;
            }
            dstart[k] = i;
            size = 1;
        }
        previous = ids[i];
    }
    dvec[k] = size;
    if (size > dmax)
        dmax = size;
    ncl = k;
    return true;
}

void print_report(int np, const double *b, double **hinv, double nllk, int code)
{
    std::printf("\nNeg log-likelihood = %8.4f, end code = %3d\n", nllk, code);
    std::puts("\nParameter estimates and standard errors");
    for (int i = 1; i <= np; i++)
        std::printf("  %8.4f %8.4f\n", b[i], std::sqrt(hinv[i][i]));
    std::puts("\nEstimated asymptotic covariance matrix");
    for (int i = 1; i <= np; i++) {
        for (int j = 1; j <= np; j++)
            std::printf(" %10.6f", hinv[i][j]);
        std::putchar('\n');
    }
}

void write_back(int np, const double *b, double **hinv, double *parameters, double *covariance)
{
    const size_t order = static_cast<size_t>(np > 0 ? np : 0);
    for (int i = 1; i <= np; i++) {
        parameters[i - 1] = b[i];
        for (int j = 1; j <= np; j++)
            covariance[(i - 1) + static_cast<size_t>(j - 1) * order] = hinv[i][j];
    }
}

// A failed fit: NaN for every output it could not compute.
void write_failure(int np, const Arguments &a)
{
    const size_t order = static_cast<size_t>(np > 0 ? np : 0);
    for (size_t i = 0; i < order; i++) {
        a.parameters[i] = NAN;
        for (size_t j = 0; j < order; j++)
            a.covariance[i + j * order] = NAN;
    }
    *a.nllk = NAN;
}

} // namespace

int correlation_pairs(int size)
{
    return size >= 1 && size <= largest_cluster ? size * (size - 1) / 2 : 0;
}

void fit(const Model &model, const Arguments &a)
{
    std::lock_guard<std::mutex> hold(fit_lock);
    const bool scanned = model.clusters == Clusters::scanned_ids;
    const bool limited = model.size_limit > 0;
    if (!scanned && !fixed_size_fits(model.cluster_size, limited ? model.size_limit : INT_MAX))
        return;
    if (model.ordinal && !responses_are_categories(model.categories, a.responses, a.n_obs))
        return;
    Fit work;
    if (!set_up(model, a, work) ||
        (scanned && !scan_clusters(work.ids, model.cluster_bound)) ||
        (scanned && limited && !scanned_sizes_fit(model.size_limit))) {
        release(work);
        return;
    }
    const int used = scanned ? nn : ncl * d;
    if (!data_are_finite(used, model.np, work.b)) {
        write_failure(model.np, a);
        release(work);
        return;
    }
    const bool printing = a.print == report_switch;
    if (printing)
        std::printf(model.cluster_line, ncl);

    int code = 0;
    double value = NAN;
    qnmin(model.np, work.b, work.hinv, &value, a.maxfn, &code, a.print, model.likelihood, a.h);

    if (!minimiser_fitted(model.np, code, value)) {
        write_failure(model.np, a);
        release(work);
        return;
    }
    *a.nllk = value;
    if (printing)
        print_report(model.np, work.b, work.hinv, value, code);
    write_back(model.np, work.b, work.hinv, a.parameters, a.covariance);
    release(work);
}

} // namespace velmor::probit
