# pmvn and the derivative functions against closed forms: normal intervals, orthants of
# two and three variables (1/4 + asin(r) / (2 pi), 1/8 + sum asin(r_jk) / (4 pi)),
# exchangeable orthants 1/(n + 1) for rho = 1/2, independent products, a covariance's
# scale and a mean, log Phi far past underflow; derivatives by the density times the
# conditional probability of the other variables (Plackett's identity for a correlation);
# rows of rectangles, a tolerance not met, and the errors of bad arguments.

orthant2 <- function(r) 0.25 + asin(r) / (2 * pi)
orthant3 <- function(r21, r31, r32) 0.125 + (asin(r21) + asin(r31) + asin(r32)) / (4 * pi)
exch <- function(n, rho) {
  r <- matrix(rho, n, n)
  diag(r) <- 1
  r
}
r3 <- matrix(c(1, 0.5, 0.2, 0.5, 1, -0.3, 0.2, -0.3, 1), 3, 3)
pairs4 <- diag(4)
pairs4[1, 2] <- pairs4[2, 1] <- 0.6
pairs4[3, 4] <- pairs4[4, 3] <- -0.4
independent4 <- (pnorm(1) - pnorm(-1)) * pnorm(0.5) * (1 - pnorm(-2)) * (pnorm(3) - pnorm(0.25))
# the partial correlation of variables 2 and 3 given variable 1
partial23 <- function(r) (r[2, 3] - r[1, 2] * r[1, 3]) / sqrt((1 - r[1, 2]^2) * (1 - r[1, 3]^2))

test_that("pmvn agrees with closed forms", {
  known <- list(
    # the call's arguments, the reference, the tolerance (NULL: the result's error), method
    list(name = "normal interval", args = list(-1, 2, corr = diag(1)),
         reference = pnorm(2) - pnorm(-1), tolerance = 1e-15, method = "normal"),
    list(name = "bivariate orthant r = 0.3", args = list(c(-Inf, -Inf), c(0, 0), corr = 0.3),
         reference = orthant2(0.3), tolerance = 1e-15, method = "bivariate"),
    list(name = "bivariate orthant r = -0.99",
         args = list(c(0, 0), c(Inf, Inf), corr = exch(2, -0.99)),
         reference = orthant2(-0.99), tolerance = 1e-15, method = "bivariate"),
    list(name = "default lower bound", args = list(upper = c(0, 0), corr = 0.3),
         reference = orthant2(0.3), tolerance = 1e-15, method = "bivariate"),
    list(name = "trivariate orthant", args = list(rep(-Inf, 3), rep(0, 3), corr = r3),
         reference = orthant3(0.5, 0.2, -0.3), tolerance = 1e-14, method = "trivariate"),
    list(name = "independent product, n = 4",
         args = list(c(-1, -Inf, -2, 0.25), c(1, 0.5, Inf, 3), corr = diag(4)),
         reference = independent4, tolerance = 1e-14, method = NULL),
    list(name = "exchangeable orthant, n = 5, rho = 1/2",
         args = list(rep(-Inf, 5), rep(0, 5), corr = 0.5),
         reference = 1 / 6, tolerance = 1e-14, method = "factor"),
    list(name = "exchangeable orthant, n = 15, rho = 1/2",
         args = list(rep(-Inf, 15), rep(0, 15), corr = exch(15, 0.5)),
         reference = 1 / 16, tolerance = 1e-13, method = "factor"),
    list(name = "lattice: exchangeable orthant, n = 6",
         args = list(rep(-Inf, 6), rep(0, 6), corr = exch(6, 0.5), method = "lattice"),
         reference = 1 / 7, tolerance = 1e-5, method = "lattice"),
    list(name = "lattice: two independent pairs",
         args = list(rep(-Inf, 4), rep(0, 4), corr = pairs4, abseps = 1e-7),
         reference = orthant2(0.6) * orthant2(-0.4), tolerance = 1e-6, method = NULL),
    list(name = "sigma: variances 4 and 1, independent",
         args = list(c(-Inf, -Inf), c(2, 1), sigma = diag(c(4, 1))),
         reference = pnorm(1)^2, tolerance = 1e-15, method = "bivariate"),
    list(name = "sigma: correlation 1/2 at any scale",
         args = list(c(-Inf, -Inf), c(0, 0), sigma = matrix(c(4, 1, 1, 1), 2)),
         reference = orthant2(0.5), tolerance = 1e-15, method = "bivariate"),
    list(name = "mean: the orthant of the centred vector",
         args = list(c(-Inf, -Inf), c(1, -2), mean = c(1, -2), corr = 0.3),
         reference = orthant2(0.3), tolerance = 1e-15, method = "bivariate"),
    list(name = "old method exchangeable",
         args = list(rep(-Inf, 4), rep(0, 4), corr = 0.5, method = "exchangeable"),
         reference = 0.2, tolerance = NULL, method = "exchangeable"),
    list(name = "old method general",
         args = list(rep(-Inf, 3), rep(0, 3), corr = r3, method = "general"),
         reference = orthant3(0.5, 0.2, -0.3), tolerance = NULL, method = "general"),
    list(name = "old method approx1, bivariate (exact)",
         args = list(c(-Inf, -Inf), c(0, 0), corr = -0.4, method = "approx1"),
         reference = orthant2(-0.4), tolerance = 1e-6, method = "approx1"),
    list(name = "old method approx2, two independent pairs (exact)",
         args = list(rep(-Inf, 4), rep(0, 4), corr = pairs4, method = "approx2"),
         reference = orthant2(0.6) * orthant2(-0.4), tolerance = 1e-5, method = "approx2"))
  for (row in known) {
    p <- do.call(pmvn, row$args)
    tolerance <- if (is.null(row$tolerance)) attr(p, "error") else row$tolerance
    expect_lte(abs(as.numeric(p) - row$reference), tolerance, label = row$name)
    expect_lte(abs(attr(p, "log") - log(row$reference)), 2 * tolerance / row$reference,
               label = paste(row$name, "log"))
    expect_gte(attr(p, "error"), 0, label = paste(row$name, "error"))
    expect_identical(attr(p, "msg"), "ok", label = paste(row$name, "msg"))
    if (!is.null(row$method)) expect_identical(attr(p, "method"), row$method, label = row$name)
  }
})

test_that("pmvn's log probability holds past underflow", {
  far <- pmvn(-Inf, -40, corr = diag(1))
  expect_identical(as.numeric(far), 0)
  # log Phi(-40) by its asymptotic series
  reference <- -800 - log(40) - 0.5 * log(2 * pi) +
    log(1 - 1 / 1600 + 3 / 1600^2 - 15 / 1600^3)
  expect_lt(abs(attr(far, "log") - reference), 1e-9)
})

test_that("pmvn takes rows of rectangles", {
  rect_lower <- rbind(rep(-Inf, 3), rep(0, 3), c(-1, -0.5, -Inf), c(1, 0, 0))
  rect_upper <- rbind(rep(0, 3), rep(Inf, 3), c(1, 2, 0.3), c(1, 1, 1))
  batch <- pmvn(rect_lower, rect_upper, corr = r3)
  one_by_one <- sapply(1:4, function(i) pmvn(rect_lower[i, ], rect_upper[i, ], corr = r3))
  expect_length(batch, 4)
  expect_identical(as.numeric(batch), as.numeric(one_by_one))
  expect_length(attr(batch, "error"), 4)
  expect_identical(batch[4], 0)
  expect_lte(abs(batch[1] - orthant3(0.5, 0.2, -0.3)), 1e-14)
  shared <- pmvn(c(-Inf, -Inf), rbind(c(0, 0), c(Inf, 0)), corr = 0.4)
  expect_lte(abs(shared[2] - 0.5), 1e-15)
  r5 <- exch(5, 0.3)
  r5[1, 2] <- r5[2, 1] <- 0.6
  threads_1 <- pmvn(rbind(rep(-1, 5), rep(-2, 5)), rep(1, 5), corr = r5, threads = 1)
  threads_3 <- pmvn(rbind(rep(-1, 5), rep(-2, 5)), rep(1, 5), corr = r5, threads = 3)
  expect_identical(threads_1, threads_3)
})

test_that("pmvn warns when the tolerance is not met", {
  expect_warning(
    missed <- pmvn(rep(-1, 6), rep(1, 6), corr = exch(6, 0.5), abseps = 1e-12,
                   method = "lattice", max_points = 5000),
    "did not meet the tolerance")
  expect_identical(attr(missed, "msg"), "tolerance not met")
  expect_gt(as.numeric(missed), 0)
  expect_lt(as.numeric(missed), 1)
})

test_that("pmvn refuses bad arguments with clear errors", {
  not_psd <- matrix(c(1, .9, .9, .9, 1, -.9, .9, -.9, 1), 3)
  faults <- list(
    list(name = "lower above upper", words = "lower[2] = 2 is above upper[2] = 1",
         run = function() pmvn(c(0, 2), c(1, 1), corr = 0.5)),
    list(name = "rows: lower above upper", words = "lower[2, 1] = 2 is above upper[2, 1] = 1",
         run = function() pmvn(rbind(c(0, 0), c(2, 0)), c(1, 1), corr = 0.5)),
    list(name = "NaN bound", words = "lower",
         run = function() pmvn(c(0, NaN), c(1, 1), corr = 0.5)),
    list(name = "dimensions differ", words = "upper is 1 x 3",
         run = function() pmvn(c(0, 0), c(1, 1, 1), corr = 0.5)),
    list(name = "corr and sigma", words = "corr or sigma",
         run = function() pmvn(0, 1, corr = 1, sigma = diag(1))),
    list(name = "corr of the wrong size", words = "corr must be a numeric 2 x 2 matrix",
         run = function() pmvn(c(0, 0), c(1, 1), corr = diag(3))),
    list(name = "unknown method", words = "method",
         run = function() pmvn(0, 1, corr = 1, method = "simpson")),
    list(name = "mean of the wrong length", words = "mean",
         run = function() pmvn(c(0, 0), c(1, 1), corr = 0.5, mean = c(0, 0, 0))),
    list(name = "general beyond 7 variables", words = "at most 7",
         run = function() pmvn(rep(0, 8), rep(1, 8), corr = diag(8), method = "general")),
    list(name = "exchangeable with a negative correlation", words = "common correlation",
         run = function() pmvn(c(0, 0), c(1, 1), corr = -0.5, method = "exchangeable")),
    list(name = "not positive semi-definite", code = 50, words = "positive semi-definite",
         run = function() pmvn(rep(0, 3), rep(1, 3), corr = not_psd)),
    list(name = "negative variance", code = 9, words = "variance",
         run = function() pmvn(c(0, 0), c(1, 1), sigma = diag(c(-1, 1)))),
    list(name = "a method that does not fit", code = 9, words = "bivariate",
         run = function() pmvn(rep(0, 3), rep(1, 3), corr = r3, method = "bivariate")),
    list(name = "negative abseps", code = 9, words = "abseps",
         run = function() pmvn(c(0, 0), c(1, 1), corr = 0.5, abseps = -1)))
  for (row in faults) {
    e <- tryCatch({ row$run(); NULL }, error = function(e) e)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), row$words, fixed = TRUE, label = row$name)
    if (!is.null(row$code)) {
      expect_s3_class(e, "velmor_error")
      expect_identical(e$code, as.integer(row$code), label = row$name)
    }
  }
})

test_that("the derivatives agree with closed forms", {
  r <- 0.3
  s <- sqrt(1 - r^2)
  rho <- 0.5
  known <- list(
    # the function, its arguments, the reference, the tolerance, the method
    list(name = "d/d upper, one variable", run = pmvn_dbound,
         args = list(-Inf, 0.7, corr = diag(1)), reference = dnorm(0.7), tolerance = 1e-9,
         method = "exchangeable"),
    list(name = "d/d upper_1, bivariate, approx1",
         run = pmvn_dbound, args = list(c(-Inf, -Inf), c(0.5, 1), corr = exch(2, -r), k = 1,
                                        method = "approx1"),
         reference = dnorm(0.5) * pnorm((1 + r * 0.5) / s), tolerance = 1e-6,
         method = "approx1"),
    list(name = "d/d upper_1, bivariate, exchangeable",
         run = pmvn_dbound, args = list(c(-Inf, -Inf), c(0.5, 1), corr = r, k = 1),
         reference = dnorm(0.5) * pnorm((1 - r * 0.5) / s), tolerance = 1e-8,
         method = "exchangeable"),
    list(name = "d/d lower_1, bivariate", run = pmvn_dbound,
         args = list(c(-0.5, -Inf), c(Inf, 1), corr = exch(2, -r), k = 1, bound = "lower"),
         reference = -dnorm(-0.5) * pnorm((1 - r * 0.5) / s), tolerance = 1e-6,
         method = "approx1"),
    list(name = "d/d an infinite bound", run = pmvn_dbound,
         args = list(c(-Inf, -Inf), c(Inf, 1), corr = exch(2, -r), k = 1),
         reference = 0, tolerance = 0, method = "approx1"),
    list(name = "d/d upper_1, trivariate orthant (exact with approx1)", run = pmvn_dbound,
         args = list(rep(-Inf, 3), rep(0, 3), corr = r3, k = 1),
         reference = dnorm(0) * orthant2(partial23(r3)), tolerance = 1e-6, method = "approx1"),
    list(name = "d/d upper_1, trivariate orthant, approx2", run = pmvn_dbound,
         args = list(rep(-Inf, 3), rep(0, 3), corr = r3, k = 1, method = "approx2"),
         reference = dnorm(0) * orthant2(partial23(r3)), tolerance = 1e-6, method = "approx2"),
    list(name = "d/d upper, exchangeable orthant, n = 3", run = pmvn_dbound,
         args = list(rep(-Inf, 3), rep(0, 3), corr = rho),
         reference = rep(dnorm(0) * orthant2(partial23(exch(3, rho))), 3), tolerance = 1e-8,
         method = "exchangeable"),
    list(name = "d/d r_12, bivariate orthant", run = pmvn_dcorr,
         args = list(c(-Inf, -Inf), c(0, 0), corr = r, j = 1, k = 2),
         reference = 1 / (2 * pi * s), tolerance = 1e-9, method = "approx1"),
    list(name = "d/d r_12 and r_23, trivariate orthant", run = pmvn_dcorr,
         args = list(rep(-Inf, 3), rep(0, 3), corr = r3, j = c(1, 2), k = c(2, 3)),
         reference = c(1 / (4 * pi * sqrt(1 - 0.5^2)), 1 / (4 * pi * sqrt(1 - 0.3^2))),
         tolerance = 1e-6, method = "approx1"),
    list(name = "d/d r_13, trivariate orthant, approx2", run = pmvn_dcorr,
         args = list(rep(-Inf, 3), rep(0, 3), corr = r3, j = 1, k = 3, method = "approx2"),
         reference = 1 / (4 * pi * sqrt(1 - 0.2^2)), tolerance = 1e-6, method = "approx2"),
    list(name = "d/d rho, bivariate orthant", run = pmvn_drho,
         args = list(c(-Inf, -Inf), c(0, 0), rho = r),
         reference = 1 / (2 * pi * s), tolerance = 1e-8, method = "exchangeable"),
    list(name = "d/d rho, trivariate exchangeable orthant", run = pmvn_drho,
         args = list(rep(-Inf, 3), rep(0, 3), rho = rho),
         reference = 3 / (4 * pi * sqrt(1 - rho^2)), tolerance = 1e-8,
         method = "exchangeable"))
  for (row in known) {
    d <- do.call(row$run, row$args)
    expect_lte(max(abs(as.numeric(d) - row$reference)), row$tolerance, label = row$name)
    expect_identical(attr(d, "method"), row$method, label = row$name)
  }
})

test_that("the derivative functions refuse bad arguments", {
  faults <- list(
    list(name = "k out of range", words = "k must hold whole numbers in 1..2",
         run = function() pmvn_dbound(c(0, 0), c(1, 1), corr = 0.5, k = 3)),
    list(name = "exchangeable with a general matrix", words = "common correlation",
         run = function() pmvn_dbound(rep(0, 3), rep(1, 3), corr = r3, method = "exchangeable")),
    list(name = "lower above upper", words = "lower[1] = 2 is above upper[1] = 1",
         run = function() pmvn_dbound(c(2, 0), c(1, 1), corr = 0.5)),
    list(name = "corr not positive definite", words = "not positive definite",
         run = function() pmvn_dbound(c(0, 0), c(1, 1), corr = 1)),
    list(name = "j equal to k", words = "two different variables",
         run = function() pmvn_dcorr(c(0, 0), c(1, 1), corr = 0.5, j = 1, k = 1)),
    list(name = "one variable", words = "at least 2 variables",
         run = function() pmvn_dcorr(0, 1, corr = diag(1), j = 1, k = 1)),
    list(name = "rho of 1", words = "rho must lie in [0, 1)",
         run = function() pmvn_drho(c(0, 0), c(1, 1), rho = 1)),
    list(name = "eps of 2", words = "eps must lie in",
         run = function() pmvn_drho(c(0, 0), c(1, 1), rho = 0.5, eps = 2)),
    list(name = "nsim 0 beyond 12 variables", words = "nsim = 0",
         run = function() pmvn_dbound(rep(0, 14), rep(1, 14), corr = diag(14) + 0,
                                      method = "approx1", nsim = 0)))
  for (row in faults) {
    e <- tryCatch({ row$run(); NULL }, error = function(e) e)
    expect_s3_class(e, "error")
    expect_match(conditionMessage(e), row$words, fixed = TRUE, label = row$name)
  }
})

test_that("the bridge refuses arguments of the wrong type or length", {
  calls <- list(
    list(name = "integer bounds", run = function()
      .Call(velmor:::velmor_r_pmvn, 0L, 1L, matrix(1), 0L, 1e-6, 0, NULL, NULL, 0L, 0L, 0L)),
    list(name = "a matrix that is not square", run = function()
      .Call(velmor:::velmor_r_pmvn, c(0, 0), c(1, 1), c(1, 0.5, 0.5), 0L, 1e-6, 0, NULL, NULL,
            0L, 0L, 0L)),
    list(name = "exchangeable bounds of two lengths", run = function()
      .Call(velmor:::velmor_r_exchmvn, c(0, 0), 1, 0.5, 1e-8)),
    list(name = "general codes one short", run = function()
      .Call(velmor:::velmor_r_mvnscher, c(0, 0), c(1, 1), 0.5, 1e-6, 2L)),
    list(name = "approximation matrix one short", run = function()
      .Call(velmor:::velmor_r_mvnapp, 1L, c(0, 0), c(1, 1), c(1, 0, 0), 0L, 1e-6)),
    list(name = "derivative index as a double", run = function()
      .Call(velmor:::velmor_r_mvndu, 1L, c(0, 0), c(1, 1), diag(2), 1, 0L, 1e-6)))
  for (row in calls) expect_error(row$run(), label = row$name)
})

test_that("pmvn agrees with mvtnorm within both error estimates", {
  skip_if_not_installed("mvtnorm")
  set.seed(20261222)
  for (n in c(5, 8)) {
    root <- matrix(rnorm(n * n), n)
    corr_n <- cov2cor(crossprod(root) + diag(n))
    a <- -runif(n, 0.5, 2)
    b <- runif(n, 0.5, 2)
    mine <- pmvn(a, b, corr = corr_n, abseps = 1e-7)
    theirs <- mvtnorm::pmvnorm(a, b, corr = corr_n,
                               algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-7))
    expect_lte(abs(as.numeric(mine) - as.numeric(theirs)),
               3 * (attr(mine, "error") + attr(theirs, "error")) + 1e-12,
               label = sprintf("n = %d", n))
  }
})
