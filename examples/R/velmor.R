# velmor for R: rectangle probabilities of the multivariate normal distribution, through
# the fitting engine (pmvn) or the library's pointer-style entries and .C, and
# multivariate probit fits, through the fitting engine and its .Call bridge (velmor_r.so).
#
#   source("examples/R/velmor.R")
#   Sys.setenv(VELMOR_LIBRARY_DIR = "build/release/lib")  # or velmor_load(path)
#   pmvn(rep(-Inf, 3), rep(0, 3), corr = 0.5)                        # 1/4
#   velmor_exchmvn(rep(-Inf, 3), rep(0, 3), 0.5)                     # 1/4
#   fit <- velmor_fit(X, y, cluster = id, model = "exchangeable")
#   print(fit); summary(fit, robust = TRUE); vcov(fit, "robust"); logLik(fit)
#
# Libraries: libvelmor.so and velmor_r.so are taken from the folder VELMOR_LIBRARY_DIR
# names, else libvelmor.so from VELMOR_LIBRARY and velmor_r.so from its folder, else both
# from the system's library path. The probability functions check their arguments here,
# since the library checks nothing; their library keeps process-wide state during an
# exchangeable integral, and R runs one call at a time, which is what it needs. Fits keep
# no state between calls: the engine checks the data and its faults become R errors of
# class "velmor_error" carrying the engine's code and message.

velmor_env <- new.env()

# The folder of the build's libraries, or "" when none is named.
velmor_library_dir <- function() Sys.getenv("VELMOR_LIBRARY_DIR", "")

velmor_default_library <- function() {
  dir <- velmor_library_dir()
  if (nzchar(dir)) file.path(dir, "libvelmor.so") else Sys.getenv("VELMOR_LIBRARY", "libvelmor.so")
}

# Loads libvelmor.so; the engine's bridge is then looked for in the same folder.
velmor_load <- function(path = velmor_default_library()) {
  velmor_env$dll <- dyn.load(path)
  velmor_env$path <- path
  invisible(velmor_env$dll)
}

# The bridge to the engine, loaded on first use: VELMOR_LIBRARY_DIR, else the folder of
# the libvelmor.so in use (loaded or about to be), else the system's library path.
velmor_bridge <- function() {
  if (is.null(velmor_env$bridge)) {
    dir <- velmor_library_dir()
    library_path <- if (is.null(velmor_env$path)) velmor_default_library() else velmor_env$path
    if (!nzchar(dir) && basename(library_path) != library_path) dir <- dirname(library_path)
    path <- if (nzchar(dir)) file.path(dir, "velmor_r.so") else "velmor_r.so"
    velmor_env$bridge <- dyn.load(path)
  }
  velmor_env$bridge
}

velmor_symbol <- function(name) {
  if (is.null(velmor_env$dll)) velmor_load()
  getNativeSymbolInfo(name, velmor_env$dll)
}

velmor_check_bounds <- function(lower, upper) {
  if (!is.numeric(lower) || !is.numeric(upper) || length(lower) != length(upper) ||
      length(lower) < 1)
    stop("lower and upper must be numeric vectors of one length, at least 1")
  if (anyNA(lower) || anyNA(upper)) stop("lower and upper must not hold NA or NaN")
  if (any(lower > upper)) stop("every lower bound must lie at or below its upper bound")
}

velmor_check_corr <- function(corr, m) {
  if (!is.matrix(corr) || !is.numeric(corr) || any(dim(corr) != m))
    stop(sprintf("corr must be a numeric %d x %d matrix", m, m))
  if (anyNA(corr) || any(!is.finite(corr))) stop("corr must hold finite numbers")
  if (any(abs(diag(corr) - 1) > 1e-12)) stop("corr must have a unit diagonal")
  if (max(abs(corr - t(corr))) > 1e-12) stop("corr must be symmetric")
  if (any(abs(corr) > 1)) stop("corr: correlations must lie in [-1, 1]")
  if (min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values) <= 1e-10)
    stop("corr is not positive definite")
}

# P(lower < X < upper) for one common correlation 0 <= rho < 1 (exact one-factor integral).
velmor_exchmvn <- function(lower, upper, rho, eps = 1e-8) {
  velmor_check_bounds(lower, upper)
  if (!is.numeric(rho) || length(rho) != 1 || is.na(rho) || rho < 0 || rho >= 1)
    stop("rho must be one number in [0, 1)")
  if (!is.numeric(eps) || length(eps) != 1 || is.na(eps) || eps <= 0) stop("eps must be positive")
  .C(velmor_symbol("r_exchmvn"), as.integer(length(lower)), as.double(lower),
     as.double(upper), as.double(rho), as.double(eps), result = double(1), NAOK = TRUE)$result
}

# P(lower < X < upper) for a general correlation matrix, 1 to 7 variables, with the error
# bound reached: list(value, bound, fault); fault 0 is success.
velmor_mvnscher <- function(lower, upper, corr, eps = 1e-6) {
  velmor_check_bounds(lower, upper)
  m <- length(lower)
  if (m > 7) stop("the general method takes at most 7 variables")
  velmor_check_corr(corr, m)
  if (!is.numeric(eps) || length(eps) != 1 || is.na(eps) || eps <= 1e-8 || eps >= 1)
    stop("eps must lie in (1e-8, 1)")
  # codes: 0 = [lower, Inf), 1 = (-Inf, upper], 2 = [lower, upper]; an ignored end is 0,
  # a variable open at both ends (-Inf, 40] (the integration truncates far inside 40).
  codes <- ifelse(is.infinite(upper), 0L, ifelse(is.infinite(lower), 1L, 2L))
  both <- is.infinite(lower) & is.infinite(upper)
  codes[both] <- 1L
  lo <- ifelse(is.infinite(lower), 0, lower)
  up <- ifelse(both, 40, ifelse(is.infinite(upper), 0, upper))
  packed <- unlist(lapply(seq_len(m)[-1], function(i) corr[i, seq_len(i - 1)]))
  r <- .C(velmor_symbol("mvnscher"), as.double(up), as.double(lo), as.double(c(packed, 0)),
          as.double(eps), as.integer(m), as.integer(codes), value = double(1),
          bound = double(1), fault = integer(1))
  list(value = r$value, bound = r$bound, fault = r$fault)
}

# P(lower < X < upper), up to 19 variables, by the first (order 1) or second (order 2)
# order approximation over all orders (nsim = 0, at most 12 variables) or nsim random
# orders: list(value, error, fault); error is the spread over the orders.
velmor_mvnapp <- function(lower, upper, corr, order = 1, nsim = 0, eps = 1e-6) {
  velmor_check_bounds(lower, upper)
  m <- length(lower)
  if (m > 19) stop("the approximations take at most 19 variables")
  velmor_check_corr(corr, m)
  if (!(order %in% c(1, 2))) stop("order must be 1 or 2")
  if (length(nsim) != 1 || is.na(nsim) || nsim < 0 || nsim != round(nsim) || nsim > 2^31 - 1)
    stop("nsim must be a whole number >= 0")
  if (nsim == 0 && m > 12) stop("nsim = 0 (all orders) takes at most 12 variables")
  if (!is.numeric(eps) || length(eps) != 1 || is.na(eps) || eps <= 1e-8 || eps >= 1)
    stop("eps must lie in (1e-8, 1)")
  r <- .C(velmor_symbol("mvnapp"), as.integer(order), as.integer(m), as.double(lower),
          as.double(upper), as.double(corr), as.integer(nsim), as.double(eps),
          value = double(1), error = double(1), fault = integer(1), NAOK = TRUE)
  list(value = r$value, error = r$error, fault = r$fault)
}

# P(lower < X < upper) for a zero-mean normal vector X, by the engine's
# rectangle-probability entries:
#   lower, upper  bounds (-Inf, Inf allowed): vectors of n for one rectangle, or matrices
#                 with one rectangle per row (a vector is used for every row of the other)
#   corr          the n x n correlation matrix, or one number for the exchangeable matrix
#   sigma         a covariance matrix in place of corr (the bounds then on the variables'
#                 own scale; a variable of variance 0 is the constant 0)
#   abseps, releps  tolerances of the lattice method, met when either is (the other
#                 methods are accurate to about 1e-14)
#   seed          of the lattice method's random shifts; NULL for the engine's fixed
#                 default, so that the same call gives the same result
#   method        "auto" (by dimension and structure: normal, bivariate, trivariate,
#                 factor, markov, else lattice) or one of them by name; or libvelmor.so's
#                 "exchangeable" (relative tolerance releps, or 1e-8 when 0), "general"
#                 (n <= 7) and "approx1", "approx2" (n <= 19), tolerance abseps
#   max_points    integrand evaluations the lattice method may spend; NULL for 2^25
#   threads       for rows of rectangles, 0 for all cores (results do not depend on it)
# Returns the probabilities (one per rectangle) with attributes "error" (estimated
# absolute error), "log" (log probability, accurate where it underflows), "method",
# "points" (lattice integrand evaluations) and "msg" ("ok", or "tolerance not met" when
# the tolerance was not met within max_points, with a warning: the value is then the last
# estimate). Bad arguments and faults of the engine are R errors (class "velmor_error"
# for the engine's, with its code and message).
pmvn_methods <- c(auto = 0L, normal = 1L, bivariate = 2L, trivariate = 3L, factor = 4L,
                  markov = 5L, lattice = 6L)
pmvn_old_methods <- c("exchangeable", "general", "approx1", "approx2")
pmvn_tolerance_code <- 51L

pmvn <- function(lower, upper, corr, abseps = 1e-6, releps = 0, seed = NULL, method = "auto",
                 sigma = NULL, max_points = NULL, threads = 0) {
  call <- match.call()
  if (!is.character(method) || length(method) != 1 ||
      !(method %in% c(names(pmvn_methods), pmvn_old_methods)))
    stop(sprintf("method must be one of %s",
                 paste(c(names(pmvn_methods), pmvn_old_methods), collapse = ", ")))
  if (missing(corr) == is.null(sigma)) stop("give corr or sigma (exactly one of them)")
  many <- is.matrix(lower) || is.matrix(upper)
  as_rows <- function(v, name) {
    if (!is.numeric(v) && !is.logical(v)) stop(sprintf("%s must be numeric", name))
    if (is.matrix(v)) v else matrix(v, nrow = 1)
  }
  a <- as_rows(lower, "lower")
  b <- as_rows(upper, "upper")
  if (nrow(a) == 1 && nrow(b) > 1) a <- a[rep(1, nrow(b)), , drop = FALSE]
  if (nrow(b) == 1 && nrow(a) > 1) b <- b[rep(1, nrow(a)), , drop = FALSE]
  if (ncol(a) < 1 || nrow(a) < 1) stop("lower and upper must hold at least one bound")
  if (any(dim(a) != dim(b)))
    stop(sprintf("upper is %d x %d, lower %d x %d (rows are rectangles)", nrow(b), ncol(b),
                 nrow(a), ncol(a)))
  if (anyNA(a)) stop("lower must not hold NA or NaN")
  if (anyNA(b)) stop("upper must not hold NA or NaN")
  bad <- which(a > b, arr.ind = TRUE)
  if (length(bad) > 0) {
    bad <- if (is.matrix(bad)) bad[1, ] else c(1, bad[1])
    where <- if (many) sprintf("[%d, %d]", bad[1], bad[2]) else sprintf("[%d]", bad[2])
    stop(sprintf("lower%s = %g is above upper%s = %g", where, a[bad[1], bad[2]], where,
                 b[bad[1], bad[2]]))
  }
  n <- ncol(a)
  name <- if (is.null(sigma)) "corr" else "sigma"
  matrix_value <- if (is.null(sigma)) corr else sigma
  if (is.numeric(matrix_value) && length(matrix_value) == 1 && !is.matrix(matrix_value) &&
      is.null(sigma)) {
    matrix_value <- matrix(matrix_value, n, n)
    diag(matrix_value) <- 1
  }
  if (!is.matrix(matrix_value) || !is.numeric(matrix_value) || any(dim(matrix_value) != n))
    stop(sprintf("%s must be a numeric %d x %d matrix", name, n, n))
  if (any(!is.finite(matrix_value))) stop(sprintf("%s must hold finite numbers", name))
  number <- function(v, what) {
    if (!is.numeric(v) || length(v) != 1 || is.na(v)) stop(sprintf("%s must be one number", what))
    as.double(v)
  }
  abseps <- number(abseps, "abseps")
  releps <- number(releps, "releps")

  if (method %in% pmvn_old_methods) {
    if (!is.null(sigma)) stop(sprintf("method \"%s\" takes a correlation matrix (corr)", method))
    one <- function(i) pmvn_old(a[i, ], b[i, ], matrix_value, method, abseps, releps)
    parts <- lapply(seq_len(nrow(a)), one)
    r <- list(value = vapply(parts, `[[`, 0, "value"), error = vapply(parts, `[[`, 0, "error"),
              method = rep(method, nrow(a)), points = rep(0, nrow(a)),
              codes = rep(0L, nrow(a)))
    r$log <- log(r$value)
  } else {
    whole <- function(v, what) if (is.null(v)) NULL else {
      v <- number(v, what)
      if (v < 0 || v != round(v) || v > 2^53) stop(sprintf("%s must be a whole number >= 0", what))
      v
    }
    threads <- whole(if (is.null(threads)) 0 else threads, "threads")
    if (threads > .Machine$integer.max) stop("threads must be a whole number >= 0")
    r <- .Call(getNativeSymbolInfo("velmor_r_pmvn", velmor_bridge()), as.double(a),
               as.double(b), matrix(as.double(matrix_value), n, n),
               as.integer(!is.null(sigma)), abseps, releps, whole(seed, "seed"),
               whole(max_points, "max_points"), pmvn_methods[[method]], as.integer(threads),
               as.integer(many))
    if (r$code != 0 && r$code != pmvn_tolerance_code)
      stop(structure(class = c("velmor_error", "error", "condition"),
                     list(message = r$message, call = call, code = r$code)))
  }
  missed <- r$codes == pmvn_tolerance_code
  if (any(missed))
    warning(sprintf(paste("%s did not meet the tolerance within the point limit; the value",
                          "is the last estimate"),
                    if (many) sprintf("%d of %d rectangles", sum(missed), length(missed))
                    else "the rectangle"), call. = FALSE)
  structure(r$value, error = r$error, log = r$log, method = r$method, points = r$points,
            msg = ifelse(missed, "tolerance not met", "ok"))
}

# One rectangle by a method of libvelmor.so: list(value, error).
pmvn_old <- function(lower, upper, corr, method, abseps, releps) {
  n <- length(lower)
  if (method == "exchangeable") {
    rho <- if (n > 1) corr[2, 1] else 0
    off <- corr[row(corr) != col(corr)]
    if (any(off != rho) || rho < 0 || rho >= 1)
      stop("method \"exchangeable\" needs one common correlation 0 <= rho < 1 off the diagonal")
    eps <- if (releps > 0) releps else 1e-8
    value <- velmor_exchmvn(lower, upper, rho, eps)
    # the relative tolerance, and the common factor's normal mass beyond +-6 left out
    return(list(value = value, error = eps * abs(value) + 2 * pnorm(-6)))
  }
  if (any(lower == upper)) return(list(value = 0, error = 0))
  if (method == "general") {
    r <- velmor_mvnscher(lower, upper, corr, eps = abseps)
    if (r$fault != 0) stop(sprintf("the general method failed (fault indicator %d)", r$fault))
    return(list(value = r$value, error = r$bound))
  }
  r <- velmor_mvnapp(lower, upper, corr, order = if (method == "approx1") 1 else 2,
                     nsim = if (n <= 7) 0 else 2000, eps = abseps)
  if (r$fault == 1) return(list(value = 0, error = 0))
  if (r$fault != 0 || is.nan(r$value))
    stop(sprintf("the %s method failed (fault indicator %d)", method, r$fault))
  list(value = r$value, error = r$error)
}

# Maximum-likelihood fit of a binary (0/1) or ordinal (1..K) multivariate probit model
# by the fitting engine:
#   X         n x p numeric matrix (or data frame) of covariates; column names become
#             parameter names (x1, x2, ... without them); zero columns for none
#   y         responses: 0/1 (or logical) for binary, 1..K (or a factor) for ordinal
#   cluster   cluster ids, any type, in any order (rows are grouped by id; within a
#             cluster rows keep their order, or are sorted by position)
#   model     latent correlation: "exch" or "exchangeable", "ar1", "unstr" or
#             "unstructured", "independence"
#   ordinal   TRUE for ordinal responses (K - 1 cut-points and no intercept)
#   start     start values on the natural scale: intercept or cut-points, coefficients,
#             correlation(s); NULL for the engine's start from the data
#   maxfn     limit on evaluations of the likelihood with its gradient
#   step      not used (the engine chooses its own difference steps); kept so that
#             earlier calls run, with a warning when given
#   print     TRUE prints one line per iteration
#   position  position (time) of each row, used by "ar1" and "unstructured"; NULL for
#             the place of the row within its cluster
#   weights   case weights: one per row (equal within a cluster) or one per cluster, in
#             the order the clusters first appear; NULL for 1. A whole weight w counts
#             the cluster w times in the likelihood and the model-based covariance; the
#             robust covariance sums the outer products of the weighted cluster scores
#             (w^2 s s', the sandwich of sampling weights)
#   threads   threads of the likelihood, 0 for all cores; results do not depend on it
#   likelihood "exact": the model's own cluster probabilities, with an estimate of the
#             numerical error of the log-likelihood (loglik_error); "approx": the cluster
#             probabilities of libvelmor.so's fitting drivers (the first-order approximation
#             for AR(1) and unstructured, whose error against the model is not estimated).
#             AR(1) and unstructured clusters hold at most 50 observations, 19 with "approx"
#   maxit, tolerance  limits of the minimiser (iterations; largest gradient component)
# The result is an object of class "velmor_fit" (see velmor_fit_object). A fit that stops
# without converging, or whose observed information is not positive definite (then no
# standard errors), gives a warning; a fault of the data or options an error.
velmor_fit <- function(X, y, cluster,
                       model = c("exch", "exchangeable", "ar1", "unstr", "unstructured",
                                 "independence"),
                       ordinal = FALSE, start = NULL, maxfn = 5000, step = NULL,
                       print = FALSE, position = NULL, weights = NULL, threads = 0,
                       likelihood = c("exact", "approx"), maxit = 500, tolerance = 1e-6) {
  call <- match.call()
  model <- match.arg(model)
  likelihood <- tryCatch(match.arg(likelihood), error = function(e)
    stop("likelihood must be \"exact\" or \"approx\"", call. = FALSE))
  structure_code <- c(independence = 0L, exch = 1L, exchangeable = 1L, ar1 = 2L, unstr = 3L,
                      unstructured = 3L)[[model]]
  likelihood_code <- velmor_likelihood_codes[[likelihood]]
  X <- as.matrix(X)
  if (!(is.numeric(X) || is.logical(X))) stop("X must be a numeric matrix")
  n <- nrow(X)
  if (length(y) != n || length(cluster) != n) stop("y and cluster need one element per row of X")
  if (!isTRUE(ordinal) && !isFALSE(ordinal)) stop("ordinal must be TRUE or FALSE")
  if (!isTRUE(print) && !isFALSE(print)) stop("print must be TRUE or FALSE")
  if (is.factor(y)) {
    if (!ordinal) stop("a factor y needs ordinal = TRUE (its levels are the categories in order)")
    y <- as.integer(y)
  }
  if (!(is.numeric(y) || is.logical(y))) stop("y must be numeric, logical or a factor")
  if (anyNA(cluster)) stop("cluster must not hold NA")
  # Whole-number ids go to the engine as they are (its messages name them); any other
  # ids by their place in the order of first appearance.
  cluster_levels <- unique(cluster)
  ids <- if (is.numeric(cluster) && all(cluster == round(cluster)) && all(abs(cluster) <= 2^53))
    as.double(cluster) else match(cluster, cluster_levels)
  if (!is.null(position) && (!is.numeric(position) || length(position) != n))
    stop("position must be NULL or numeric with one element per row of X")
  if (!is.null(weights)) {
    if (!is.numeric(weights) || !(length(weights) %in% c(n, length(cluster_levels))))
      stop("weights must be numeric with one element per row or one per cluster")
    if (length(weights) != n) weights <- weights[match(cluster, cluster_levels)]
  }
  whole <- function(v, low) is.numeric(v) && length(v) == 1 && !is.na(v) && v == round(v) &&
    v >= low && v <= .Machine$integer.max
  if (!whole(threads, 0)) stop("threads must be a whole number >= 0 (0: all cores)")
  if (!whole(maxfn, 1)) stop("maxfn must be a whole number >= 1")
  if (!whole(maxit, 1)) stop("maxit must be a whole number >= 1")
  if (!is.numeric(tolerance) || length(tolerance) != 1 || is.na(tolerance) || tolerance <= 0)
    stop("tolerance must be one positive number")
  if (!is.null(start) && !is.numeric(start)) stop("start must be NULL or numeric")
  if (!is.null(step)) warning("step is not used: the engine chooses its own difference steps")

  r <- .Call(getNativeSymbolInfo("velmor_r_fit", velmor_bridge()), as.double(y), as.double(X), ncol(X),
             if (is.null(colnames(X))) NULL else as.character(colnames(X)), ids,
             if (is.null(position)) NULL else as.double(position),
             if (is.null(weights)) NULL else as.double(weights),
             as.integer(ordinal), structure_code, likelihood_code, as.integer(threads),
             if (is.null(start)) NULL else as.double(start), as.integer(maxit),
             as.integer(maxfn), as.double(tolerance), as.integer(print))
  if (r$code != 0)
    stop(structure(class = c("velmor_error", "error", "condition"),
                   list(message = r$message, call = call, code = r$code)))
  if (isTRUE(r$interrupted == 1)) stop("the fit was interrupted")
  fit <- velmor_fit_object(r, cluster_levels, unique(ids), model, ordinal, call)
  if (!fit$converged)
    warning(sprintf("the fit did not converge (end code %d: %s)", fit$end_code, fit$message),
            call. = FALSE)
  if (!fit$has_std_errors)
    warning(sprintf("no standard errors: %s", fit$note), call. = FALSE)
  fit
}

# The "velmor_fit" object, from the bridge's list r:
#   coefficients  estimates, named, in the order intercept or cut-points, coefficients,
#                 correlations
#   vcov, vcov_robust  model-based (inverse observed information) and cluster-robust
#                 (sandwich) covariances; NA when the information is not positive definite
#   se, robust_se their standard errors
#   loglik, aic, bic, nll; nobs (rows), nclusters, npatterns (distinct clusters)
#   converged, end_code, message (the minimiser's end), iterations, evaluations,
#   gradient (natural scale), gradient_norm, has_std_errors, note (why no standard
#   errors, or ""), structure, likelihood (the one maximised, "exact" or "approx"),
#   loglik_error (estimated numerical error of the log-likelihood; NA where it is not
#   estimated, the approx of AR(1) and unstructured), ordinal, categories, threads, seconds
#   linear_predictor, probabilities (rows x categories), cluster_probabilities (named by
#   cluster id): predictions at the estimates
#   call; and the names of earlier versions: estimates, cov, nllk, n, clusters, model
velmor_likelihood_codes <- c(approx = 0L, exact = 1L)

velmor_fit_object <- function(r, levels, engine_levels, model, ordinal, call) {
  names <- r$names
  has_se <- r$has_std_errors == 1
  named <- function(v) {
    if (!has_se) v[] <- NA_real_
    setNames(v, names)
  }
  square <- function(m) {
    if (!has_se) m[] <- NA_real_
    dimnames(m) <- list(names, names)
    m
  }
  structure_name <- c("independence", "exchangeable", "ar1", "unstructured")[r$structure + 1]
  categories <- r$categories
  probabilities <- r$marginal_probabilities
  colnames(probabilities) <- if (ordinal) as.character(seq_len(categories)) else c("0", "1")
  structure(list(
    coefficients = setNames(r$estimates, names),
    vcov = square(r$covariance), vcov_robust = square(r$robust_covariance),
    se = named(r$se), robust_se = named(r$robust_se),
    loglik = r$loglik, aic = r$aic, bic = r$bic, nll = r$nll,
    nobs = r$observations, nclusters = r$clusters, npatterns = r$patterns,
    converged = r$converged == 1, end_code = r$end_code, message = r$end_message,
    iterations = r$iterations, evaluations = r$evaluations,
    gradient = setNames(r$gradient, names), gradient_norm = r$gradient_norm,
    has_std_errors = has_se, note = r$message, structure = structure_name,
    likelihood = names(velmor_likelihood_codes)[match(r$likelihood, velmor_likelihood_codes)],
    loglik_error = if (is.nan(r$nll_error)) NA_real_ else r$nll_error,
    ordinal = ordinal, categories = categories,
    threads = r$threads, seconds = r$seconds,
    linear_predictor = r$linear_predictor, probabilities = probabilities,
    cluster_probabilities = setNames(r$cluster_probabilities,
                                     as.character(levels[match(r$cluster_ids,
                                                               engine_levels)])),
    call = call,
    estimates = setNames(r$estimates, names), cov = square(r$covariance), nllk = r$nll,
    n = r$observations, clusters = r$clusters, model = model), class = "velmor_fit")
}

velmor_structure_label <- function(structure)
  c(independence = "independent", exchangeable = "exchangeable", ar1 = "AR(1)",
    unstructured = "unstructured")[[structure]]

velmor_fit_heading <- function(x)
  cat(sprintf("%s probit model, %s latent correlation, likelihood %s\n%d observations, %d clusters (%d patterns)\n",
              if (x$ordinal) "Ordinal" else "Binary", velmor_structure_label(x$structure),
              x$likelihood, x$nobs, x$nclusters, x$npatterns))

# "exact (numerical error of the log-likelihood below 3.1e-09)", the error rounded up to
# two significant digits; for an error not estimated what the likelihood is instead.
velmor_likelihood_text <- function(likelihood, error) {
  if (is.na(error))
    return(if (likelihood == "approx")
      "approx (first-order approximation; error against the model not estimated)"
      else sprintf("%s (numerical error not estimated)", likelihood))
  if (error == 0)
    return(sprintf("%s (numerical error of the log-likelihood at rounding level)", likelihood))
  unit <- 10^(floor(log10(error)) - 1)
  sprintf("%s (numerical error of the log-likelihood below %.2g)", likelihood,
          ceiling(error / unit) * unit)
}

velmor_fit_footing <- function(x)
  cat(sprintf("\nlog-likelihood %.4f (df %d), AIC %.4f, BIC %.4f\nlikelihood: %s\n%s (end code %d), %d iterations, %d evaluations\n",
              x$loglik, length(x$coefficients), x$aic, x$bic,
              velmor_likelihood_text(x$likelihood, x$loglik_error), x$message, x$end_code,
              x$iterations, x$evaluations))

print.velmor_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  velmor_fit_heading(x)
  cat("\n")
  print(cbind(Estimate = x$coefficients, `Std. Error` = x$se, `Robust S.E.` = x$robust_se),
        digits = digits)
  if (!x$has_std_errors) cat(sprintf("\nno standard errors: %s\n", x$note))
  velmor_fit_footing(x)
  invisible(x)
}

coef.velmor_fit <- function(object, ...) object$coefficients

vcov.velmor_fit <- function(object, type = c("model", "robust"), ...) {
  type <- match.arg(type)
  if (type == "model") object$vcov else object$vcov_robust
}

logLik.velmor_fit <- function(object, ...)
  structure(object$loglik, df = length(object$coefficients), nobs = object$nobs,
            class = "logLik")

nobs.velmor_fit <- function(object, ...) object$nobs

# Wald table of the estimates with model-based or (robust = TRUE) cluster-robust
# standard errors: Estimate, Std. Error, z value, Pr(>|z|) (two-sided normal).
summary.velmor_fit <- function(object, robust = FALSE, ...) {
  se <- if (robust) object$robust_se else object$se
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  structure(list(fit = object, coefficients = table, robust = robust),
            class = "summary.velmor_fit")
}

print.summary.velmor_fit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  velmor_fit_heading(x$fit)
  cat(sprintf("\n%s standard errors\n",
              if (x$robust) "Cluster-robust (sandwich)" else "Model-based (observed information)"))
  printCoefmat(x$coefficients, digits = digits, P.values = TRUE, has.Pvalue = TRUE, na.print = "NA")
  if (!x$fit$has_std_errors) cat(sprintf("\nno standard errors: %s\n", x$fit$note))
  velmor_fit_footing(x$fit)
  invisible(x)
}
