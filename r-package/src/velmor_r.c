/* velmor_r.c: the package's bridge to the fitting engine, called with .Call from
 * R/pmvn.R and R/mvprobit.R. velmor_r_fit takes R vectors, builds an engine model, runs
 * one fit and returns everything the result holds as one named list: estimates, gradient,
 * both covariances and Wald tables, likelihood facts, counts, the minimiser's end, the
 * separation and boundary flags, predictions. velmor_r_predict gives the linear predictor
 * and marginal probabilities of new covariate rows at given parameters. velmor_r_pmvn computes rectangle
 * probabilities, one rectangle or rows of rectangles with one matrix, by the engine's
 * rectangle-probability entries, and returns them as a list of vectors (value, log,
 * error, method, points, code) with the call's code and message.
 *
 * Method. The engine's handles are opaque C pointers, which .C cannot carry, so this
 * file owns them for the length of one call. Each handle is wrapped in an external
 * pointer with a finalizer as soon as it exists: any R error raised afterwards (an
 * allocation that fails, say) leaves the handle to the garbage collector instead of
 * leaking it; on the ordinary path both are freed and cleared before returning. A fault
 * of the engine is not an R error here: the list then holds only `code` and `message`
 * (the engine's own words) and the R code turns it into an R error.
 *
 * Progress. With trace on, the engine's progress callback prints one line per iteration
 * (Rprintf). In every fit the callback also looks for a pending user interrupt, outside
 * the engine's stack (R_ToplevelExec), and cancels the fit when there is one; the list
 * then says `interrupted` and the R code raises an error. The callback runs only between
 * iterations, so an interrupt waits for the current iteration to end.
 *
 * Limits. The arguments are checked for type and length only (a mismatch is an R error
 * naming the argument: it means the caller bypassed the R functions); the data themselves
 * are checked by the engine. */
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <limits.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "velmor_engine.h"
#include "velmor_r.h"

/* Cluster ids given as doubles must be whole numbers of at most this size, so that each
 * is one int64 exactly. */
static const double LARGEST_EXACT_ID = 9007199254740992.0; /* 2^53 */

/* ---- handles owned by external pointers ---- */

static void free_model_handle(SEXP handle) {
    velmor_model *model = (velmor_model *)R_ExternalPtrAddr(handle);
    if (model != NULL) velmor_model_free(model);
    R_ClearExternalPtr(handle);
}

static void free_fit_handle(SEXP handle) {
    velmor_fit *fit = (velmor_fit *)R_ExternalPtrAddr(handle);
    if (fit != NULL) velmor_fit_free(fit);
    R_ClearExternalPtr(handle);
}

/* An empty external pointer whose finalizer frees the handle put into it, when the
 * pointer is collected or when R exits; made before the handle, so that no allocation
 * can fail between the handle's creation and its owner's. */
static SEXP handle_owner(R_CFinalizer_t finalizer) {
    SEXP pointer = PROTECT(R_MakeExternalPtr(NULL, R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(pointer, finalizer, TRUE);
    UNPROTECT(1);
    return pointer;
}

/* ---- argument checks (type and length) ---- */

static void need_doubles(SEXP value, R_xlen_t length, const char *what) {
    if (TYPEOF(value) != REALSXP || XLENGTH(value) != length)
        Rf_error("%s must be a double vector of length %lld", what, (long long)length);
}

static void need_optional_doubles(SEXP value, R_xlen_t length, const char *what) {
    if (value != R_NilValue) need_doubles(value, length, what);
}

static int scalar_integer(SEXP value, const char *what) {
    if (TYPEOF(value) != INTSXP || XLENGTH(value) != 1 || INTEGER(value)[0] == NA_INTEGER)
        Rf_error("%s must be one integer", what);
    return INTEGER(value)[0];
}

static double scalar_double(SEXP value, const char *what) {
    if (TYPEOF(value) != REALSXP || XLENGTH(value) != 1)
        Rf_error("%s must be one double", what);
    return REAL(value)[0];
}

static const double *optional_doubles(SEXP value) {
    return value == R_NilValue ? NULL : REAL(value);
}

/* ---- the result list ---- */

typedef struct {
    SEXP list;
    SEXP names;
    int used;
} result_list;

static void result_set(result_list *result, const char *name, SEXP value) {
    SET_VECTOR_ELT(result->list, result->used, value);
    SET_STRING_ELT(result->names, result->used, Rf_mkChar(name));
    result->used++;
}

static void result_integer(result_list *result, const char *name, long value) {
    result_set(result, name, Rf_ScalarInteger((int)value));
}

static void result_real(result_list *result, const char *name, double value) {
    result_set(result, name, Rf_ScalarReal(value));
}

static void result_string(result_list *result, const char *name, const char *value) {
    result_set(result, name, Rf_mkString(value != NULL ? value : ""));
}

/* A new list with room for `capacity` entries, protected (one unprotect in finish). */
static result_list result_start(int capacity) {
    result_list result;
    result.list = PROTECT(Rf_allocVector(VECSXP, capacity));
    result.names = PROTECT(Rf_allocVector(STRSXP, capacity));
    result.used = 0;
    return result;
}

static SEXP result_finish(result_list *result) {
    SEXP list = PROTECT(Rf_lengthgets(result->list, result->used));
    SEXP names = PROTECT(Rf_lengthgets(result->names, result->used));
    Rf_setAttrib(list, R_NamesSymbol, names);
    UNPROTECT(4);
    return list;
}

/* The list of a fault: its code and the engine's message. */
static SEXP fault_list(int code, const char *message) {
    result_list result = result_start(2);
    result_integer(&result, "code", code);
    result_string(&result, "message", message);
    return result_finish(&result);
}

/* ---- progress ---- */

typedef struct {
    int trace;
    int interrupted;
} progress_state;

static void check_interrupt(void *unused) {
    (void)unused;
    R_CheckUserInterrupt();
}

static int report_progress(void *user, int iteration, double nll, double gradient_norm) {
    progress_state *state = (progress_state *)user;
    if (state->trace)
        Rprintf("iteration %4d  negative log-likelihood %.10g  largest gradient %.3g\n",
                iteration, nll, gradient_norm);
    if (!R_ToplevelExec(check_interrupt, NULL)) {
        state->interrupted = 1;
        return 1;
    }
    return 0;
}

/* ---- the fit's arrays ---- */

/* A p x p matrix of the engine (row-major) as an R matrix (column-major). */
static SEXP covariance_matrix(const velmor_fit *fit, int robust, size_t p) {
    SEXP matrix = PROTECT(Rf_allocMatrix(REALSXP, (int)p, (int)p));
    double *row_major = (double *)R_alloc(p * p > 0 ? p * p : 1, sizeof(double));
    velmor_fit_covariance(fit, robust, row_major);
    for (size_t i = 0; i < p; i++)
        for (size_t j = 0; j < p; j++) REAL(matrix)[i + j * p] = row_major[i * p + j];
    UNPROTECT(1);
    return matrix;
}

/* The Wald table of one covariance as five vectors appended to the result. */
static void append_wald(result_list *result, const velmor_fit *fit, int robust, size_t p) {
    SEXP se = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    SEXP z = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    SEXP p_value = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    SEXP lower = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    SEXP upper = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    velmor_fit_wald(fit, robust, REAL(se), REAL(z), REAL(p_value), REAL(lower), REAL(upper));
    result_set(result, robust ? "robust_se" : "se", se);
    result_set(result, robust ? "robust_z" : "z", z);
    result_set(result, robust ? "robust_p" : "p", p_value);
    result_set(result, robust ? "robust_lower" : "lower", lower);
    result_set(result, robust ? "robust_upper" : "upper", upper);
    UNPROTECT(5);
}

static SEXP fit_list(const velmor_fit *fit, const progress_state *progress) {
    size_t p = (size_t)velmor_fit_integer(fit, VELMOR_FIT_PARAMETERS);
    size_t rows = (size_t)velmor_fit_integer(fit, VELMOR_FIT_OBSERVATIONS);
    size_t clusters = (size_t)velmor_fit_integer(fit, VELMOR_FIT_CLUSTERS);
    size_t categories = (size_t)velmor_fit_integer(fit, VELMOR_FIT_CATEGORIES);
    result_list result = result_start(64);

    result_integer(&result, "code", velmor_fit_code(fit));
    result_string(&result, "message", velmor_fit_message(fit));
    result_integer(&result, "interrupted", progress->interrupted);

    SEXP names = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)p));
    for (size_t i = 0; i < p; i++) {
        const char *name = velmor_fit_parameter_name(fit, i);
        SET_STRING_ELT(names, (R_xlen_t)i, Rf_mkChar(name != NULL ? name : ""));
    }
    result_set(&result, "names", names);
    UNPROTECT(1);

    SEXP estimates = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    velmor_fit_estimates(fit, REAL(estimates));
    result_set(&result, "estimates", estimates);
    SEXP gradient = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)p));
    velmor_fit_gradient(fit, REAL(gradient));
    result_set(&result, "gradient", gradient);
    UNPROTECT(2);

    result_set(&result, "covariance", covariance_matrix(fit, 0, p));
    result_set(&result, "robust_covariance", covariance_matrix(fit, 1, p));
    append_wald(&result, fit, 0, p);
    append_wald(&result, fit, 1, p);

    static const struct { const char *name; int key; } integers[] = {
        {"parameters", VELMOR_FIT_PARAMETERS},   {"observations", VELMOR_FIT_OBSERVATIONS},
        {"clusters", VELMOR_FIT_CLUSTERS},       {"patterns", VELMOR_FIT_PATTERNS},
        {"categories", VELMOR_FIT_CATEGORIES},   {"converged", VELMOR_FIT_CONVERGED},
        {"end_code", VELMOR_FIT_END_CODE},       {"iterations", VELMOR_FIT_ITERATIONS},
        {"evaluations", VELMOR_FIT_EVALUATIONS}, {"has_std_errors", VELMOR_FIT_HAS_STD_ERRORS},
        {"structure", VELMOR_FIT_STRUCTURE},     {"likelihood", VELMOR_FIT_LIKELIHOOD},
        {"threads", VELMOR_FIT_THREADS},         {"response", VELMOR_FIT_RESPONSE},
        {"separation", VELMOR_FIT_SEPARATION},   {"boundary", VELMOR_FIT_BOUNDARY}};
    for (size_t k = 0; k < sizeof integers / sizeof integers[0]; k++)
        result_integer(&result, integers[k].name, velmor_fit_integer(fit, integers[k].key));

    static const struct { const char *name; int key; } reals[] = {
        {"nll", VELMOR_FIT_NLL},
        {"loglik", VELMOR_FIT_LOGLIK},
        {"aic", VELMOR_FIT_AIC},
        {"bic", VELMOR_FIT_BIC},
        {"gradient_norm", VELMOR_FIT_GRADIENT_NORM},
        {"seconds", VELMOR_FIT_SECONDS},
        {"instability", VELMOR_FIT_INSTABILITY},
        {"nll_error", VELMOR_FIT_NLL_ERROR}};
    for (size_t k = 0; k < sizeof reals / sizeof reals[0]; k++)
        result_real(&result, reals[k].name, velmor_fit_real(fit, reals[k].key));
    result_string(&result, "end_message", velmor_fit_end_message(fit));

    SEXP eta = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)rows));
    velmor_fit_linear_predictor(fit, REAL(eta));
    result_set(&result, "linear_predictor", eta);
    SEXP marginal = PROTECT(Rf_allocMatrix(REALSXP, (int)rows, (int)categories));
    double *row_major = (double *)R_alloc(rows * categories > 0 ? rows * categories : 1,
                                          sizeof(double));
    velmor_fit_marginal_probabilities(fit, row_major);
    for (size_t i = 0; i < rows; i++)
        for (size_t c = 0; c < categories; c++)
            REAL(marginal)[i + c * rows] = row_major[i * categories + c];
    result_set(&result, "marginal_probabilities", marginal);
    UNPROTECT(2);

    SEXP ids = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)clusters));
    int64_t *engine_ids = (int64_t *)R_alloc(clusters > 0 ? clusters : 1, sizeof(int64_t));
    velmor_fit_cluster_ids(fit, engine_ids);
    for (size_t k = 0; k < clusters; k++) REAL(ids)[k] = (double)engine_ids[k];
    result_set(&result, "cluster_ids", ids);
    SEXP joint = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)clusters));
    velmor_fit_cluster_probabilities(fit, REAL(joint));
    result_set(&result, "cluster_probabilities", joint);
    UNPROTECT(2);

    return result_finish(&result);
}

/* ---- the entry ---- */

/* .Call("velmor_r_fit", response, covariates, columns, column_names, cluster, position,
 *       weight, ordinal, structure, likelihood, threads, start, max_iterations,
 *       max_evaluations, gradient_tolerance, trace)
 * response: doubles, one per row; covariates: doubles, rows x columns column-major (an R
 * matrix), at most INT_MAX rows; column_names: character(columns) or NULL; cluster: one
 * id per row, integers (not NA) or doubles (whole, within +-2^53); position, weight:
 * doubles per row or NULL; start: doubles or NULL; the rest scalars (integers,
 * gradient_tolerance a double). */
SEXP velmor_r_fit(SEXP response, SEXP covariates, SEXP columns, SEXP column_names,
                  SEXP cluster, SEXP position, SEXP weight, SEXP ordinal,
                  SEXP structure, SEXP likelihood, SEXP threads, SEXP start,
                  SEXP max_iterations, SEXP max_evaluations, SEXP gradient_tolerance,
                  SEXP trace) {
    R_xlen_t rows = XLENGTH(response);
    if (rows > INT_MAX) Rf_error("at most %d rows", INT_MAX);
    int column_count = scalar_integer(columns, "columns");
    if (column_count < 0) Rf_error("columns must be >= 0");
    need_doubles(response, rows, "response");
    need_doubles(covariates, rows * (R_xlen_t)column_count, "covariates");
    if (column_names != R_NilValue &&
        (TYPEOF(column_names) != STRSXP || XLENGTH(column_names) != column_count))
        Rf_error("column_names must be NULL or a character vector of length %d", column_count);
    if ((TYPEOF(cluster) != INTSXP && TYPEOF(cluster) != REALSXP) || XLENGTH(cluster) != rows)
        Rf_error("cluster must be an integer or double vector of length %lld", (long long)rows);
    need_optional_doubles(position, rows, "position");
    need_optional_doubles(weight, rows, "weight");
    if (start != R_NilValue && TYPEOF(start) != REALSXP) Rf_error("start must be NULL or doubles");
    int kind = scalar_integer(ordinal, "ordinal") ? VELMOR_ORDINAL : VELMOR_BINARY;
    int structure_code = scalar_integer(structure, "structure");
    int likelihood_code = scalar_integer(likelihood, "likelihood");
    int thread_count = scalar_integer(threads, "threads");
    int iteration_limit = scalar_integer(max_iterations, "max_iterations");
    int evaluation_limit = scalar_integer(max_evaluations, "max_evaluations");
    double tolerance = scalar_double(gradient_tolerance, "gradient_tolerance");
    progress_state progress = {scalar_integer(trace, "trace"), 0};

    /* The engine's layouts: covariates row-major, cluster ids as int64, names as C strings. */
    size_t n = (size_t)rows, p = (size_t)column_count;
    double *row_major = NULL;
    if (p > 0) {
        row_major = (double *)R_alloc(n * p > 0 ? n * p : 1, sizeof(double));
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < p; j++) row_major[i * p + j] = REAL(covariates)[i + j * n];
    }
    int64_t *ids = (int64_t *)R_alloc(n > 0 ? n : 1, sizeof(int64_t));
    for (size_t i = 0; i < n; i++) {
        if (TYPEOF(cluster) == INTSXP) {
            int id = INTEGER(cluster)[i];
            if (id == NA_INTEGER) Rf_error("cluster must not hold NA");
            ids[i] = id;
        } else {
            double id = REAL(cluster)[i];
            if (!(fabs(id) <= LARGEST_EXACT_ID) || id != floor(id))
                Rf_error("cluster ids must be whole numbers within +-2^53");
            ids[i] = (int64_t)id;
        }
    }
    const char **names = NULL;
    if (column_names != R_NilValue && p > 0) {
        names = (const char **)R_alloc(p, sizeof(const char *));
        for (size_t j = 0; j < p; j++) names[j] = CHAR(STRING_ELT(column_names, (R_xlen_t)j));
    }

    SEXP model_handle = PROTECT(handle_owner(free_model_handle));
    SEXP fit_handle = PROTECT(handle_owner(free_fit_handle));
    velmor_model *model = velmor_model_create();
    if (model == NULL) {
        UNPROTECT(2);
        return fault_list(VELMOR_E_MEMORY, "no memory for the model");
    }
    R_SetExternalPtrAddr(model_handle, model);

    int code = velmor_model_set_data(model, kind, 0, n, p, REAL(response), row_major, names, ids,
                                     optional_doubles(position), optional_doubles(weight));
    if (code == 0) code = velmor_model_set_structure(model, structure_code);
    if (code == 0) code = velmor_model_set_likelihood(model, likelihood_code);
    if (code == 0) code = velmor_model_set_threads(model, thread_count);
    if (code == 0 && start != R_NilValue)
        code = velmor_model_set_start(model, (size_t)XLENGTH(start), REAL(start));
    if (code == 0)
        code = velmor_model_set_limits(model, iteration_limit, evaluation_limit, tolerance);
    if (code == 0) code = velmor_model_set_progress(model, report_progress, &progress);
    SEXP result = R_NilValue;
    if (code != 0) {
        result = PROTECT(fault_list(code, velmor_model_message(model)));
    } else {
        velmor_fit *fit = NULL;
        code = velmor_fit_run(model, &fit);
        R_SetExternalPtrAddr(fit_handle, fit);
        if (fit == NULL)
            result = PROTECT(fault_list(code != 0 ? code : VELMOR_E_MEMORY,
                                        code != 0 ? velmor_model_message(model)
                                                  : "no memory for the result"));
        else if (code != 0)
            result = PROTECT(fault_list(code, velmor_fit_message(fit)));
        else
            result = PROTECT(fit_list(fit, &progress));
    }
    free_fit_handle(fit_handle);
    free_model_handle(model_handle);
    UNPROTECT(3);
    return result;
}

/* ---- rectangle probabilities ---- */

/* .Call("velmor_r_pmvn", lower, upper, matrix, covariance, abseps, releps, seed,
 *       max_points, method, threads, batch)
 * lower, upper: doubles, count x n R matrices (column-major, rows = rectangles) or
 * vectors of n for one rectangle; matrix: n x n doubles (an R matrix); covariance, method,
 * threads, batch: integers (batch 1: the batch entry even for one rectangle); abseps,
 * releps: doubles; seed, max_points: whole doubles within [0, 2^53], or NULL for the
 * engine's defaults. The engine checks the values. */
SEXP velmor_r_pmvn(SEXP lower, SEXP upper, SEXP matrix, SEXP covariance, SEXP abseps,
                   SEXP releps, SEXP seed, SEXP max_points, SEXP method, SEXP threads,
                   SEXP batch) {
    R_xlen_t entries = XLENGTH(matrix);
    size_t n = (size_t)floor(sqrt((double)entries) + 0.5);
    if (TYPEOF(matrix) != REALSXP || n == 0 || (R_xlen_t)(n * n) != entries)
        Rf_error("matrix must be a double n x n matrix");
    R_xlen_t cells = XLENGTH(lower);
    if (cells % (R_xlen_t)n != 0) Rf_error("lower must hold whole rows of %zu bounds", n);
    size_t count = (size_t)(cells / (R_xlen_t)n);
    need_doubles(lower, cells, "lower");
    need_doubles(upper, cells, "upper");
    velmor_mvn_options options;
    velmor_mvn_default_options(&options);
    options.abseps = scalar_double(abseps, "abseps");
    options.releps = scalar_double(releps, "releps");
    const double largest = LARGEST_EXACT_ID;
    if (seed != R_NilValue) {
        double value = scalar_double(seed, "seed");
        if (!(value >= 0 && value <= largest) || value != floor(value))
            Rf_error("seed must be a whole number within 0..2^53");
        options.seed = (uint64_t)value;
    }
    if (max_points != R_NilValue) {
        double value = scalar_double(max_points, "max_points");
        if (!(value >= 0 && value <= largest) || value != floor(value))
            Rf_error("max_points must be a whole number within 0..2^53");
        options.max_points = (uint64_t)value;
    }
    options.method = scalar_integer(method, "method");
    options.threads = scalar_integer(threads, "threads");
    int kind = scalar_integer(covariance, "covariance") ? VELMOR_MVN_COVARIANCE
                                                        : VELMOR_MVN_CORRELATION;
    int many = scalar_integer(batch, "batch") || count != 1;

    /* The engine's layouts: bounds and matrix row-major. */
    double *a = (double *)R_alloc(count * n, sizeof(double));
    double *b = (double *)R_alloc(count * n, sizeof(double));
    for (size_t r = 0; r < count; r++)
        for (size_t i = 0; i < n; i++) {
            a[r * n + i] = REAL(lower)[r + i * count];
            b[r * n + i] = REAL(upper)[r + i * count];
        }
    double *row_major = (double *)R_alloc(n * n, sizeof(double));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++) row_major[i * n + j] = REAL(matrix)[i + j * n];
    velmor_mvn_result *results =
        (velmor_mvn_result *)R_alloc(count > 0 ? count : 1, sizeof(velmor_mvn_result));
    char message[512] = "";
    int code = many ? velmor_mvn_probability_batch(count, n, a, b, row_major, kind, &options,
                                                   results, message, sizeof message)
                    : velmor_mvn_probability(n, a, b, row_major, kind, &options, results,
                                             message, sizeof message);
    if (code != 0 && code != VELMOR_E_TOLERANCE) return fault_list(code, message);

    result_list result = result_start(8);
    result_integer(&result, "code", code);
    result_string(&result, "message", message);
    SEXP value = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)count));
    SEXP log_value = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)count));
    SEXP error = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)count));
    SEXP method_name = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)count));
    SEXP points = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)count));
    SEXP codes = PROTECT(Rf_allocVector(INTSXP, (R_xlen_t)count));
    for (size_t r = 0; r < count; r++) {
        const char *name = velmor_mvn_method_name(results[r].method);
        REAL(value)[r] = results[r].value;
        REAL(log_value)[r] = results[r].log_value;
        REAL(error)[r] = results[r].error;
        SET_STRING_ELT(method_name, (R_xlen_t)r, Rf_mkChar(name != NULL ? name : ""));
        REAL(points)[r] = (double)results[r].points;
        INTEGER(codes)[r] = results[r].code;
    }
    result_set(&result, "value", value);
    result_set(&result, "log", log_value);
    result_set(&result, "error", error);
    result_set(&result, "method", method_name);
    result_set(&result, "points", points);
    result_set(&result, "codes", codes);
    UNPROTECT(6);
    return result_finish(&result);
}

/* ---- predictions from parameters ---- */

/* .Call("velmor_r_predict", response_kind, categories, parameters, covariates)
 * response_kind: 0 binary, 1 ordinal (the engine's codes); categories: 2 for binary, K for
 * ordinal; parameters: doubles, at least the intercept (binary) or the K - 1 cut-points
 * (ordinal) followed by one coefficient per column (any correlations after them are not
 * read); covariates: a double R matrix rows x columns. Returns list(code, message,
 * linear_predictor, probabilities (rows x categories)); with a fault the engine's outputs
 * are NaN and the message says which argument. */
SEXP velmor_r_predict(SEXP response_kind, SEXP categories, SEXP parameters, SEXP covariates) {
    int kind = scalar_integer(response_kind, "response_kind");
    int category_count = scalar_integer(categories, "categories");
    if (TYPEOF(covariates) != REALSXP || !Rf_isMatrix(covariates))
        Rf_error("covariates must be a double matrix");
    int rows = Rf_nrows(covariates), columns = Rf_ncols(covariates);
    if (kind != VELMOR_BINARY && kind != VELMOR_ORDINAL) Rf_error("response_kind must be 0 or 1");
    if (category_count < 2 || (kind == VELMOR_BINARY && category_count != 2))
        Rf_error("categories must be 2 for binary responses and at least 2 for ordinal ones");
    R_xlen_t needed = (R_xlen_t)columns + (kind == VELMOR_BINARY ? 1 : category_count - 1);
    if (TYPEOF(parameters) != REALSXP || XLENGTH(parameters) < needed)
        Rf_error("parameters must be a double vector of at least %lld entries", (long long)needed);

    size_t n = (size_t)rows, p = (size_t)columns, k = (size_t)category_count;
    double *row_major = (double *)R_alloc(n * p > 0 ? n * p : 1, sizeof(double));
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < p; j++) row_major[i * p + j] = REAL(covariates)[i + j * n];
    double *probability = (double *)R_alloc(n * k > 0 ? n * k : 1, sizeof(double));
    SEXP eta = PROTECT(Rf_allocVector(REALSXP, (R_xlen_t)n));
    int code = velmor_predict(kind, category_count, p, REAL(parameters), n, row_major,
                              n > 0 ? REAL(eta) : NULL, probability);
    SEXP marginal = PROTECT(Rf_allocMatrix(REALSXP, rows, category_count));
    for (size_t i = 0; i < n; i++)
        for (size_t c = 0; c < k; c++) REAL(marginal)[i + c * n] = probability[i * k + c];

    const char *message = code == 0 ? ""
        : code == VELMOR_E_NOT_FINITE ? "a covariate or parameter is not finite"
                                      : "the prediction's arguments are out of range";
    result_list result = result_start(4);
    result_integer(&result, "code", code);
    result_string(&result, "message", message);
    result_set(&result, "linear_predictor", eta);
    result_set(&result, "probabilities", marginal);
    SEXP list = result_finish(&result);
    UNPROTECT(2);
    return list;
}

/* The engine's version, "major.minor.patch". */
SEXP velmor_r_engine_version(void) {
    return Rf_mkString(velmor_engine_version());
}
