# Reference fits by maximum likelihood of the exact multivariate probit likelihood, written
# to tests/engine/exact_fit_references.csv (example, structure, parameter, estimate, se,
# loglik; one row per parameter) for tests/engine/test_exact_fits.cpp.
#
# Examples: binary resp ~ age + smoke on ohio.csv, ordinal y ~ day + trt on koch.csv,
# y ~ x1 + x2 on the simulated sets (sim_binary_* and sim_ordinal_*, and the binary
# AR(1) set of 150 clusters of 10 drawn by simulate_ar1_150x10.R); structures
# exchangeable, AR(1) and unstructured (thirteen fits).
# Model: P(y = 1) = Phi(intercept + x'b) (binary: y = 1 on (-inf, eta), 0 on (eta, inf));
# P(y <= c) = Phi(cut_c + x'b) (ordinal: y = c on (eta + cut_(c-1), eta + cut_c), cut_0 =
# -inf, cut_K = inf); outer ends open. Correlations by the place of an observation within
# its cluster (1..m, the file order; Koch's days and Ohio's ages are not used as
# positions): exchangeable rho, AR(1) rho^|s - t|, unstructured r_st.
# Parameters in the order intercept or cut-points, coefficients, correlations (rho, or
# r12, r13, ..., r(d-1)d).
# Cluster probabilities (exact_probabilities.R): exchangeable by Gauss-Legendre over the
# common factor (the log-likelihood at the optimum also by integrate()), AR(1) by the
# forward recursion, unstructured by nested Gauss-Legendre with the bivariate rule; all
# to about 1e-12 relative, checked at each optimum against finer rules (and a few
# clusters against mvtnorm's randomized lattice rule at abseps 1e-10). Identical
# clusters are grouped into patterns.
# Fit: BFGS (optim, central-difference gradients) on an unconstrained scale (cut-point
# increments by log, exchangeable rho by logit, AR(1) rho by atanh, the unstructured
# matrix by the rows of its Cholesky factor, each row (w_1, ..., w_(i-1), 1) scaled to
# length 1), first with coarse rules, then polished with the accurate rules (reltol
# 1e-14); standard errors from numDeriv::hessian of the negative log-likelihood on the
# natural scale (Richardson extrapolation), model-based (inverse observed information).
# Run from the repository root (10 minutes on 6 cores of a busy machine; it prints each
# fit's accuracy checks and timing, kept in tests/reference/exact_fits.out):
#   Rscript tests/reference/exact_fits.R [output.csv]
suppressPackageStartupMessages({
  library(numDeriv)
  library(parallel)
  library(mvtnorm)
})
script_dir <- local({
  sourced <- tryCatch(sys.frame(1)$ofile, error = function(e) NULL)
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (!is.null(sourced)) dirname(normalizePath(sourced))
  else if (length(file_arg) > 0) dirname(normalizePath(sub("^--file=", "", file_arg[1])))
  else "tests/reference"
})
root <- normalizePath(file.path(script_dir, "..", ".."))
source(file.path(script_dir, "exact_probabilities.R"))

examples <- list(
  list(file = "ohio", response = "resp", covariates = c("age", "smoke"), ordinal = FALSE),
  list(file = "sim_binary_exch", response = "y", covariates = c("x1", "x2"), ordinal = FALSE),
  list(file = "sim_binary_ar1", response = "y", covariates = c("x1", "x2"), ordinal = FALSE),
  list(file = "sim_binary_unstr", response = "y", covariates = c("x1", "x2"), ordinal = FALSE),
  list(file = "koch", response = "y", covariates = c("day", "trt"), ordinal = TRUE),
  list(file = "sim_ordinal_exch", response = "y", covariates = c("x1", "x2"), ordinal = TRUE),
  list(file = "sim_ordinal_ar1", response = "y", covariates = c("x1", "x2"), ordinal = TRUE),
  list(file = "sim_ordinal_unstr", response = "y", covariates = c("x1", "x2"), ordinal = TRUE),
  list(file = "sim_binary_ar1_150x10", response = "y", covariates = c("x1", "x2"), ordinal = FALSE)
)
structures <- c("exchangeable", "ar1", "unstructured")
# Which (example, structure) pairs to fit: every structure on Ohio and Koch, a simulated
# set under the structure it was drawn from (the twelve), and AR(1) on the 150 x 10 set.
simulated_structure <- c(exch = "exchangeable", ar1 = "ar1", unstr = "unstructured")
fitted_structures <- function(file) {
  if (!startsWith(file, "sim_")) return(structures)
  if (file == "sim_binary_ar1_150x10") return("ar1")
  unname(simulated_structure[sub("^sim_[a-z]+_", "", file)])
}
jobs <- list()
for (example in examples) {
  for (structure in fitted_structures(example$file)) {
    jobs[[length(jobs) + 1]] <- list(example = example, structure = structure)
  }
}

# Rules: coarse for the first run of the minimiser, accurate for the polish and the
# standard errors, fine to check the accurate rules at the optimum.
rules <- list(
  coarse = list(exchangeable = 8, markov = 24, general = 16, bivariate = 24),
  accurate = list(exchangeable = 16, markov = 64, general = 40, bivariate = 40),
  fine = list(exchangeable = 32, markov = 128, general = 80, bivariate = 64)
)

data_path <- function(file) {
  directory <- if (startsWith(file, "sim_")) file.path(root, "tests", "data") else file.path(root, "examples", "data")
  file.path(directory, paste0(file, ".csv"))
}

# Clusters grouped into patterns (identical responses and covariate rows).
load_example <- function(example) {
  data <- read.csv(data_path(example$file))
  clusters <- split(seq_len(nrow(data)), factor(data$id, levels = unique(data$id)))
  keys <- vapply(clusters, function(rows) {
    paste(c(data[[example$response]][rows], unlist(data[rows, example$covariates])), collapse = ",")
  }, "")
  first <- !duplicated(keys)
  counts <- as.vector(table(factor(keys, levels = keys[first])))
  patterns <- lapply(clusters[first], function(rows) {
    list(y = data[[example$response]][rows], x = as.matrix(data[rows, example$covariates, drop = FALSE]))
  })
  sizes <- lengths(clusters)
  list(patterns = patterns, counts = counts, categories = if (example$ordinal) max(data[[example$response]]) else 2,
       dimension = max(sizes), rows = nrow(data), responses = data[[example$response]])
}

correlation_count <- function(structure, dimension) {
  if (structure == "unstructured") dimension * (dimension - 1) / 2 else 1
}

parameter_names <- function(example, structure, fit_data) {
  thresholds <- if (example$ordinal) paste("cut-point", seq_len(fit_data$categories - 1)) else "intercept"
  correlations <- if (structure == "unstructured") {
    d <- fit_data$dimension
    pairs <- which(upper.tri(diag(d)), arr.ind = TRUE)
    pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
    paste0("r", pairs[, 1], pairs[, 2])
  } else "rho"
  c(thresholds, example$covariates, correlations)
}

# The unstructured matrix from its correlations r12, r13, ..., r(d-1)d (row by row).
unstructured_matrix <- function(correlations, d) {
  R <- diag(d)
  pairs <- which(upper.tri(R), arr.ind = TRUE)
  pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
  R[pairs] <- correlations
  R[pairs[, 2:1, drop = FALSE]] <- correlations
  R
}

# The unconstrained scale of the minimiser and back.
to_natural <- function(free, model) {
  k <- model$thresholds
  thresholds <- if (k > 1) cumsum(c(free[1], exp(free[2:k]))) else free[1]
  coefficients <- free[k + seq_len(model$coefficients)]
  w <- free[-seq_len(k + model$coefficients)]
  correlations <- switch(model$structure,
    exchangeable = plogis(w),
    ar1 = tanh(w),
    unstructured = {
      d <- model$dimension
      L <- diag(d)
      pairs <- which(lower.tri(L), arr.ind = TRUE)  # (i, j), i > j, column by column
      pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]  # row by row
      L[pairs] <- w
      L <- L / sqrt(rowSums(L^2))
      R <- tcrossprod(L)
      upper <- which(upper.tri(R), arr.ind = TRUE)
      upper <- upper[order(upper[, 1], upper[, 2]), , drop = FALSE]
      R[upper]
    })
  c(thresholds, coefficients, correlations)
}

to_free <- function(natural, model) {
  k <- model$thresholds
  thresholds <- natural[seq_len(k)]
  free_thresholds <- if (k > 1) c(thresholds[1], log(diff(thresholds))) else thresholds
  coefficients <- natural[k + seq_len(model$coefficients)]
  correlations <- natural[-seq_len(k + model$coefficients)]
  w <- switch(model$structure,
    exchangeable = qlogis(correlations),
    ar1 = atanh(correlations),
    unstructured = {
      L <- t(chol(unstructured_matrix(correlations, model$dimension)))
      L <- L / diag(L)
      pairs <- which(lower.tri(L), arr.ind = TRUE)
      pairs <- pairs[order(pairs[, 1], pairs[, 2]), , drop = FALSE]
      L[pairs]
    })
  c(free_thresholds, coefficients, w)
}

# The pattern's latent rectangle at natural parameters.
rectangle <- function(pattern, natural, model) {
  k <- model$thresholds
  b <- natural[k + seq_len(model$coefficients)]
  eta <- as.vector(pattern$x %*% b)
  if (!model$ordinal) {
    eta <- eta + natural[1]
    one <- pattern$y == 1
    return(list(lower = ifelse(one, -Inf, eta), upper = ifelse(one, eta, Inf)))
  }
  cuts <- c(-Inf, natural[seq_len(k)], Inf)
  list(lower = eta + cuts[pattern$y], upper = eta + cuts[pattern$y + 1])
}

admissible <- function(natural, model) {
  if (any(!is.finite(natural))) return(FALSE)
  k <- model$thresholds
  if (k > 1 && any(diff(natural[seq_len(k)]) <= 0)) return(FALSE)
  r <- natural[-seq_len(k + model$coefficients)]
  switch(model$structure,
    exchangeable = r >= 0 && r < 1,
    ar1 = abs(r) < 1,
    unstructured = all(abs(r) < 1) &&
      min(eigen(unstructured_matrix(r, model$dimension), symmetric = TRUE, only.values = TRUE)$values) > 1e-10)
}

pattern_probability <- function(pattern, natural, model, rule) {
  box <- rectangle(pattern, natural, model)
  m <- length(box$lower)
  r <- natural[-seq_len(model$thresholds + model$coefficients)]
  switch(model$structure,
    exchangeable = if (rule$exchangeable == "integrate") exchangeable_integrate(box$lower, box$upper, r)
                   else exchangeable_gauss(box$lower, box$upper, r, rule$exchangeable),
    ar1 = markov_probability(box$lower, box$upper, r, rule$markov),
    unstructured = general_probability(box$lower, box$upper, unstructured_matrix(r, model$dimension)[1:m, 1:m, drop = FALSE],
                                       rule$general, rule$bivariate))
}

pattern_probabilities <- function(natural, model, rule) {
  vapply(model$patterns, pattern_probability, 0.0, natural = natural, model = model, rule = rule)
}

nll <- function(natural, model, rule) {
  if (!admissible(natural, model)) return(Inf)
  p <- pattern_probabilities(natural, model, rule)
  if (any(!is.finite(p) | p <= 0)) return(Inf)
  -sum(model$counts * log(p))
}

start_values <- function(model, fit_data) {
  y <- fit_data$responses
  thresholds <- if (model$ordinal) qnorm(sapply(seq_len(fit_data$categories - 1), function(c) mean(y <= c)))
                else qnorm(mean(y == 1))
  correlations <- rep(0.3, correlation_count(model$structure, fit_data$dimension))
  c(thresholds, rep(0, model$coefficients), correlations)
}

fit_one <- function(job) {
  started <- proc.time()[["elapsed"]]
  example <- job$example
  fit_data <- load_example(example)
  model <- list(structure = job$structure, ordinal = example$ordinal, dimension = fit_data$dimension,
               thresholds = if (example$ordinal) fit_data$categories - 1 else 1,
               coefficients = length(example$covariates), patterns = fit_data$patterns, counts = fit_data$counts)
  objective <- function(free, rule) nll(to_natural(free, model), model, rule)
  free <- to_free(start_values(model, fit_data), model)
  coarse <- optim(free, objective, rule = rules$coarse, method = "BFGS",
                  control = list(reltol = 1e-10, maxit = 500, ndeps = rep(1e-4, length(free))))
  polished <- optim(coarse$par, objective, rule = rules$accurate, method = "BFGS",
                    control = list(reltol = 1e-14, maxit = 500, ndeps = rep(1e-5, length(free))))
  estimate <- to_natural(polished$par, model)
  natural_nll <- function(natural) nll(natural, model, rules$accurate)
  gradient <- grad(natural_nll, estimate, method.args = list(eps = 1e-4, d = 1e-3, r = 4))
  hessian <- hessian(natural_nll, estimate, method.args = list(eps = 1e-4, d = 1e-2, r = 3, zero.tol = 1e-6))
  covariance <- solve(hessian)
  se <- sqrt(diag(covariance))
  value <- natural_nll(estimate)
  fine <- nll(estimate, model, rules$fine)
  p_accurate <- pattern_probabilities(estimate, model, rules$accurate)
  p_fine <- pattern_probabilities(estimate, model, rules$fine)
  integrated <- if (model$structure == "exchangeable") nll(estimate, model, list(exchangeable = "integrate")) else NA
  # A few clusters against mvtnorm's randomized lattice rule at abseps 1e-10.
  checked <- head(order(-model$counts), 3)
  lattice <- vapply(checked, function(i) {
    box <- rectangle(model$patterns[[i]], estimate, model)
    m <- length(box$lower)
    r <- estimate[-seq_len(model$thresholds + model$coefficients)]
    R <- switch(model$structure,
      exchangeable = { R <- matrix(r, m, m); diag(R) <- 1; R },
      ar1 = r^abs(outer(seq_len(m), seq_len(m), "-")),
      unstructured = unstructured_matrix(r, model$dimension)[1:m, 1:m, drop = FALSE])
    if (m == 1) return(0)
    reference <- pmvnorm(box$lower, box$upper, corr = R,
                         algorithm = GenzBretz(maxpts = 2e7, abseps = 1e-10, releps = 0))
    abs(reference[1] / p_accurate[i] - 1)
  }, 0.0)
  list(example = example$file, structure = job$structure, names = parameter_names(example, job$structure, fit_data),
       estimate = estimate, se = se, loglik = -value, gradient = gradient,
       convergence = c(coarse$convergence, polished$convergence), evaluations = c(coarse$counts, polished$counts),
       fine_difference = fine - value, integrate_difference = integrated - value,
       worst_relative = max(abs(p_fine / p_accurate - 1)), lattice_relative = max(lattice),
       patterns = length(model$patterns), seconds = proc.time()[["elapsed"]] - started)
}

main <- function() {
  # Slowest first (the unstructured fits of four positions), so the cores stay busy.
  cost <- vapply(jobs, function(job) {
    (job$structure == "unstructured") * (1 + (job$example$file %in% c("koch", "ohio"))) * 10 +
      (job$structure == "ar1")
  }, 0)
  listed <- vapply(jobs, function(job) paste(job$example$file, job$structure), "")
  jobs <- jobs[order(-cost)]
  args <- commandArgs(trailingOnly = TRUE)
  if (length(args) > 1) jobs <- Filter(function(job) paste(job$example$file, job$structure) %in% args[-1], jobs)
  output <- if (length(args) > 0) args[1] else file.path(root, "tests", "engine", "exact_fit_references.csv")
  cores <- min(6L, length(jobs))
  results <- mclapply(jobs, function(job) tryCatch(fit_one(job), error = function(e) list(error = conditionMessage(e),
                      example = job$example$file, structure = job$structure)),
                      mc.cores = cores, mc.preschedule = FALSE)

  rows <- list()
  for (result in results) {
    if (!is.null(result$error)) {
      cat(sprintf("%s %s: FAILED: %s\n", result$example, result$structure, result$error))
      next
    }
    cat(sprintf(paste0("%s %s: loglik %.6f, %d patterns, %.0f s, convergence %s, evaluations %s, |gradient| %.1e,\n",
                       "  fine rule - accurate nll %.1e, integrate() - Gauss-Legendre nll %.1e, ",
                       "worst pattern fine/accurate - 1 %.1e, lattice/accurate - 1 %.1e\n"),
                result$example, result$structure, result$loglik, result$patterns, result$seconds,
                paste(result$convergence, collapse = "/"), paste(result$evaluations, collapse = "/"),
                max(abs(result$gradient)), result$fine_difference, result$integrate_difference,
                result$worst_relative, result$lattice_relative))
    for (i in seq_along(result$estimate)) {
      cat(sprintf("  %-12s %12.8f (%.8f)\n", result$names[i], result$estimate[i], result$se[i]))
    }
    rows[[length(rows) + 1]] <- data.frame(example = result$example, structure = result$structure,
                                           parameter = result$names, estimate = sprintf("%.10f", result$estimate),
                                           se = sprintf("%.10f", result$se), loglik = sprintf("%.8f", result$loglik))
  }
  table <- do.call(rbind, rows)
  order_key <- match(paste(table$example, table$structure), listed)
  table <- table[order(order_key, seq_len(nrow(table))), ]
  write.csv(table, output, row.names = FALSE, quote = FALSE)
  cat("wrote", output, "\n")
}

# Run as a script (sourcing it only defines the functions).
if (sys.nframe() == 0) main()
