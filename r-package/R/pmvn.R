# Rectangle probabilities P(lower < X < upper) of a zero-mean normal vector X and their
# derivatives.
#
# pmvn() computes them by the engine's rectangle-probability entries (closed forms for
# one to three variables, a one-factor integral for factor structures, a Markov recursion
# for AR(1) matrices, else a randomised lattice rule with an error estimate), or by one of
# libvelmor.so's methods by name: "exchangeable" (one-factor integral over the common
# factor on [-6, 6]), "general" (nested integration with an error bound, n <= 7),
# "approx1", "approx2" (conditional-expectation approximations over orders of the
# variables, n <= 19). The derivative functions use libvelmor.so: the exchangeable
# one-factor integral differentiated under the integral sign, or, for a general matrix,
# conditioning on the differentiated variables with the conditional probabilities from the
# first- or second-order approximation (exact up to 3 and 5 variables by a bound, 4 and 6
# by a correlation). Arguments are checked here, since libvelmor.so checks few; faults of
# the engine become R errors of class "velmor_error" with its code and message.

pmvn_methods <- c(auto = 0L, normal = 1L, bivariate = 2L, trivariate = 3L, factor = 4L,
                  markov = 5L, lattice = 6L)
pmvn_old_methods <- c("exchangeable", "general", "approx1", "approx2")
pmvn_tolerance_code <- 51L

general_limit <- 7        # variables of the "general" method
approx_limit <- 19        # variables of the approximations
all_orders_limit <- 12    # m! of all orders fits a 32-bit integer
default_all_orders <- 7   # by default all orders up to this many variables, beyond it ...
default_random_orders <- 2000  # ... this many random orders
far_bound <- 40           # |bound| beyond which normal densities and tails are 0 in doubles
cut_mass <- 2 * stats::pnorm(-6)  # the common factor's normal mass beyond +-6, left out

velmor_error <- function(message, code, call)
  structure(class = c("velmor_error", "error", "condition"),
            list(message = message, call = call, code = code))

one_number <- function(v, what) {
  if (!is.numeric(v) || length(v) != 1 || is.na(v)) stop(sprintf("%s must be one number", what),
                                                         call. = FALSE)
  as.double(v)
}

check_bounds <- function(lower, upper) {
  if (!is.numeric(lower) || !is.numeric(upper) || length(lower) != length(upper) ||
      length(lower) < 1)
    stop("lower and upper must be numeric vectors of one length, at least 1", call. = FALSE)
  if (anyNA(lower) || anyNA(upper)) stop("lower and upper must not hold NA or NaN", call. = FALSE)
  bad <- which(lower > upper)
  if (length(bad) > 0)
    stop(sprintf("lower[%d] = %g is above upper[%d] = %g", bad[1], lower[bad[1]], bad[1],
                 upper[bad[1]]), call. = FALSE)
}

# corr as an n x n matrix: one number is the exchangeable matrix of that correlation.
as_corr <- function(corr, n) {
  if (is.numeric(corr) && length(corr) == 1 && !is.matrix(corr)) {
    corr <- matrix(corr, n, n)
    diag(corr) <- 1
  }
  corr
}

check_corr <- function(corr, m) {
  if (!is.matrix(corr) || !is.numeric(corr) || any(dim(corr) != m))
    stop(sprintf("corr must be a numeric %d x %d matrix", m, m), call. = FALSE)
  if (any(!is.finite(corr))) stop("corr must hold finite numbers", call. = FALSE)
  if (any(abs(diag(corr) - 1) > 1e-12)) stop("corr must have a unit diagonal", call. = FALSE)
  if (max(abs(corr - t(corr))) > 1e-12) stop("corr must be symmetric", call. = FALSE)
  if (any(abs(corr) > 1)) stop("corr: correlations must lie in [-1, 1]", call. = FALSE)
  if (min(eigen(corr, symmetric = TRUE, only.values = TRUE)$values) <= 1e-10)
    stop("corr is not positive definite", call. = FALSE)
  storage.mode(corr) <- "double"
  corr
}

# The common off-diagonal correlation of corr when it has one in [0, 1), else NULL.
common_correlation <- function(corr) {
  n <- nrow(corr)
  if (n == 1) return(0)
  off <- corr[row(corr) != col(corr)]
  if (all(off == off[1]) && off[1] >= 0 && off[1] < 1) off[1] else NULL
}

# A tolerance eps in (low, 1), or its default.
accuracy <- function(eps, default, low) {
  if (is.null(eps)) return(default)
  eps <- one_number(eps, "eps")
  if (!(eps > low && eps < 1)) stop(sprintf("eps must lie in (%g, 1)", low), call. = FALSE)
  eps
}

# Orders of the approximations: 0 (all) or a positive count of random orders.
order_count <- function(nsim, m) {
  if (is.null(nsim)) return(if (m <= default_all_orders) 0L else as.integer(default_random_orders))
  if (!is.numeric(nsim) || length(nsim) != 1 || is.na(nsim) || nsim < 0 ||
      nsim != round(nsim) || nsim > .Machine$integer.max)
    stop("nsim must be a whole number >= 0", call. = FALSE)
  if (nsim == 0 && m > all_orders_limit)
    stop(sprintf("nsim = 0 (all orders) takes at most %d variables", all_orders_limit),
         call. = FALSE)
  as.integer(nsim)
}

# Infinite bounds as +-40, where the density and tail terms vanish (0 * Inf otherwise).
finite_bounds <- function(v) pmax(-far_bound, pmin(far_bound, as.double(v)))

# P(lower < X < upper) by libvelmor.so's exchangeable method: list(value, error).
old_exchangeable <- function(lower, upper, corr, releps) {
  rho <- common_correlation(corr)
  if (is.null(rho))
    stop("method \"exchangeable\" needs one common correlation 0 <= rho < 1 off the diagonal",
         call. = FALSE)
  eps <- if (releps > 0) releps else 1e-8
  value <- .Call(velmor_r_exchmvn, as.double(lower), as.double(upper), as.double(rho), eps)
  list(value = value, error = eps * abs(value) + cut_mass)
}

# P(lower <= X <= upper) by the general method (n <= 7): list(value, error).
old_general <- function(lower, upper, corr, abseps) {
  n <- length(lower)
  if (n > general_limit)
    stop(sprintf("method \"general\" takes at most %d variables", general_limit), call. = FALSE)
  if (!(abseps > 1e-8 && abseps < 1)) stop("abseps must lie in (1e-8, 1) for method \"general\"",
                                           call. = FALSE)
  # codes: 0 = [lower, Inf), 1 = (-Inf, upper], 2 = [lower, upper]; an ignored end is 0,
  # a variable open at both ends (-Inf, 40] (the integration truncates far inside 40).
  both <- is.infinite(lower) & is.infinite(upper)
  codes <- ifelse(is.infinite(upper), 0L, ifelse(is.infinite(lower), 1L, 2L))
  codes[both] <- 1L
  lo <- ifelse(is.infinite(lower), 0, lower)
  up <- ifelse(both, far_bound, ifelse(is.infinite(upper), 0, upper))
  packed <- unlist(lapply(seq_len(n)[-1], function(i) corr[i, seq_len(i - 1)]))
  r <- .Call(velmor_r_mvnscher, as.double(lo), as.double(up), as.double(c(packed, 0)),
             abseps, as.integer(codes))
  if (r$fault != 0)
    stop(sprintf("the general method failed (fault indicator %d)", r$fault), call. = FALSE)
  list(value = r$value, error = r$bound)
}

# P(lower < X < upper) by an approximation (n <= 19): list(value, error), error the
# spread over the orders.
old_approx <- function(lower, upper, corr, order, abseps) {
  n <- length(lower)
  if (n > approx_limit)
    stop(sprintf("the approximations take at most %d variables", approx_limit), call. = FALSE)
  if (!(abseps > 1e-8 && abseps < 1))
    stop("abseps must lie in (1e-8, 1) for the approximations", call. = FALSE)
  r <- .Call(velmor_r_mvnapp, as.integer(order), as.double(lower), as.double(upper), corr,
             order_count(NULL, n), abseps)
  if (r$fault == 1) return(list(value = 0, error = 0))  # an empty rectangle
  if (r$fault != 0 || is.nan(r$value))
    stop(sprintf("the approx%d method failed (fault indicator %d)", order, r$fault),
         call. = FALSE)
  list(value = r$value, error = r$error)
}

# One rectangle by a method of libvelmor.so: list(value, error).
pmvn_old <- function(lower, upper, corr, method, abseps, releps) {
  corr <- check_corr(corr, length(lower))
  if (method == "exchangeable") return(old_exchangeable(lower, upper, corr, releps))
  if (any(lower == upper)) return(list(value = 0, error = 0))
  if (method == "general") return(old_general(lower, upper, corr, abseps))
  old_approx(lower, upper, corr, if (method == "approx1") 1L else 2L, abseps)
}

pmvn <- function(lower = -Inf, upper = Inf, corr, mean = 0, abseps = 1e-6, releps = 0,
                 seed = NULL, method = "auto", sigma = NULL, max_points = NULL,
                 threads = 0) {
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
  # A single bound stands for every variable: the dimension is the other side's, or the
  # matrix's when both are single.
  matrix_given <- if (is.null(sigma)) corr else sigma
  width <- max(ncol(a), ncol(b), if (is.matrix(matrix_given)) ncol(matrix_given) else 1)
  if (!is.matrix(lower) && length(lower) == 1) a <- matrix(a[1], 1, width)
  if (!is.matrix(upper) && length(upper) == 1) b <- matrix(b[1], 1, width)
  if (nrow(a) == 1 && nrow(b) > 1) a <- a[rep(1, nrow(b)), , drop = FALSE]
  if (nrow(b) == 1 && nrow(a) > 1) b <- b[rep(1, nrow(a)), , drop = FALSE]
  if (ncol(a) < 1 || nrow(a) < 1) stop("lower and upper must hold at least one bound")
  if (any(dim(a) != dim(b)))
    stop(sprintf("upper is %d x %d, lower %d x %d (rows are rectangles)", nrow(b), ncol(b),
                 nrow(a), ncol(a)))
  if (anyNA(a)) stop("lower must not hold NA or NaN")
  if (anyNA(b)) stop("upper must not hold NA or NaN")
  n <- ncol(a)
  if (!is.numeric(mean) || !(length(mean) %in% c(1, n)) || any(!is.finite(mean)))
    stop(sprintf("mean must hold 1 or %d finite numbers", n))
  a <- sweep(a, 2, rep_len(as.double(mean), n))
  b <- sweep(b, 2, rep_len(as.double(mean), n))
  bad <- which(a > b, arr.ind = TRUE)
  if (length(bad) > 0) {
    bad <- if (is.matrix(bad)) bad[1, ] else c(1, bad[1])
    where <- if (many) sprintf("[%d, %d]", bad[1], bad[2]) else sprintf("[%d]", bad[2])
    stop(sprintf("lower%s = %g is above upper%s = %g", where, a[bad[1], bad[2]], where,
                 b[bad[1], bad[2]]))
  }
  name <- if (is.null(sigma)) "corr" else "sigma"
  matrix_value <- if (is.null(sigma)) as_corr(corr, n) else sigma
  if (!is.matrix(matrix_value) || !is.numeric(matrix_value) || any(dim(matrix_value) != n))
    stop(sprintf("%s must be a numeric %d x %d matrix", name, n, n))
  if (any(!is.finite(matrix_value))) stop(sprintf("%s must hold finite numbers", name))
  abseps <- one_number(abseps, "abseps")
  releps <- one_number(releps, "releps")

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
      v <- one_number(v, what)
      if (v < 0 || v != round(v) || v > 2^53) stop(sprintf("%s must be a whole number >= 0", what))
      v
    }
    threads <- whole(if (is.null(threads)) 0 else threads, "threads")
    if (threads > .Machine$integer.max) stop("threads must be a whole number >= 0")
    r <- .Call(velmor_r_pmvn, as.double(a), as.double(b),
               matrix(as.double(matrix_value), n, n), as.integer(!is.null(sigma)), abseps,
               releps, whole(seed, "seed"), whole(max_points, "max_points"),
               pmvn_methods[[method]], as.integer(threads), as.integer(many))
    if (r$code != 0 && r$code != pmvn_tolerance_code) stop(velmor_error(r$message, r$code, call))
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

# The derivatives: checks shared by the three functions.
derivative_fault <- function(what, fault, value) {
  # fault 1: an empty conditional rectangle, whose term is 0
  if (!(fault %in% c(0L, 1L)))
    stop(sprintf("%s: the approximation failed (fault indicator %d)", what, fault),
         call. = FALSE)
  if (is.nan(value))
    stop(sprintf("%s: no order of the variables gave an approximation", what), call. = FALSE)
  value
}

index_vector <- function(k, m, what) {
  if (!is.numeric(k) || length(k) < 1 || anyNA(k) || any(k != round(k)) || any(k < 1) ||
      any(k > m))
    stop(sprintf("%s must hold whole numbers in 1..%d", what, m), call. = FALSE)
  as.integer(k)
}

pmvn_dbound <- function(lower, upper, corr, k = seq_along(lower), bound = c("upper", "lower"),
                        method = c("auto", "exchangeable", "approx1", "approx2"),
                        nsim = NULL, eps = NULL) {
  bound <- match.arg(bound)
  method <- match.arg(method)
  check_bounds(lower, upper)
  m <- length(lower)
  corr <- check_corr(as_corr(corr, m), m)
  k <- index_vector(k, m, "k")
  rho <- common_correlation(corr)
  if (method == "auto") method <- if (is.null(rho)) "approx1" else "exchangeable"
  if (method == "exchangeable" && is.null(rho))
    stop("method \"exchangeable\" needs one common correlation 0 <= rho < 1 off the diagonal")
  if (method != "exchangeable" && m > approx_limit)
    stop(sprintf("the approximations take at most %d variables", approx_limit))
  sign <- if (bound == "upper") 1L else -1L
  at <- if (bound == "upper") upper else lower
  if (method == "exchangeable") {
    eps <- accuracy(eps, 1e-8, 0)
    one <- function(i) .Call(velmor_r_emvnd, as.double(lower), as.double(upper), rho, i, sign, eps)
  } else {
    eps <- accuracy(eps, 1e-6, 1e-8)
    orders <- order_count(nsim, m - 1)
    order <- if (method == "approx1") 1L else 2L
    a <- finite_bounds(lower)
    b <- finite_bounds(upper)
    one <- function(i) {
      r <- .Call(velmor_r_mvndu, order, a, b, corr, sign * i, orders, eps)
      derivative_fault("pmvn_dbound", r$fault, r$value)
    }
  }
  values <- vapply(k, function(i) if (is.infinite(at[i])) 0 else one(i), 0)
  structure(values, method = method)
}

pmvn_dcorr <- function(lower, upper, corr, j, k, method = c("approx1", "approx2"),
                       nsim = NULL, eps = NULL) {
  method <- match.arg(method)
  check_bounds(lower, upper)
  m <- length(lower)
  if (m < 2) stop("a correlation needs at least 2 variables")
  if (m > approx_limit) stop(sprintf("at most %d variables", approx_limit))
  corr <- check_corr(as_corr(corr, m), m)
  j <- index_vector(j, m, "j")
  k <- index_vector(k, m, "k")
  if (length(j) != length(k)) stop("j and k must have one length")
  if (any(j == k)) stop("j and k must name two different variables")
  eps <- accuracy(eps, 1e-6, 1e-8)
  orders <- order_count(nsim, m - 2)
  order <- if (method == "approx1") 1L else 2L
  a <- finite_bounds(lower)
  b <- finite_bounds(upper)
  values <- vapply(seq_along(j), function(i) {
    r <- .Call(velmor_r_mvndrh, order, a, b, corr, j[i], k[i], orders, eps)
    derivative_fault("pmvn_dcorr", r$fault, r$value)
  }, 0)
  structure(values, method = method)
}

pmvn_drho <- function(lower, upper, rho, eps = 1e-8) {
  check_bounds(lower, upper)
  rho <- one_number(rho, "rho")
  if (!(rho >= 0 && rho < 1)) stop("rho must lie in [0, 1)")
  eps <- accuracy(eps, 1e-8, 0)
  value <- .Call(velmor_r_emvndrh, finite_bounds(lower), finite_bounds(upper), rho, eps)
  structure(value, method = "exchangeable")
}
