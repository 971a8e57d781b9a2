/* velmor_engine.h: the fitting engine, maximum-likelihood fits of binary and ordinal
 * multivariate probit models to clustered data, behind a plain C interface for hosts that
 * load the library by name (Python's ctypes, R's .Call, C, C++).
 *
 * Model. Observation i of a cluster has a latent standard normal variable; a binary
 * response is 1 when it lies below the linear predictor eta_i = intercept + x_i'b
 * (P(y = 1) = Phi(eta)), an ordinal response c in 1..K when it lies between the
 * cut-points, P(y <= c) = Phi(cut_c + x_i'b) (no intercept). The latent variables of a
 * cluster are independent, exchangeable (one rho in [0, 1)), AR(1) (rho^|t - u| by the
 * positions t, u of the observations, rho in (-1, 1)) or unstructured (one correlation
 * per pair of distinct positions, a positive definite matrix).
 *
 * Use. Create a model, give it the data and the options, fit it, read the result:
 *
 *     velmor_model *model = velmor_model_create();
 *     velmor_model_set_data(model, VELMOR_BINARY, 0, rows, columns, y, x, names, id,
 *                           NULL, NULL);
 *     velmor_model_set_structure(model, VELMOR_EXCHANGEABLE);
 *     velmor_fit *fit = NULL;
 *     if (velmor_fit_run(model, &fit) == 0) { ... velmor_fit_estimates(fit, b); ... }
 *     velmor_fit_free(fit);
 *     velmor_model_free(model);
 *
 * Every function that can fail returns a fault code (0 = success) and keeps a message
 * that says what was wrong (velmor_model_message, velmor_fit_message); nothing is
 * printed and no exception leaves the library. A model copies the caller's arrays. Its
 * setters must not run while the model is being fitted; any number of fits of one model
 * or of different models may run at once in different threads, each on its own thread
 * pool, and their results do not depend on each other or on the number of threads.
 *
 * Parameter vector (natural scale, the order of every array below): the intercept
 * (binary) or the K - 1 cut-points (ordinal), the coefficients of the covariate columns
 * in their order, then the correlations: none (independence), rho (exchangeable, AR(1)),
 * r12, r13, ..., r1d, r23, ..., r(d-1)d (unstructured, d distinct positions in the data).
 * Matrices are p x p, row-major. */
#ifndef VELMOR_ENGINE_H
#define VELMOR_ENGINE_H

#include <stddef.h>
#include <stdint.h>

#if defined(VELMOR_ENGINE_BUILD)
#define VELMOR_ENGINE_API __attribute__((visibility("default")))
#else
#define VELMOR_ENGINE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct velmor_model velmor_model; /* data, model and options */
typedef struct velmor_fit velmor_fit;     /* the result of one fit */

enum velmor_response { VELMOR_BINARY = 0, VELMOR_ORDINAL = 1 };

enum velmor_structure {
    VELMOR_INDEPENDENCE = 0,
    VELMOR_EXCHANGEABLE = 1,
    VELMOR_AR1 = 2,
    VELMOR_UNSTRUCTURED = 3
};

/* The likelihood the fit maximises (a model's default: EXACT).
 * EXACT: the model's own cluster probabilities, each a deterministic function of the
 * parameters, smooth in them, its log accurate also where it underflows (logs are summed):
 * independence, products of normal probabilities; exchangeable, the one-dimensional
 * integral over the common factor (to 1e-9 relative); AR(1), the forward recursion of the latent Markov chain
 * over the positions (a fixed Gauss-Legendre rule on each interval, about 1e-10 relative);
 * unstructured, the bivariate and trivariate integrals up to 3 observations, beyond them
 * separation of variables on a fixed lattice rule with fixed shifts and a variable order
 * per pattern, orders and rules fixed at the start (rules raised until the nll's
 * estimated error is at most 1e-2) and again at the estimates (at most 1e-3, reported as
 * VELMOR_FIT_NLL_ERROR), from where the minimiser goes on. AR(1) and unstructured
 * clusters of up to 50 observations.
 * APPROX: the cluster probabilities of the library's fitting drivers (exact for
 * independence and exchangeable, the first-order approximation for AR(1) and unstructured,
 * with the orders of clusters beyond 7 drawn once per pattern from a fixed seed, so that
 * the objective is deterministic); AR(1) and unstructured clusters of up to 19
 * observations. */
enum velmor_likelihood { VELMOR_LIKELIHOOD_APPROX = 0, VELMOR_LIKELIHOOD_EXACT = 1 };
/* "approx", "exact"; NULL for an unknown value. */
VELMOR_ENGINE_API const char *velmor_likelihood_name(int likelihood);

/* Fault codes. */
enum velmor_code {
    VELMOR_OK = 0,
    /* data */
    VELMOR_E_LENGTHS = 1,          /* arrays disagree in length or are missing */
    VELMOR_E_EMPTY = 2,            /* no rows */
    VELMOR_E_NOT_FINITE = 3,       /* a covariate, position or weight is NaN or infinite;
                                      a NaN bound or a non-finite matrix entry */
    VELMOR_E_RESPONSE = 4,         /* a response is not one of the categories */
    VELMOR_E_CATEGORIES = 5,       /* fewer than two categories, or one no row uses */
    VELMOR_E_CLUSTER_SIZE = 6,     /* a cluster has more rows than the structure allows
                                      (AR(1), unstructured: 50 under the exact likelihood,
                                      19 under approx) */
    VELMOR_E_DUPLICATE_POSITION = 7, /* two rows of a cluster share a position */
    VELMOR_E_WEIGHT = 8,           /* a weight is not > 0, or varies within a cluster */
    VELMOR_E_ARGUMENT = 9,         /* an argument outside its range, a null pointer, no data */
    VELMOR_E_MEMORY = 10,          /* storage could not be had */
    VELMOR_E_RANK = 11,            /* the covariate columns and the intercept (binary) or the
                                      cut-points (ordinal) are linearly dependent: a column
                                      with fewer than two distinct values, or one whose
                                      squared correlation with a combination of the earlier
                                      columns is 1 to within 1e-10 */
    VELMOR_E_TASK = 20,            /* a task of the thread pool failed */
    /* likelihood */
    VELMOR_E_PARAMETER_LENGTH = 30, /* a parameter vector of the wrong length */
    VELMOR_E_PARAMETER_NOT_FINITE = 31,
    VELMOR_E_INADMISSIBLE = 32,    /* cut-points not increasing, a correlation out of range,
                                      a correlation matrix not positive definite */
    VELMOR_E_PROBABILITY = 33,     /* a cluster probability is not finite and positive */
    VELMOR_E_APPROXIMATION = 34,   /* the first-order approximation failed on a cluster */
    /* start values */
    VELMOR_E_START = 40,           /* a start vector of the wrong length or inadmissible */
    /* rectangle probabilities */
    VELMOR_E_NOT_PSD = 50,         /* a correlation or covariance matrix that is not positive
                                      semi-definite */
    VELMOR_E_TOLERANCE = 51,       /* the tolerance was not met within max_points: value and
                                      error are the last estimate */
    /* inference (a fit with estimates but no standard errors) */
    VELMOR_E_NOT_POSITIVE_DEFINITE = 82 /* no standard errors: the observed information is
                                           not positive definite, the estimates lie on the
                                           edge of the parameter space (a correlation within
                                           1e-6 of its bound, a correlation matrix singular to
                                           within 1e-6 of a conditional variance:
                                           VELMOR_FIT_BOUNDARY), or the covariates separate
                                           the responses (VELMOR_FIT_SEPARATION) */
};

/* ---- the model ---- */

/* A model without data (structure exchangeable, likelihood exact, all cores, default
 * start and limits); NULL only when no memory is to be had. */
VELMOR_ENGINE_API velmor_model *velmor_model_create(void);
VELMOR_ENGINE_API void velmor_model_free(velmor_model *model);

/* The data, copied. rows observations; response: 0/1 (binary) or 1..K (ordinal, K =
 * categories, or 0 to take the largest response); covariates: rows x columns, row-major
 * (NULL when columns is 0); column_names: columns names (NULL for x1, x2, ...); cluster:
 * the cluster id of each row, in any order (rows are grouped by id, clusters in the order
 * their ids first appear); position: the position (time) of each row, or NULL (then a
 * row's position is its place within its cluster, in the given order; with positions the
 * rows of a cluster are sorted by them); weight: the case weight of each row, the same on
 * every row of a cluster, or NULL. Replaces earlier data and resets the start; after a
 * fault the model has no data. The covariate columns must be linearly independent of
 * each other and of the intercept (binary) or the cut-points (ordinal); otherwise
 * VELMOR_E_RANK with a message naming them: "covariate 'x2' is constant (1.5 on every
 * row; collinear with the intercept)", "covariate 'x2' is zero on every row",
 * "covariates are linearly dependent: 'x3' duplicates 'x1'" (or "is a multiple of 'x1'",
 * "is a combination of 'x1', 'x2' and the intercept"), the first such column in order. */
VELMOR_ENGINE_API int velmor_model_set_data(velmor_model *model, int response_kind, int categories,
                                            size_t rows, size_t columns, const double *response,
                                            const double *covariates, const char *const *column_names,
                                            const int64_t *cluster, const double *position,
                                            const double *weight);

/* One of enum velmor_structure; resets the start. */
VELMOR_ENGINE_API int velmor_model_set_structure(velmor_model *model, int structure);
/* One of enum velmor_likelihood; keeps the start. */
VELMOR_ENGINE_API int velmor_model_set_likelihood(velmor_model *model, int likelihood);
/* Threads of a fit's pool; 0 (the default) for all cores. */
VELMOR_ENGINE_API int velmor_model_set_threads(velmor_model *model, int threads);
/* Start values on the natural scale, p of them (velmor_model_parameter_count), admissible
 * (increasing cut-points, correlations inside their range; an exchangeable rho of 0 or a
 * matrix on the edge is moved just inside); NULL for the default start: the intercept or
 * cut-points Phi^-1 of the weighted shares P(y = 1) or P(y <= c), coefficients 0, and
 * correlations from the within-cluster products of the responses centred at their mean,
 * divided by their slope at zero correlation, (sum_c phi(cut_c))^2 (exchangeable: all
 * pairs of a cluster; AR(1): neighbouring rows, to the power 1 / mean gap; unstructured:
 * each pair of positions, 0 where no cluster holds both), held within +-0.95 and then
 * moved inside the admissible range. */
VELMOR_ENGINE_API int velmor_model_set_start(velmor_model *model, size_t count, const double *start);
/* Limits of the minimiser: iterations (default 500), evaluations of the likelihood with
 * its gradient (default 5000), largest gradient component deemed converged, in the
 * minimiser's unconstrained parameters (default 1e-6). A value <= 0 keeps the default. */
VELMOR_ENGINE_API int velmor_model_set_limits(velmor_model *model, int max_iterations,
                                              int max_evaluations, double gradient_tolerance);
/* Called before the first iteration (0) and after each, with the negative
 * log-likelihood and the largest gradient component; a non-zero return cancels the fit
 * (end code VELMOR_END_CANCELLED, estimates of the last iteration). NULL for none. The
 * callback runs on the thread that called velmor_fit_run. */
typedef int (*velmor_progress_fn)(void *user, int iteration, double nll, double gradient_norm);
VELMOR_ENGINE_API int velmor_model_set_progress(velmor_model *model, velmor_progress_fn progress,
                                                void *user);

/* The number of parameters of the model as it stands (0 without data), and the name of
 * parameter i (from 0): "intercept" or "cut-point 1", ..., the column names, "rho" or
 * "r12", "r13", ... (with ten or more positions "r1_2", ...); NULL for i out of range. */
VELMOR_ENGINE_API size_t velmor_model_parameter_count(const velmor_model *model);
VELMOR_ENGINE_API const char *velmor_model_parameter_name(const velmor_model *model, size_t i);
/* Counts of the data: rows, clusters, distinct patterns under the structure, categories. */
VELMOR_ENGINE_API size_t velmor_model_row_count(const velmor_model *model);
VELMOR_ENGINE_API size_t velmor_model_cluster_count(const velmor_model *model);
VELMOR_ENGINE_API size_t velmor_model_pattern_count(const velmor_model *model);
VELMOR_ENGINE_API int velmor_model_categories(const velmor_model *model);
/* The message of the last call on the model that failed ("" after success); valid until
 * the next call on the model. */
VELMOR_ENGINE_API const char *velmor_model_message(const velmor_model *model);

/* The negative log-likelihood under the model's likelihood at natural parameters (p of
 * them) and, when gradient is not NULL, its gradient by them (p entries), on the model's
 * thread count; NaN in both after a fault. Under EXACT the unstructured clusters' variable
 * orders and lattice rules are fixed at these parameters, as a fit fixes them at its
 * estimates. */
VELMOR_ENGINE_API int velmor_model_nll(const velmor_model *model, const double *parameters,
                                       double *nll, double *gradient);

/* ---- the fit ---- */

/* Fits the model. *fit receives a result object whenever memory allows, also when the fit
 * fails (it then holds the code and message and no estimates). Returns 0 when the
 * minimiser ran, whether or not it converged (see the end code), and the fault code of the
 * data, the start or the likelihood otherwise. A converged BFGS run ends with one Newton
 * step on the observed information (taken when the information is positive definite, the
 * step small and the gradient lowered; not on the first-order approximation's kinks, approx
 * AR(1) and unstructured), so that the estimates are the optimum's to rounding wherever
 * the minimiser stopped. */
VELMOR_ENGINE_API int velmor_fit_run(const velmor_model *model, velmor_fit **fit);
VELMOR_ENGINE_API void velmor_fit_free(velmor_fit *fit);

/* The fault code of the run (0 when it ran) and its message; when the run succeeded but
 * gave no standard errors, the message says why. */
VELMOR_ENGINE_API int velmor_fit_code(const velmor_fit *fit);
VELMOR_ENGINE_API const char *velmor_fit_message(const velmor_fit *fit);

/* End codes of the minimiser; 0 and 1 are convergence. */
enum velmor_end {
    VELMOR_END_GRADIENT = 0,       /* the largest gradient component is within tolerance */
    VELMOR_END_VALUE_CHANGE = 1,   /* the relative change of the nll is within tolerance */
    VELMOR_END_ITERATIONS = 2,     /* the iteration limit was reached */
    VELMOR_END_EVALUATIONS = 3,    /* the evaluation limit was reached */
    VELMOR_END_LINE_SEARCH = 4,    /* no step along the search direction lowers the nll */
    VELMOR_END_NOT_FINITE = 5,     /* the nll stayed NaN or infinite however short the step */
    VELMOR_END_CANCELLED = 6,      /* the progress callback cancelled the fit */
    VELMOR_END_OBJECTIVE_FAULT = 7, /* the likelihood reported a fault */
    VELMOR_END_START = 8,          /* the nll or gradient at the start is not finite */
    VELMOR_END_ARGUMENT = 9        /* options out of range */
};

/* Integer facts of a fit. */
enum velmor_fit_integer {
    VELMOR_FIT_PARAMETERS = 0,     /* p */
    VELMOR_FIT_OBSERVATIONS = 1,   /* rows (n of the BIC) */
    VELMOR_FIT_CLUSTERS = 2,
    VELMOR_FIT_PATTERNS = 3,
    VELMOR_FIT_CATEGORIES = 4,     /* 2 for binary */
    VELMOR_FIT_CONVERGED = 5,      /* 1 or 0 */
    VELMOR_FIT_END_CODE = 6,       /* enum velmor_end; -1 when the minimiser did not run */
    VELMOR_FIT_ITERATIONS = 7,
    VELMOR_FIT_EVALUATIONS = 8,    /* evaluations of the likelihood with its gradient */
    VELMOR_FIT_HAS_STD_ERRORS = 9, /* 1 when the observed information is positive definite,
                                      the estimates lie inside the parameter space and the
                                      responses are not separated */
    VELMOR_FIT_STRUCTURE = 10,     /* enum velmor_structure */
    VELMOR_FIT_LIKELIHOOD = 11,    /* enum velmor_likelihood: the likelihood maximised */
    VELMOR_FIT_THREADS = 12,       /* threads the fit ran on */
    VELMOR_FIT_RESPONSE = 13,      /* enum velmor_response */
    VELMOR_FIT_SEPARATION = 14,    /* 1 when the covariates separate the responses: the
                                      estimates run off to infinity along a direction that
                                      classifies them perfectly or quasi-perfectly (see
                                      below); standard errors withheld */
    VELMOR_FIT_BOUNDARY = 15       /* 1 when a correlation estimate lies on the edge of its
                                      range or the correlation matrix is singular at the
                                      estimates (see VELMOR_E_NOT_POSITIVE_DEFINITE);
                                      standard errors withheld */
};
/* Separation. After the minimiser, whatever its end code, the fit looks for a
 * certificate along directions d of its coefficients (those of large effect |b_j| sd(x_j)
 * alone, all of them, each alone): the scores x'd, oriented so that higher responses go
 * with higher scores, are not all equal, and for every dichotomy y <= c against y > c
 * (binary: y = 0 against y = 1) the highest score below is at most the lowest above. Such
 * data have no finite maximum-likelihood estimates (moving along d never lowers the
 * likelihood of a cluster and raises some), so the flag never fires on data whose
 * estimates exist; it may miss separation along a direction far from the fitted one. The
 * fit's message then reads "the responses are separated by the covariates (x1, x2):
 * estimates diverge; standard errors withheld", "the responses are quasi-completely
 * separated by the covariate (x): ..." (rows tied at every threshold), ordinal "the
 * responses y > 2 are separated from y <= 2 by the covariate (x): ..." (the first
 * cut-point whose two groups do not meet), naming the covariates of large effect; a
 * boundary reason follows after "; ". 0 for both keys when the fit failed. */
/* Real facts of a fit (NaN when the run failed). */
enum velmor_fit_real {
    VELMOR_FIT_NLL = 0,            /* minimised negative log-likelihood */
    VELMOR_FIT_LOGLIK = 1,         /* -nll */
    VELMOR_FIT_AIC = 2,            /* 2 nll + 2 p */
    VELMOR_FIT_BIC = 3,            /* 2 nll + p log(observations) */
    VELMOR_FIT_GRADIENT_NORM = 4,  /* largest gradient component at the estimates, in the
                                      minimiser's unconstrained parameters */
    VELMOR_FIT_SECONDS = 5,        /* wall time of the whole fit */
    VELMOR_FIT_INSTABILITY = 6,    /* scaled difference of two Richardson estimates of the
                                      information (small: the step was stable) */
    VELMOR_FIT_NLL_ERROR = 7       /* estimated numerical error of the minimised nll: the
                                      sum over clusters of weight x the error bound of
                                      log p for the deterministic methods, plus three
                                      standard errors of the lattice clusters' part (their
                                      shifts are independent, so these add in quadrature);
                                      NaN for approx AR(1) and unstructured fits, whose
                                      error against the model is not estimated */
};
/* -1 (integers) or NaN (reals) for an unknown key or a NULL fit. */
VELMOR_ENGINE_API long velmor_fit_integer(const velmor_fit *fit, int key);
VELMOR_ENGINE_API double velmor_fit_real(const velmor_fit *fit, int key);
/* The minimiser's end message, e.g. "converged: the gradient is within tolerance". */
VELMOR_ENGINE_API const char *velmor_fit_end_message(const velmor_fit *fit);
/* Parameter name i (from 0), as velmor_model_parameter_name; NULL out of range. */
VELMOR_ENGINE_API const char *velmor_fit_parameter_name(const velmor_fit *fit, size_t i);

/* Arrays of a fit, copied into the caller's storage of the stated size. Each returns 0,
 * VELMOR_E_ARGUMENT for a NULL pointer or a fit without estimates, and
 * VELMOR_E_NOT_POSITIVE_DEFINITE for the standard-error arrays of a fit without them
 * (which are then filled with NaN). robust = 0: model-based (inverse observed
 * information), robust = 1: the cluster-robust sandwich. */
VELMOR_ENGINE_API int velmor_fit_estimates(const velmor_fit *fit, double *estimates);       /* p */
VELMOR_ENGINE_API int velmor_fit_gradient(const velmor_fit *fit, double *gradient);         /* p, natural scale */
VELMOR_ENGINE_API int velmor_fit_covariance(const velmor_fit *fit, int robust, double *covariance); /* p x p */
/* Standard errors, z = estimate / se, two-sided normal p-values and 95 % Wald limits. */
VELMOR_ENGINE_API int velmor_fit_wald(const velmor_fit *fit, int robust, double *se, double *z,
                                      double *p_value, double *lower, double *upper); /* p each */

/* Predictions at the estimates, in the caller's row order of velmor_model_set_data:
 * the linear predictor x_i'b (plus the intercept for binary models) per row; the marginal
 * probability of each category per row (rows x categories, row-major; binary: P(0),
 * P(1)); per cluster (in order of first appearance) its id and the joint probability of
 * its observed responses under the fitted likelihood. */
VELMOR_ENGINE_API int velmor_fit_linear_predictor(const velmor_fit *fit, double *eta);            /* rows */
VELMOR_ENGINE_API int velmor_fit_marginal_probabilities(const velmor_fit *fit, double *probability); /* rows x categories */
VELMOR_ENGINE_API int velmor_fit_cluster_ids(const velmor_fit *fit, int64_t *ids);                /* clusters */
VELMOR_ENGINE_API int velmor_fit_cluster_probabilities(const velmor_fit *fit, double *probability); /* clusters */

/* Linear predictor and marginal category probabilities of covariate rows (rows x columns,
 * row-major, the model's columns in order) at natural parameters: the first 1 + columns
 * (binary: intercept, coefficients) or categories - 1 + columns (ordinal: cut-points,
 * coefficients) of a fit's estimates; any correlation parameters after them are not read.
 * The formula of velmor_fit_linear_predictor and velmor_fit_marginal_probabilities, bit
 * for bit. eta: rows entries (the intercept included for binary models); probability:
 * rows x categories, row-major (binary: P(0), P(1)). Either output may be NULL. 0,
 * VELMOR_E_ARGUMENT (NULL parameters or covariates with rows, columns > 0; categories < 2,
 * or not 2 for binary; response_kind unknown), VELMOR_E_NOT_FINITE (a covariate or
 * parameter not finite; every output entry NaN), VELMOR_E_INADMISSIBLE (ordinal
 * cut-points not strictly increasing). */
VELMOR_ENGINE_API int velmor_predict(int response_kind, int categories, size_t columns,
                                     const double *parameters, size_t rows,
                                     const double *covariates, double *eta, double *probability);

/* ---- fits over partitions ---- */

/* A data set too large for one process is split by cluster into partitions (every row of
 * a cluster in one partition), each held by a model of its own, e.g. on the workers of a
 * cluster of machines. A driver runs the engine's fit with velmor_partitioned_fit_run: the
 * same start, minimiser, refinement and inference as velmor_fit_run, with a callback that
 * evaluates every partition at the parameter vector it is given (velmor_partition_evaluate
 * on each partition's model) and returns the sums. Sums over partitions must be formed in
 * one fixed order (partition 1, 2, ...), so that the fit is deterministic; the result
 * equals velmor_fit_run on all the data up to the order of the floating-point sums
 * (estimates to about 1e-8), except for exact unstructured fits with 4 or more positions,
 * whose lattice rules are fixed per partition (they differ within the nll error figure).
 *
 * Worker:  velmor_model_create; velmor_model_set_partition (positions of the whole data);
 *          velmor_model_set_data (the partition's rows); set_structure, set_likelihood,
 *          set_threads as the fit's; velmor_partition_statistics once;
 *          velmor_partition_evaluate on every request of the driver.
 * Driver:  a shape model (any partition's model, or one holding any rows of the data, set
 *          up as the workers' and with the fit's start, limits and progress callback); the
 *          statistics of all partitions summed; velmor_partitioned_fit_run. */

/* Marks the model as one partition of a larger data set and fixes the positions the
 * unstructured correlations index, so that every partition has the parameter layout of
 * the whole. Given before the data (VELMOR_E_ARGUMENT when the model holds data).
 * position_count: the distinct positions of the whole data set (>= 1); positions: those
 * values, strictly increasing, or NULL for data without positions (a row's position is then
 * its place in its cluster, 1..position_count). velmor_model_set_data then accepts rows in
 * which some category does not occur (categories must then be given for ordinal data: the
 * K of the whole data set) and rejects, with VELMOR_E_ARGUMENT naming the row, a position
 * that is not one of the given values (or a cluster larger than position_count without
 * positions); the categories and the covariates' rank are checked on the whole data from
 * the summed statistics by velmor_partitioned_fit_run. position_count 0 (positions
 * ignored) makes the model an ordinary one again. */
VELMOR_ENGINE_API int velmor_model_set_partition(velmor_model *model, size_t position_count,
                                                 const double *positions);

/* The additive statistics of the model's data under its structure, from which a fit over
 * partitions forms the default start and checks the whole data set: counts (partitions,
 * rows, clusters, patterns), a fingerprint of the layout (response kind, categories,
 * columns, structure, likelihood, positions: with their squares, so that unequal layouts
 * do not sum to a plausible one), the weighted category counts, the within-cluster products
 * of the responses and their pair counts for the correlation start, and the cross-product
 * of the intercept and covariate columns for the rank check. The count depends on the
 * categories, columns, structure and positions only (the same on every partition of one
 * fit); 0 without data. statistics: velmor_partition_statistic_count(model) entries. The
 * caller adds the partitions' vectors entry by entry, in partition order, and passes the
 * sum to velmor_partitioned_fit_run. 0, VELMOR_E_ARGUMENT (NULL, no data). */
VELMOR_ENGINE_API size_t velmor_partition_statistic_count(const velmor_model *model);
VELMOR_ENGINE_API int velmor_partition_statistics(const velmor_model *model, double *statistics);

/* Requests of a fit over partitions. */
enum velmor_partition_request {
    VELMOR_PARTITION_GRADIENT = 0,       /* nll and gradient, with the derivatives the
                                            minimiser uses */
    VELMOR_PARTITION_LOCAL_GRADIENT = 1, /* nll and gradient, approx AR(1) and unstructured
                                            differences on the short step that follows the
                                            approximation's local slope (as 0 otherwise) */
    VELMOR_PARTITION_SCORES = 2,         /* nll, gradient, score outer products, nll error
                                            parts: at the estimates */
    VELMOR_PARTITION_REFINE = 3          /* exact unstructured clusters of 4 or more: orders
                                            and lattice rules fixed at the parameters, rules
                                            raised to the target; then nll and changed */
};

/* One partition's part of a request, at natural parameters (count = p, the model's
 * parameter count, else VELMOR_E_PARAMETER_LENGTH). The model keeps its likelihood (and
 * the rules that REFINE fixed) between calls, until its data, structure, likelihood or
 * threads change; calls on one model must not overlap. Outputs (each may be NULL, then not
 * written; the entry writes only those its request produces):
 *   nll: the partition's negative log-likelihood (every request);
 *   gradient: p entries, its gradient by the natural parameters (GRADIENT, LOCAL_GRADIENT,
 *     SCORES);
 *   score_outer: p x p, row-major, sum over the partition's clusters of w^2 s s', s = the
 *     cluster's d log p / d natural, w its weight (SCORES): the meat of the cluster-robust
 *     covariance;
 *   nll_error_linear, nll_error_squares: the nll error figure's parts (SCORES): the sum of
 *     the deterministic clusters' bounds, and the sum of squares of the lattice clusters'
 *     three standard errors; the whole figure is linear + sqrt(squares) of the sums over
 *     partitions (NaN parts: not estimated);
 *   changed: 1 when REFINE changed an order or a rule, else 0 (REFINE).
 * target: REFINE only, the nll error figure the whole fit aims at divided by its number of
 * clusters; the partition raises its rules until its own figure is at most target x its
 * clusters (so the partitions' figures combined stay within the whole's target). Faults:
 * VELMOR_E_ARGUMENT (NULL model or parameters, no data, an unknown request, a target not
 * finite and >= 0 for REFINE), VELMOR_E_PARAMETER_LENGTH, and the likelihood's faults
 * (VELMOR_E_PARAMETER_NOT_FINITE, VELMOR_E_INADMISSIBLE, VELMOR_E_PROBABILITY,
 * VELMOR_E_APPROXIMATION), message in velmor_model_message; outputs are then NaN. */
VELMOR_ENGINE_API int velmor_partition_evaluate(velmor_model *model, int request, size_t count,
        const double *parameters, double target, double *nll, double *gradient,
        double *score_outer, double *nll_error_linear, double *nll_error_squares, int *changed);

/* The driver's callback: one request over all partitions. It evaluates every partition
 * (velmor_partition_evaluate with the same request, count, parameters and target) and
 * writes the sums over partitions, formed in partition order, into the outputs that are not
 * NULL (changed: 1 when any partition's is 1). The driver passes NULL for the outputs the
 * request does not produce. Returns 0, or the fault code of the first partition (in
 * partition order) that failed, with its message written to message (message_size bytes,
 * terminated; may be left empty). Codes VELMOR_E_PARAMETER_NOT_FINITE,
 * VELMOR_E_INADMISSIBLE, VELMOR_E_PROBABILITY and VELMOR_E_APPROXIMATION mark a point the
 * likelihood cannot take, as in a fit on one machine (the minimiser steps back from it);
 * any other non-zero code (e.g. VELMOR_E_TASK for partitions that could not be evaluated)
 * ends the fit with that code and message. Called on the thread that called
 * velmor_partitioned_fit_run, one request at a time. */
typedef int (*velmor_partition_fn)(void *user, int request, size_t count, const double *parameters,
        double target, double *nll, double *gradient, double *score_outer,
        double *nll_error_linear, double *nll_error_squares, int *changed,
        char *message, size_t message_size);

/* Fits the model whose partitions the callback evaluates. shape: a model set up as every
 * partition's (velmor_model_set_partition, data, structure, likelihood) and holding the
 * fit's start, limits and progress callback; its rows are not read. statistics: the
 * partitions' velmor_partition_statistics summed (statistic_count entries, which must be
 * velmor_partition_statistic_count(shape)). The statistics are checked first: a layout
 * that differs between partitions (other categories, columns, structure, likelihood or
 * positions: VELMOR_E_ARGUMENT naming it), a category no row of the whole data uses
 * (VELMOR_E_CATEGORIES), dependent covariate columns (VELMOR_E_RANK). The result is an
 * ordinary fit: every accessor works on it, with VELMOR_FIT_OBSERVATIONS, _CLUSTERS and
 * _PATTERNS the sums over partitions (patterns are found per partition), VELMOR_FIT_THREADS
 * 0 and VELMOR_FIT_SEPARATION 0 (not checked); velmor_fit_linear_predictor,
 * velmor_fit_marginal_probabilities, velmor_fit_cluster_ids and
 * velmor_fit_cluster_probabilities return VELMOR_E_ARGUMENT (the rows are elsewhere:
 * velmor_predict at the estimates gives the predictions). Returns as velmor_fit_run; a
 * fault of the callback is the fit's code, its message prefixed by "partition evaluation
 * failed: ". */
VELMOR_ENGINE_API int velmor_partitioned_fit_run(const velmor_model *shape, size_t statistic_count,
        const double *statistics, velmor_partition_fn evaluate, void *user, velmor_fit **fit);

/* ---- rectangle probabilities ---- */

/* P(lower < X < upper) for a zero-mean normal vector X with a correlation or covariance
 * matrix; bounds may be -inf or +inf. Every entry returns the probability, its log
 * (accurate where the probability underflows), an estimate of its absolute error, the
 * method that ran and a fault code. The methods: the normal function (n = 1), the
 * bivariate and trivariate integrals (n = 2, 3; about 1e-15 and 1e-14), the one-factor
 * integral (exchangeable included) and the Markov forward recursion (one-dimensional
 * quadratures, about 1e-14), and separation of variables on randomized lattice rules for
 * any other matrix (to abseps / releps, with random shifts from the seed). The same call
 * gives the same bits, whatever the thread count. Faults: VELMOR_E_NOT_FINITE (a NaN
 * bound, a non-finite matrix entry), VELMOR_E_ARGUMENT (n = 0, a null array, lower >
 * upper, an unknown matrix_kind or method, an asymmetry beyond 1e-12, a correlation
 * diagonal entry other than 1, a negative variance, options out of range, a named method
 * that does not fit the dimension or the matrix), VELMOR_E_MEMORY, VELMOR_E_TASK,
 * VELMOR_E_NOT_PSD, VELMOR_E_TOLERANCE. */

/* Methods of the rectangle-probability entries. AUTO picks by dimension and structure:
 * n = 1 normal, 2 bivariate, 3 trivariate, then one-factor (exchangeable included),
 * Markov (AR(1) in the given order), else the lattice method. */
enum velmor_mvn_method {
    VELMOR_MVN_AUTO = 0, VELMOR_MVN_NORMAL = 1, VELMOR_MVN_BIVARIATE = 2,
    VELMOR_MVN_TRIVARIATE = 3, VELMOR_MVN_FACTOR = 4, VELMOR_MVN_MARKOV = 5,
    VELMOR_MVN_LATTICE = 6
};
/* What the matrix argument holds. */
enum velmor_mvn_matrix { VELMOR_MVN_CORRELATION = 0, VELMOR_MVN_COVARIANCE = 1 };

typedef struct velmor_mvn_options {
    double abseps;       /* absolute tolerance of the lattice method, default 1e-6 */
    double releps;       /* relative tolerance, default 0 */
    uint64_t seed;       /* seed of the lattice method's random shifts, default 20261222 */
    uint64_t max_points; /* integrand evaluations the lattice method may spend, default 2^25 */
    int method;          /* enum velmor_mvn_method, default VELMOR_MVN_AUTO */
    int threads;         /* batch entries: threads, 0 = all cores (results never depend on it) */
} velmor_mvn_options;

typedef struct velmor_mvn_result {
    double value;        /* P(lower < X < upper) */
    double log_value;    /* log P, accurate where P underflows; -inf when P = 0 */
    double error;        /* estimated absolute error of value */
    uint64_t points;     /* integrand evaluations (lattice method; 0 for the others) */
    int method;          /* the method that ran (enum velmor_mvn_method) */
    int code;            /* 0, or this rectangle's fault code (51: tolerance not met, value
                            and error are the last estimate; other faults: NaN values) */
} velmor_mvn_result;

/* Fills options with the defaults above (nothing for NULL). */
VELMOR_ENGINE_API void velmor_mvn_default_options(velmor_mvn_options *options);
/* "auto", "normal", "bivariate", "trivariate", "factor", "markov", "lattice"; NULL for others. */
VELMOR_ENGINE_API const char *velmor_mvn_method_name(int method);

/* One rectangle. matrix: n x n row-major, full (both triangles read, symmetric within 1e-12),
 * a correlation matrix or (matrix_kind COVARIANCE) a covariance matrix (bounds then in the
 * variables' own scale; a variable of variance 0 is the constant 0). options NULL = defaults.
 * Returns 0 or a fault code; message (message_size bytes, may be NULL/0) gets a sentence
 * naming the argument and index, e.g. "lower[2] = 1.5 is above upper[2] = 0.5" ("" after
 * success; cut to message_size - 1 bytes, always terminated). The options are checked
 * first, then the matrix, then the bounds. A covariance matrix is scaled to correlations
 * s_ij / (sd_i sd_j) (its symmetry and the bound 1 are checked on these) and the bounds
 * by the standard deviations; a variable of variance 0 must have covariances 0 (else
 * VELMOR_E_NOT_PSD), gives a factor 1 when lower < 0 < upper and P = 0 (log -inf)
 * otherwise, and is left out when the method is chosen; with none left P is 1 or 0 and no
 * method runs (method: the one named, NORMAL for AUTO). A matrix that is not positive
 * semi-definite beyond an entry of modulus above 1 is found by the method that meets it. */
VELMOR_ENGINE_API int velmor_mvn_probability(size_t n, const double *lower, const double *upper,
        const double *matrix, int matrix_kind, const velmor_mvn_options *options,
        velmor_mvn_result *result, char *message, size_t message_size);

/* count rectangles with one matrix: lower, upper count x n row-major; results[count].
 * The matrix is checked and its structure detected once; rectangles run on a thread pool
 * of options->threads, each single-threaded, so results do not depend on the thread count.
 * Returns 0 when every rectangle succeeded, else the code of the first (lowest index)
 * failed rectangle, with a message naming it ("rectangle 3: lower[0] = ..."); every
 * rectangle's own code is in results[i].code, and each result is the one velmor_mvn_probability
 * gives for that rectangle, to the bit. A bad matrix or option fails the whole call (every
 * result then holds its code); a matrix found not positive semi-definite by a method fails
 * the rectangles that meet it. count 0 succeeds (lower, upper, results may then be NULL). */
VELMOR_ENGINE_API int velmor_mvn_probability_batch(size_t count, size_t n, const double *lower,
        const double *upper, const double *matrix, int matrix_kind,
        const velmor_mvn_options *options, velmor_mvn_result *results,
        char *message, size_t message_size);

/* count (rectangle, matrix) pairs of one dimension n: matrices count x n x n. Same rules,
 * except that each pair's matrix is checked with it: a bad matrix is that pair's fault
 * (results[i].code), while bad options or missing arrays fail the whole call. */
VELMOR_ENGINE_API int velmor_mvn_probability_pairs(size_t count, size_t n, const double *lower,
        const double *upper, const double *matrices, int matrix_kind,
        const velmor_mvn_options *options, velmor_mvn_result *results,
        char *message, size_t message_size);

/* The engine's version, "major.minor.patch". */
VELMOR_ENGINE_API const char *velmor_engine_version(void);

#ifdef __cplusplus
}
#endif

#endif
