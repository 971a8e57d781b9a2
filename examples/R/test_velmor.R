# Checks of the R host against closed forms, R's own probit regression and a likelihood
# written here:
#   orthants P(X < 0): 1/(m+1) for one common correlation 1/2, 1/4 + asin(r)/(2 pi) for
#   two variables, 1/8 + sum asin(r_jk)/(4 pi) for three;
#   the independence model against glm and the closed-form observed information;
#   a two-category ordinal fit against the binary fit (the intercept as cut-point);
#   the Ohio and Koch exchangeable fits under the approx likelihood against libvelmor.so's
#   fitting drivers (through .C), and the Ohio fit's standard errors against a
#   central-difference Hessian and cluster scores of the exchangeable likelihood written
#   here on libvelmor.so's exchangeable integral; the exact Ohio AR(1) fit against an
#   independent exact-likelihood reference (when its file is there); the likelihood
#   named and its error figure printed;
#   identities of the data: clusters in any order, positions, case weights as repeated
#   clusters, thread counts; logLik, AIC and BIC; faults of the engine as R errors;
#   pmvn against closed forms (normal intervals, orthants of two and three variables,
#   exchangeable orthants 1/(n+1), independent products, a covariance's scale, log Phi
#   far past underflow), rows of rectangles, a tolerance not met, and its faults.
#   VELMOR_LIBRARY_DIR=build/release/lib Rscript examples/R/test_velmor.R
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE))))
source(file.path(here, "velmor.R"))

check <- function(what, value, reference, tolerance) {
  ok <- isTRUE(abs(value - reference) <= tolerance)
  cat(sprintf("%-56s %.10f  reference %.10f  %s\n", what, value, reference,
              if (ok) "ok" else "WRONG"))
  if (!ok) quit(status = 1)
}

# A condition that must hold, reported like the checks above.
holds <- function(what, condition) {
  cat(sprintf("%-56s %s\n", what, if (isTRUE(condition)) "ok" else "WRONG"))
  if (!isTRUE(condition)) quit(status = 1)
}

# A fit whose warnings are expected (they are checked where they matter).
quiet_fit <- function(...) suppressWarnings(velmor_fit(...))
# An expression that must fail with an R error.
refused <- function(expr) inherits(tryCatch(expr, error = function(e) e), "error")

orthant2 <- function(r) 0.25 + asin(r) / (2 * pi)
exch <- function(m, rho) { r <- matrix(rho, m, m); diag(r) <- 1; r }

for (m in 1:5)
  check(sprintf("exchmvn orthant, m = %d, rho = 1/2", m),
        velmor_exchmvn(rep(-Inf, m), rep(0, m), 0.5), 1 / (m + 1), 1e-8)

r3 <- matrix(c(1, 0.5, 0.2, 0.5, 1, -0.3, 0.2, -0.3, 1), 3, 3)
general <- velmor_mvnscher(rep(-Inf, 3), rep(0, 3), r3)
stopifnot(general$fault == 0)
check("mvnscher trivariate orthant", general$value,
      0.125 + (asin(0.5) + asin(0.2) + asin(-0.3)) / (4 * pi), general$bound)
whole <- velmor_mvnscher(rep(-Inf, 3), rep(Inf, 3), r3)
check("mvnscher whole space", whole$value, 1, whole$bound)

for (order in 1:2) {
  a <- velmor_mvnapp(c(-Inf, -Inf), c(0, 0), exch(2, -0.4), order = order)
  check(sprintf("mvnapp order %d bivariate orthant", order), a$value, orthant2(-0.4), 1e-6)
}
blocks <- diag(4)
blocks[1, 2] <- blocks[2, 1] <- 0.6
blocks[3, 4] <- blocks[4, 3] <- -0.4
a <- velmor_mvnapp(rep(-Inf, 4), rep(0, 4), blocks, order = 2)
check("mvnapp order 2, two independent pairs", a$value, orthant2(0.6) * orthant2(-0.4), 1e-5)

# ---- Independent observations: plain probit regression ----
set.seed(20261222)
n <- 150
X <- cbind(x1 = round(rnorm(n), 3), x2 = rep(0:1, length.out = n))
y <- as.integer(rnorm(n) < -0.3 + 0.8 * X[, 1] + 0.5 * X[, 2])
reference <- glm(y ~ X, family = binomial(link = "probit"))
# Standard errors from the observed information of the probit log-likelihood in closed
# form, sum of w_i x_i x_i' with w = lambda (lambda + r), r = (2y - 1) eta, lambda =
# phi(r) / Phi(r) (glm's own are from the expected information).
design <- cbind(1, X)
r <- (2 * y - 1) * drop(design %*% coef(reference))
lambda <- exp(dnorm(r, log = TRUE) - pnorm(r, log.p = TRUE))
reference_se <- sqrt(diag(solve(crossprod(design * (lambda * (lambda + r)), design))))
clusters3 <- rep(seq_len(n / 3), each = 3)
independent <- list(
  list(name = "independence, clusters of one", model = "independence", cluster = seq_len(n)),
  list(name = "independence, clusters of three", model = "independence", cluster = clusters3))
for (row in independent) {
  fit <- velmor_fit(X, y, cluster = row$cluster, model = row$model, threads = 2)
  for (j in 1:3) {
    check(paste0(row$name, ", ", names(coef(fit))[j]), coef(fit)[[j]], coef(reference)[[j]], 1e-4)
    check(paste0(row$name, ", se of ", names(coef(fit))[j]), fit$se[[j]], reference_se[[j]],
          0.01 * reference_se[[j]])
  }
  check(paste0(row$name, ", log-likelihood"), fit$loglik, as.numeric(logLik(reference)), 1e-6)
}

# ---- Clusters of three, exchangeable: two categories are the binary model ----
ids <- rep(seq_len(n / 3), each = 3)
t <- rep(rnorm(n / 3), each = 3)
z <- sqrt(0.4) * t + sqrt(0.6) * rnorm(n)
yc <- as.integer(z < 0.2 + 0.5 * X[, 1])
binary <- velmor_fit(X, yc, ids, threads = 2)
ordinal <- velmor_fit(X, 2 - yc, ids, ordinal = TRUE, threads = 2)
for (j in seq_along(coef(binary)))
  check(paste("two categories,", names(coef(ordinal))[j]), coef(ordinal)[[j]],
        coef(binary)[[j]], 1e-6)
check("two categories, log-likelihood", ordinal$loglik, binary$loglik, 1e-8)
print(binary)

# ---- The Ohio exchangeable fit ----
ohio <- read.csv(file.path(here, "..", "data", "ohio.csv"))
ohio_X <- as.matrix(ohio[, c("age", "smoke")])
# Under the approx likelihood, that of libvelmor.so's drivers and exchangeable integral,
# which it is checked against.
fit <- velmor_fit(ohio_X, ohio$resp, cluster = ohio$id, model = "exchangeable", threads = 2,
                  likelihood = "approx")
print(fit)
print(summary(fit, robust = TRUE))
holds("Ohio: converged", fit$converged && fit$end_code %in% c(0, 1))
holds("Ohio: 537 clusters of 32 patterns", fit$nclusters == 537 && fit$npatterns == 32)

# libvelmor.so's exchangeable drivers (through .C) from their usual start: the marginal
# shares, zeros, rho 0.2. The engine reaches an nll at least as low and estimates within
# 1e-3 (Ohio) and within 0.05 standard errors (both) of theirs.
driver_fit <- function(X, y, id, ordinal) {
  p <- ncol(X)
  K <- if (ordinal) max(y) else 2
  first <- if (ordinal) qnorm(cumsum(tabulate(y, K))[-K] / length(y)) else qnorm(mean(y))
  start <- c(first, rep(0, p), 0.2)
  counts <- list(as.integer(length(y)), as.integer(p))
  if (ordinal) counts <- c(counts, list(as.integer(K)))
  r <- do.call(.C, c(list(velmor_symbol(if (ordinal) "ordprobitexch" else "velmorexch"),
                          as.double(X), as.integer(y), as.integer(id)), counts,
                     list(as.integer(length(unique(id))), 1000L, 0L, 1e-4, parameters = start,
                          nllk = NaN, covariance = double(length(start)^2), NAOK = TRUE)))
  list(estimates = r$parameters, nll = r$nllk)
}
koch <- read.csv(file.path(here, "..", "data", "koch.csv"))
koch_X <- as.matrix(koch[, c("day", "trt")])
against_driver <- list(
  list(name = "Ohio", X = ohio_X, y = ohio$resp, id = ohio$id, ordinal = FALSE, absolute = 1e-3),
  list(name = "Koch ordinal", X = koch_X, y = koch$y, id = koch$id, ordinal = TRUE,
       absolute = Inf))
for (row in against_driver) {
  engine <- if (row$name == "Ohio") fit else
    velmor_fit(row$X, row$y, row$id, ordinal = row$ordinal, threads = 2, likelihood = "approx")
  driver <- driver_fit(row$X, row$y, row$id, row$ordinal)
  for (j in seq_along(coef(engine)))
    check(paste0(row$name, " against the driver, ", names(coef(engine))[j]), coef(engine)[[j]],
          driver$estimates[[j]], min(row$absolute, 0.05 * engine$se[[j]]))
  holds(sprintf("%s: nll %.8f at most the driver's %.8f", row$name, engine$nll, driver$nll),
        engine$nll <= driver$nll + 1e-6)
}

# The exchangeable likelihood, written here: each cluster contributes -log P(lower < Z <
# upper), Z exchangeable with correlation rho, the rectangle of a response 1 (-6, eta),
# of a response 0 (eta, 6); identical clusters are evaluated once and counted.
cluster_patterns <- function(X, y, cluster) {
  keys <- sapply(split(seq_along(y), cluster), function(rows)
    paste(c(y[rows], X[rows, ]), collapse = " "))
  first <- match(unique(keys), keys)
  rows_of <- split(seq_along(y), cluster)
  lapply(seq_along(first), function(k) {
    rows <- rows_of[[first[k]]]
    list(X = X[rows, , drop = FALSE], y = y[rows], count = sum(keys == keys[first[k]]))
  })
}
pattern_log_probability <- function(pattern, theta, eps) {
  k <- ncol(pattern$X)
  eta <- theta[1] + drop(pattern$X %*% theta[1 + seq_len(k)])
  rho <- theta[k + 2]
  lower <- ifelse(pattern$y == 1, -6, eta)
  upper <- ifelse(pattern$y == 1, eta, 6)
  log(velmor_exchmvn(lower, upper, rho, eps))
}
exchangeable_nll <- function(patterns, theta, eps)
  -sum(sapply(patterns, function(q) q$count * pattern_log_probability(q, theta, eps)))

# Central differences: the gradient of f, and the Hessian from f at theta +- h e_j +- h e_k.
central_gradient <- function(f, theta, h)
  sapply(seq_along(theta), function(j) {
    e <- replace(numeric(length(theta)), j, h)
    (f(theta + e) - f(theta - e)) / (2 * h)
  })
central_hessian <- function(f, theta, h) {
  q <- length(theta)
  H <- matrix(0, q, q)
  for (j in seq_len(q)) for (k in seq_len(j)) {
    ej <- replace(numeric(q), j, h)
    ek <- replace(numeric(q), k, h)
    H[j, k] <- H[k, j] <- (f(theta + ej + ek) - f(theta + ej - ek) - f(theta - ej + ek) +
                             f(theta - ej - ek)) / (4 * h * h)
  }
  H
}

patterns <- cluster_patterns(ohio_X, ohio$resp, ohio$id)
holds("Ohio: 32 patterns written here", length(patterns) == 32)
theta <- coef(fit)
check("Ohio: nll written here at the estimates", exchangeable_nll(patterns, theta, 1e-6),
      fit$nll, 1e-6)
accurate <- 1e-11   # the integral's tolerance for the differences
step <- 1e-3
information <- central_hessian(function(b) exchangeable_nll(patterns, b, accurate), theta, step)
model_se <- sqrt(diag(solve(information)))
# Sandwich: each cluster's score (the gradient of its log-probability), counted per pattern.
meat <- Reduce(`+`, lapply(patterns, function(q) {
  s <- central_gradient(function(b) pattern_log_probability(q, b, accurate), theta, step)
  q$count * tcrossprod(s)
}))
bread <- solve(information)
robust_se <- sqrt(diag(bread %*% meat %*% bread))
for (j in seq_along(theta)) {
  check(paste("Ohio model se,", names(theta)[j]), fit$se[[j]], model_se[[j]], 0.02 * model_se[[j]])
  check(paste("Ohio robust se,", names(theta)[j]), fit$robust_se[[j]], robust_se[[j]],
        0.02 * robust_se[[j]])
}
holds("Ohio: robust and model se differ by more than 2 %",
      max(abs(fit$robust_se / fit$se - 1)) > 0.02)
holds("Ohio: vcov(type) picks the covariance",
      identical(vcov(fit), fit$vcov) && identical(vcov(fit, "robust"), fit$vcov_robust) &&
      isTRUE(all.equal(sqrt(diag(vcov(fit, "robust"))), fit$robust_se)))
holds("Ohio: the names of earlier versions",
      identical(fit$estimates, coef(fit)) && identical(fit$cov, vcov(fit)) &&
      identical(fit$nllk, fit$nll) && fit$n == 2148 && fit$clusters == 537)
wald <- summary(fit)$coefficients
check("Ohio: summary z of smoke", wald["smoke", "z value"], theta[["smoke"]] / fit$se[["smoke"]],
      1e-12)
check("Ohio: summary robust p of smoke", summary(fit, robust = TRUE)$coefficients["smoke", "Pr(>|z|)"],
      2 * pnorm(-abs(theta[["smoke"]] / fit$robust_se[["smoke"]])), 1e-12)

# logLik, AIC, BIC from their definitions.
q <- length(theta)
ll <- logLik(fit)
check("Ohio: logLik is -nll", as.numeric(ll), -fit$nll, 0)
holds("Ohio: logLik df and nobs", attr(ll, "df") == q && attr(ll, "nobs") == 2148 &&
      nobs(fit) == 2148)
check("Ohio: AIC = 2 nll + 2 p", fit$aic, 2 * fit$nll + 2 * q, 1e-9)
check("Ohio: BIC = 2 nll + p log(n)", fit$bic, 2 * fit$nll + q * log(2148), 1e-9)
check("Ohio: stats::AIC", AIC(fit), fit$aic, 1e-9)
check("Ohio: stats::BIC", BIC(fit), fit$bic, 1e-9)

# ---- Identities of the data ----
# Rows in any order (clusters interleaved), by position: the same AR(1) fit.
ar1 <- velmor_fit(ohio_X, ohio$resp, ohio$id, model = "ar1", position = ohio$age, threads = 2)
shuffle <- sample(nrow(ohio))
shuffled <- velmor_fit(ohio_X[shuffle, ], ohio$resp[shuffle], ohio$id[shuffle], model = "ar1",
                       position = ohio$age[shuffle], threads = 2)
for (j in seq_along(coef(ar1)))
  check(paste("AR(1), rows shuffled,", names(coef(ar1))[j]), coef(shuffled)[[j]],
        coef(ar1)[[j]], 1e-6)
check("AR(1), rows shuffled, log-likelihood", shuffled$loglik, ar1$loglik, 1e-8)

# The exact AR(1) fit (the default likelihood; Ohio's ages are consecutive, the places in
# a cluster) against an exact-likelihood fit computed independently by accurate
# quadrature (tests/engine/exact_fit_references.csv): estimates within 0.2 standard
# errors, the log-likelihood within 0.05.
references_path <- file.path(here, "..", "..", "tests", "engine", "exact_fit_references.csv")
if (file.exists(references_path)) {
  references <- read.csv(references_path, stringsAsFactors = FALSE)
  reference <- references[references$example == "ohio" & references$structure == "ar1", ]
  holds("Ohio exact AR(1): a reference per parameter", nrow(reference) == length(coef(ar1)))
  holds("Ohio exact AR(1): the likelihood is exact", identical(ar1$likelihood, "exact"))
  for (j in seq_along(coef(ar1)))
    check(paste("Ohio exact AR(1) against its reference,", names(coef(ar1))[j]), coef(ar1)[[j]],
          reference$estimate[j], 0.2 * reference$se[j])
  check("Ohio exact AR(1) against its reference, log-likelihood", ar1$loglik,
        reference$loglik[1], 0.05)
} else {
  cat("no exact fit references: the exact AR(1) fit is not compared with them\n")
}

# Whole case weights: a weight of w is the cluster repeated w times (for the estimates,
# the likelihood and the model-based covariance; the robust one sums weighted scores).
first_ids <- seq(0, 536, by = 5)   # the file is sorted by response pattern
subset <- ohio$id %in% first_ids
w <- rep_len(1:3, length(first_ids))
repeated <- unlist(lapply(seq_along(first_ids), function(k)
  rep(list(which(ohio$id == first_ids[k])), w[k])), recursive = FALSE)
copy <- rep(seq_along(repeated), lengths(repeated))
rows <- unlist(repeated)
weighted <- velmor_fit(ohio_X[subset, ], ohio$resp[subset], ohio$id[subset], weights = w,
                       threads = 2)
expanded <- velmor_fit(ohio_X[rows, ], ohio$resp[rows], copy, threads = 2)
for (j in seq_along(coef(weighted))) {
  check(paste("weights as repeated clusters,", names(coef(weighted))[j]),
        coef(weighted)[[j]], coef(expanded)[[j]], 1e-6)
  check(paste("weights as repeated clusters, model se of", names(coef(weighted))[j]),
        weighted$se[[j]], expanded$se[[j]], 1e-6)
}
check("weights as repeated clusters, log-likelihood", weighted$loglik, expanded$loglik, 1e-6)

# The thread count changes nothing.
one <- velmor_fit(ohio_X, ohio$resp, ohio$id, threads = 1)
three <- velmor_fit(ohio_X, ohio$resp, ohio$id, threads = 3)
holds("Ohio: 1 and 3 threads give the same bits",
      identical(coef(one), coef(three)) && identical(one$se, three$se) &&
      identical(one$loglik, three$loglik))

# The likelihood maximised and the estimated numerical error of its log-likelihood, kept
# and printed: NA for the approx AR(1) likelihood, whose error is not estimated.
likelihoods <- list(
  list(name = "default", options = list(), likelihood = "exact", estimated = TRUE),
  list(name = "approx exchangeable", options = list(likelihood = "approx"), likelihood = "approx",
       estimated = TRUE),
  list(name = "approx AR(1)", options = list(likelihood = "approx", model = "ar1"),
       likelihood = "approx", estimated = FALSE))
for (row in likelihoods) {
  fitted <- do.call(velmor_fit, c(list(ohio_X, ohio$resp, ohio$id, threads = 2), row$options))
  shown <- paste(capture.output(print(fitted)), collapse = "\n")
  summarised <- paste(capture.output(print(summary(fitted))), collapse = "\n")
  line <- if (row$estimated) sprintf("likelihood: %s (numerical error of the log-likelihood ",
                                     row$likelihood)
    else "likelihood: approx (first-order approximation; error against the model not estimated)"
  holds(paste("likelihood", row$name, "is", row$likelihood), identical(fitted$likelihood, row$likelihood))
  holds(paste("likelihood", row$name, "error estimated or NA"),
        if (row$estimated) is.finite(fitted$loglik_error) && fitted$loglik_error >= 0 &&
          fitted$loglik_error < 1e-2 else is.na(fitted$loglik_error))
  holds(paste("likelihood", row$name, "printed"), grepl(line, shown, fixed = TRUE) &&
        grepl(line, summarised, fixed = TRUE))
}
for (unknown in list("simpson", c("exact", "exact"), 1))
  holds(sprintf("likelihood: %s is refused, naming the argument", deparse(unknown)),
        grepl("likelihood must be", tryCatch(velmor_fit(ohio_X, ohio$resp, ohio$id,
                                                        likelihood = unknown),
                                             error = conditionMessage), fixed = TRUE))

# A fit stopped by its iteration limit warns and says so.
stopped <- tryCatch(velmor_fit(ohio_X, ohio$resp, ohio$id, maxit = 1, threads = 2),
                    warning = function(w) w)
holds("iteration limit: a warning", inherits(stopped, "warning"))
late <- quiet_fit(ohio_X, ohio$resp, ohio$id, maxit = 1, threads = 2)
holds("iteration limit: not converged, end code 2", !late$converged && late$end_code == 2)

# ---- Faults: the engine's code and message as an R error ----
engine_code <- function(expr)
  tryCatch({ expr; NA }, velmor_error = function(e) if (nzchar(conditionMessage(e))) e$code else NA)
small_X <- ohio_X[1:8, ]
small_y <- c(0, 1, 0, 1, 1, 0, 1, 0)
faults <- list(
  list(name = "binary response 2", code = 4,
       run = function() velmor_fit(X, y + 1, cluster = clusters3)),
  list(name = "covariate NaN", code = 3,
       run = function() velmor_fit(replace(small_X, 3, NaN), small_y, rep(1:2, each = 4))),
  list(name = "ordinal category 2 unused", code = 5,
       run = function() velmor_fit(small_X, c(1, 3, 1, 3, 3, 1, 3, 1), rep(1:2, each = 4), ordinal = TRUE)),
  list(name = "approx AR(1) cluster of 20", code = 6,
       run = function() velmor_fit(X[1:40, ], yc[1:40], rep(1:2, each = 20), model = "ar1",
                                   likelihood = "approx")),
  list(name = "exact AR(1) cluster of 51", code = 6,
       run = function() velmor_fit(X[1:102, ], yc[1:102], rep(1:2, each = 51), model = "ar1")),
  list(name = "duplicate position", code = 7,
       run = function() velmor_fit(small_X, small_y, rep(1:2, each = 4),
                                   model = "ar1", position = c(1, 2, 2, 3, 1, 2, 3, 4))),
  list(name = "weight 0", code = 8,
       run = function() velmor_fit(small_X, small_y, rep(1:2, each = 4),
                                   weights = c(1, 0))),
  list(name = "weight varies within a cluster", code = 8,
       run = function() velmor_fit(small_X, small_y, rep(1:2, each = 4),
                                   weights = c(1, 1, 2, 1, 1, 1, 1, 1))),
  list(name = "start of the wrong length", code = 40,
       run = function() velmor_fit(ohio_X, ohio$resp, ohio$id, start = c(0, 0, 0))))
for (row in faults)
  holds(sprintf("fault %d: %s", row$code, row$name), isTRUE(engine_code(row$run()) == row$code))

# The bridge called directly: arguments of a wrong type or length are R errors (never
# read past an end), options out of range the engine's fault.
bridge <- getNativeSymbolInfo("velmor_r_fit", velmor_bridge())
arguments <- list(response = as.double(y), covariates = as.double(X), columns = 2L,
                  column_names = colnames(X), cluster = as.double(clusters3), position = NULL,
                  weight = NULL, ordinal = 0L, structure = 1L, likelihood = 0L, threads = 2L,
                  start = NULL, max_iterations = 500L, max_evaluations = 5000L,
                  gradient_tolerance = 1e-6, trace = 0L)
call_bridge <- function(changes) {
  for (name in names(changes)) arguments[[name]] <- changes[[name]]
  do.call(.Call, c(list(bridge), unname(arguments)))
}
holds("bridge: the plain call fits", call_bridge(list())$code == 0)
bad_arguments <- list(
  list(name = "integer response", changes = list(response = as.integer(y))),
  list(name = "covariates one short", changes = list(covariates = as.double(X)[-1])),
  list(name = "negative column count", changes = list(columns = -1L)),
  list(name = "one column name for two", changes = list(column_names = "x1")),
  list(name = "cluster one short", changes = list(cluster = as.double(clusters3)[-1])),
  list(name = "cluster NA", changes = list(cluster = replace(clusters3, 2, NA_integer_))),
  list(name = "cluster 1.5", changes = list(cluster = replace(as.double(clusters3), 2, 1.5))),
  list(name = "cluster 2^60", changes = list(cluster = replace(as.double(clusters3), 2, 2^60))),
  list(name = "position one short", changes = list(position = as.double(seq_len(n - 1)))),
  list(name = "integer weights", changes = list(weight = rep(1L, n))),
  list(name = "ordinal NA", changes = list(ordinal = NA_integer_)),
  list(name = "start as text", changes = list(start = c("0", "0", "0", "0"))),
  list(name = "tolerance as integer", changes = list(gradient_tolerance = 1L)))
for (row in bad_arguments)
  holds(paste("bridge refuses:", row$name), refused(call_bridge(row$changes)))
holds("bridge: structure 7 is the engine's fault 9", call_bridge(list(structure = 7L))$code == 9)
holds("bridge: likelihood 7 is the engine's fault 9", call_bridge(list(likelihood = 7L))$code == 9)
stopifnot(refused(velmor_exchmvn(c(0, 1), c(1, 0), 0.5)),
          refused(velmor_exchmvn(c(0, 0), c(1, 1), 1)),
          refused(velmor_mvnscher(rep(0, 8), rep(1, 8), diag(8))),
          refused(velmor_mvnapp(c(0, 0), c(1, 1), matrix(1, 2, 2))),
          refused(velmor_mvnapp(rep(0, 13), rep(1, 13), diag(13), nsim = 0)),
          refused(velmor_fit(X, y[-1], cluster = seq_len(n))),
          refused(velmor_fit(X, y, cluster = replace(seq_len(n), 4, NA))),
          refused(velmor_fit(X, factor(y), cluster = seq_len(n))),
          refused(velmor_fit(X, y, cluster = seq_len(n), threads = -1)),
          refused(velmor_fit(X, y, cluster = seq_len(n), model = "toeplitz")))

# ---- pmvn: rectangle probabilities by the engine ----
orthant3 <- function(r21, r31, r32) 0.125 + (asin(r21) + asin(r31) + asin(r32)) / (4 * pi)
pairs4 <- diag(4)
pairs4[1, 2] <- pairs4[2, 1] <- 0.6
pairs4[3, 4] <- pairs4[4, 3] <- -0.4
independent <- (pnorm(1) - pnorm(-1)) * pnorm(0.5) * (1 - pnorm(-2)) * (pnorm(3) - pnorm(0.25))
known <- list(
  # the call's arguments, the reference, the tolerance (NULL: the result's error), the method
  list(name = "normal interval", args = list(-1, 2, corr = diag(1)),
       reference = pnorm(2) - pnorm(-1), tolerance = 1e-15, method = "normal"),
  list(name = "bivariate orthant r = 0.3", args = list(c(-Inf, -Inf), c(0, 0), corr = 0.3),
       reference = orthant2(0.3), tolerance = 1e-15, method = "bivariate"),
  list(name = "bivariate orthant r = -0.99", args = list(c(0, 0), c(Inf, Inf), corr = exch(2, -0.99)),
       reference = orthant2(-0.99), tolerance = 1e-15, method = "bivariate"),
  list(name = "trivariate orthant", args = list(rep(-Inf, 3), rep(0, 3), corr = r3),
       reference = orthant3(0.5, 0.2, -0.3), tolerance = 1e-14, method = "trivariate"),
  list(name = "independent product, n = 4",
       args = list(c(-1, -Inf, -2, 0.25), c(1, 0.5, Inf, 3), corr = diag(4)),
       reference = independent, tolerance = 1e-14, method = NULL),
  list(name = "exchangeable orthant, n = 5, rho = 1/2", args = list(rep(-Inf, 5), rep(0, 5), corr = 0.5),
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
  list(name = "old method exchangeable", args = list(rep(-Inf, 4), rep(0, 4), corr = 0.5,
                                                     method = "exchangeable"),
       reference = 0.2, tolerance = NULL, method = "exchangeable"),
  list(name = "old method general", args = list(rep(-Inf, 3), rep(0, 3), corr = r3,
                                                method = "general"),
       reference = orthant3(0.5, 0.2, -0.3), tolerance = NULL, method = "general"),
  list(name = "old method approx2", args = list(rep(-Inf, 4), rep(0, 4), corr = pairs4,
                                                method = "approx2"),
       reference = orthant2(0.6) * orthant2(-0.4), tolerance = 1e-5, method = "approx2"))
for (row in known) {
  p <- do.call(pmvn, row$args)
  tolerance <- if (is.null(row$tolerance)) attr(p, "error") else row$tolerance
  check(paste("pmvn", row$name), as.numeric(p), row$reference, tolerance)
  holds(paste("pmvn", row$name, "attributes"),
        abs(attr(p, "log") - log(row$reference)) <= 2 * tolerance / row$reference &&
          attr(p, "error") >= 0 && attr(p, "msg") == "ok" &&
          (is.null(row$method) || attr(p, "method") == row$method))
}
far <- pmvn(-Inf, -40, corr = diag(1))
holds("pmvn log past underflow: log Phi(-40) by its asymptotic series",
      as.numeric(far) == 0 &&
        abs(attr(far, "log") - (-800 - log(40) - 0.5 * log(2 * pi) +
                                  log(1 - 1 / 1600 + 3 / 1600^2 - 15 / 1600^3))) < 1e-9)

# Rows of bounds are rectangles; a vector is used for every row of the other side.
rect_lower <- rbind(rep(-Inf, 3), rep(0, 3), c(-1, -0.5, -Inf), c(1, 0, 0))
rect_upper <- rbind(rep(0, 3), rep(Inf, 3), c(1, 2, 0.3), c(1, 1, 1))
batch <- pmvn(rect_lower, rect_upper, corr = r3)
one_by_one <- sapply(1:4, function(i) pmvn(rect_lower[i, ], rect_upper[i, ], corr = r3))
holds("pmvn rows: one probability per rectangle, as one by one",
      length(batch) == 4 && identical(as.numeric(batch), as.numeric(one_by_one)) &&
        length(attr(batch, "error")) == 4 && batch[4] == 0)
check("pmvn rows: the first orthant", batch[1], orthant3(0.5, 0.2, -0.3), 1e-14)
shared <- pmvn(c(-Inf, -Inf), rbind(c(0, 0), c(Inf, 0)), corr = 0.4)
check("pmvn rows: a shared lower bound", shared[2], 0.5, 1e-15)
r5 <- exch(5, 0.3)
r5[1, 2] <- r5[2, 1] <- 0.6
threads_1 <- pmvn(rbind(rep(-1, 5), rep(-2, 5)), rep(1, 5), corr = r5, threads = 1)
threads_3 <- pmvn(rbind(rep(-1, 5), rep(-2, 5)), rep(1, 5), corr = r5, threads = 3)
holds("pmvn rows: the thread count changes no bit", identical(threads_1, threads_3))

# A tolerance not met: a warning, the last estimate and msg.
missed <- withCallingHandlers(
  pmvn(rep(-1, 6), rep(1, 6), corr = exch(6, 0.5), abseps = 1e-12, method = "lattice",
       max_points = 5000),
  warning = function(w) { holds("pmvn tolerance not met warns",
                                grepl("did not meet the tolerance", conditionMessage(w)))
                          invokeRestart("muffleWarning") })
holds("pmvn tolerance not met: msg and the estimate",
      attr(missed, "msg") == "tolerance not met" && missed > 0 && missed < 1)

# Faults: R errors naming the argument; the engine's with its code.
pmvn_error <- function(expr) tryCatch({ expr; NULL }, error = function(e) e)
pmvn_faults <- list(
  list(name = "lower above upper", run = function() pmvn(c(0, 2), c(1, 1), corr = 0.5),
       words = "lower[2] = 2 is above upper[2] = 1"),
  list(name = "rows: lower above upper", words = "lower[2, 1] = 2 is above upper[2, 1] = 1",
       run = function() pmvn(rbind(c(0, 0), c(2, 0)), c(1, 1), corr = 0.5)),
  list(name = "NaN bound", run = function() pmvn(c(0, NaN), c(1, 1), corr = 0.5), words = "lower"),
  list(name = "dimensions differ", run = function() pmvn(c(0, 0), c(1, 1, 1), corr = 0.5),
       words = "upper is 1 x 3"),
  list(name = "corr and sigma", run = function() pmvn(0, 1, corr = 1, sigma = diag(1)),
       words = "corr or sigma"),
  list(name = "corr of the wrong size", run = function() pmvn(c(0, 0), c(1, 1), corr = diag(3)),
       words = "corr must be a numeric 2 x 2 matrix"),
  list(name = "unknown method", run = function() pmvn(0, 1, corr = 1, method = "simpson"),
       words = "method"),
  list(name = "not positive semi-definite", code = 50,
       run = function() pmvn(rep(0, 3), rep(1, 3), corr = matrix(c(1, .9, .9, .9, 1, -.9, .9, -.9, 1), 3)),
       words = "positive semi-definite"),
  list(name = "negative variance", code = 9,
       run = function() pmvn(c(0, 0), c(1, 1), sigma = diag(c(-1, 1))), words = "variance"),
  list(name = "a method that does not fit", code = 9,
       run = function() pmvn(rep(0, 3), rep(1, 3), corr = r3, method = "bivariate"),
       words = "bivariate"),
  list(name = "negative abseps", code = 9,
       run = function() pmvn(c(0, 0), c(1, 1), corr = 0.5, abseps = -1), words = "abseps"))
for (row in pmvn_faults) {
  e <- pmvn_error(row$run())
  holds(paste("pmvn fault:", row$name),
        inherits(e, "error") && grepl(row$words, conditionMessage(e), fixed = TRUE) &&
          (is.null(row$code) || (inherits(e, "velmor_error") && e$code == row$code)))
}
# Beside R's mvtnorm, when it is installed: random correlation matrices of 5 and 8
# variables, two-sided rectangles, both to 1e-7; they agree within their errors.
if (requireNamespace("mvtnorm", quietly = TRUE)) {
  set.seed(20261222)
  for (n in c(5, 8)) {
    root <- matrix(rnorm(n * n), n)
    corr_n <- cov2cor(crossprod(root) + diag(n))
    a <- -runif(n, 0.5, 2)
    b <- runif(n, 0.5, 2)
    mine <- pmvn(a, b, corr = corr_n, abseps = 1e-7)
    theirs <- mvtnorm::pmvnorm(a, b, corr = corr_n,
                               algorithm = mvtnorm::GenzBretz(maxpts = 2e6, abseps = 1e-7))
    check(sprintf("pmvn beside mvtnorm, n = %d", n), as.numeric(mine), as.numeric(theirs),
          3 * (attr(mine, "error") + attr(theirs, "error")) + 1e-12)
  }
} else {
  cat("mvtnorm is not installed: pmvn is not compared with it\n")
}

pmvn_bridge <- getNativeSymbolInfo("velmor_r_pmvn", velmor_bridge())
holds("pmvn bridge refuses integer bounds",
      refused(.Call(pmvn_bridge, 0L, 1L, matrix(1), 0L, 1e-6, 0, NULL, NULL, 0L, 0L, 0L)))
holds("pmvn bridge refuses a matrix that is not square",
      refused(.Call(pmvn_bridge, c(0, 0), c(1, 1), c(1, 0.5, 0.5), 0L, 1e-6, 0, NULL, NULL,
                    0L, 0L, 0L)))
cat("all checks passed\n")
