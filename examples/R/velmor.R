# velmor for R: rectangle probabilities of the multivariate normal distribution and
# multivariate probit fits, through the library's pointer-style entries and .C.
#
#   source("examples/R/velmor.R")
#   velmor_load("build/release/libvelmor.so")   # or set VELMOR_LIBRARY
#   velmor_exchmvn(rep(-Inf, 3), rep(0, 3), 0.5)                     # 1/4
#   fit <- velmor_fit(X, y, cluster = id, model = "exch"); print(fit)
#
# Arguments are checked here before they reach the library, which checks nothing. The
# library keeps process-wide state during an exchangeable integral or a fit; R runs one
# call at a time, which is what it needs. The minimiser's end-code messages ("qnmin: too
# many function evaluations", ...) appear on standard output; the end code itself is not
# returned.

velmor_env <- new.env()

velmor_load <- function(path = Sys.getenv("VELMOR_LIBRARY", "libvelmor.so")) {
  velmor_env$dll <- dyn.load(path)
  invisible(velmor_env$dll)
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

# Maximum-likelihood fit of a binary (0/1) or ordinal (1..K) multivariate probit model:
# X an n x p numeric matrix of covariates (column names become parameter names), y the
# responses, cluster the ids (rows of a cluster contiguous), model "exch", "ar1" (clusters
# of at most 19) or "unstr" (clusters of one size d <= 19). start: intercept or
# cut-points, coefficients, correlation(s); by default from the marginal frequencies,
# zeros and 0.2. print = TRUE shows the library's trace and report.
velmor_fit <- function(X, y, cluster, model = c("exch", "ar1", "unstr"), ordinal = FALSE,
                       start = NULL, maxfn = 1000, step = 1e-4, print = FALSE) {
  model <- match.arg(model)
  X <- as.matrix(X)
  if (!is.numeric(X) || anyNA(X) || any(!is.finite(X))) stop("X must hold finite numbers")
  n <- nrow(X)
  p <- ncol(X)
  if (length(y) != n || length(cluster) != n) stop("y and cluster need one element per row of X")
  if (anyNA(y) || any(y != round(y))) stop("y must hold whole numbers")
  if (ordinal) {
    K <- max(y)
    if (min(y) < 1 || K < 2 || !all(seq_len(K) %in% y))
      stop("ordinal y must take the categories 1..K, K >= 2, each present")
  } else {
    K <- 2
    if (!all(y %in% c(0, 1)) || length(unique(y)) < 2) stop("binary y must take both 0 and 1")
  }
  runs <- rle(as.character(cluster))
  if (anyDuplicated(runs$values)) stop("cluster: the rows of each cluster must be contiguous")
  sizes <- runs$lengths
  ids <- rep(seq_along(sizes), sizes)
  if (model != "unstr" && max(sizes) < 2) stop("cluster: every cluster has one observation")
  if (model != "exch" && max(sizes) > 19) stop("cluster: at most 19 observations per cluster")
  if (model == "unstr" && any(sizes != sizes[1])) stop("cluster: the sizes must be equal")
  d <- sizes[1]
  ncorr <- if (model == "unstr") d * (d - 1) %/% 2 else 1
  names_x <- if (is.null(colnames(X))) paste0("x", seq_len(p)) else colnames(X)
  head <- if (ordinal) paste("cut-point", seq_len(K - 1)) else "intercept"
  tail <- if (model == "unstr" && d < 2) character(0) else if (model == "unstr") {
    pairs <- which(upper.tri(diag(d)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
    paste0("r", pairs[, 1], if (d >= 10) "_" else "", pairs[, 2])
  } else "rho"
  names <- c(head, names_x, tail)
  np <- length(names)
  if (is.null(start)) {
    first <- if (ordinal) qnorm(cumsum(tabulate(y, K))[-K] / n) else qnorm(mean(y))
    start <- c(first, rep(0, p), rep(0.2, ncorr))
  }
  if (length(start) != np || anyNA(start) || any(!is.finite(start)))
    stop(sprintf("start must hold %d finite numbers (%s)", np, paste(names, collapse = ", ")))
  if (maxfn < 1 || maxfn > 2^31 - 1) stop("maxfn must be at least 1")
  if (!is.finite(step) || step <= 0) stop("step must be positive")
  args <- list(as.double(X), as.integer(y), as.integer(ids), as.integer(n), as.integer(p))
  if (ordinal) args <- c(args, list(as.integer(K)))
  args <- c(args, list(as.integer(if (model == "unstr") d else length(sizes)),
                       as.integer(maxfn), as.integer(if (print) 1 else 0), as.double(step),
                       parameters = as.double(start), nllk = NaN,
                       covariance = double(np * np), NAOK = TRUE))
  driver <- c(exch = "velmorexch", ar1 = "velmorar", unstr = "velmorunstr")[[model]]
  if (ordinal) driver <- sub("velmor", "ordprobit", driver)
  r <- do.call(.C, c(list(velmor_symbol(driver)), args))
  if (is.nan(r$nllk)) stop("the fit did not run (see the library's message above)")
  cov <- matrix(r$covariance, np, np, dimnames = list(names, names))
  structure(list(estimates = setNames(r$parameters, names), se = sqrt(diag(cov)),
                 cov = cov, nllk = r$nllk, model = model, ordinal = ordinal,
                 n = n, clusters = length(sizes)), class = "velmor_fit")
}

print.velmor_fit <- function(x, ...) {
  z <- x$estimates / x$se
  table <- cbind(Estimate = x$estimates, `Std. Error` = x$se, `z value` = z,
                 `Pr(>|z|)` = 2 * pnorm(-abs(z)))
  cat(sprintf("%s probit model, %s latent correlation: %d observations, %d clusters\n\n",
              if (x$ordinal) "Ordinal" else "Binary",
              c(exch = "exchangeable", ar1 = "AR(1)", unstr = "unstructured")[[x$model]],
              x$n, x$clusters))
  printCoefmat(table, digits = 4, P.values = TRUE, has.Pvalue = TRUE)
  cat(sprintf("\nnegative log-likelihood: %.4f\n", x$nllk))
  invisible(x)
}
