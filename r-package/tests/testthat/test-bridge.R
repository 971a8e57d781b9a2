# The fit bridge (velmor_r_fit) called directly: its list carries the engine's
# separation and boundary flags (responses that one covariate's sign classifies perfectly
# are separated, negatively associated responses put the exchangeable correlation on
# its boundary 0); arguments of a wrong type or length are R errors (never
# a read past an end), options out of range and a constant covariate the engine's fault
# code in the list.

set.seed(20261222)
n <- 150
X <- cbind(x1 = round(rnorm(n), 3), x2 = rep(0:1, length.out = n))
y <- as.numeric(rnorm(n) < -0.3 + 0.8 * X[, 1] + 0.5 * X[, 2])
clusters <- as.double(rep(seq_len(n / 3), each = 3))
# one response 1 in every cluster of three: negatively associated within clusters
one_per_cluster <- as.numeric(seq_len(n) == 3 * (clusters - 1) + clusters %% 3 + 1)
arguments <- list(response = y, covariates = as.double(X), columns = 2L,
                  column_names = colnames(X), cluster = clusters, position = NULL,
                  weight = NULL, ordinal = 0L, structure = 1L, likelihood = 0L, threads = 2L,
                  start = NULL, max_iterations = 500L, max_evaluations = 5000L,
                  gradient_tolerance = 1e-6, trace = 0L)
call_bridge <- function(changes = list()) {
  for (name in names(changes)) arguments[name] <- list(changes[[name]])
  do.call(.Call, c(list(velmor:::velmor_r_fit), unname(arguments)))
}

test_that("the fit list carries the separation and boundary flags", {
  cases <- list(
    # changes to the plain call, the flags expected
    list(name = "ordinary data", changes = list(), separation = 0L, boundary = 0L),
    list(name = "responses separated by x1, exchangeable",
         changes = list(response = as.numeric(X[, 1] > 0)), separation = 1L, boundary = 0L),
    list(name = "responses separated by x1, independence",
         changes = list(response = as.numeric(X[, 1] > 0), structure = 0L), separation = 1L,
         boundary = 0L),
    list(name = "one response 1 per cluster: the exchangeable correlation at 0",
         changes = list(response = one_per_cluster), separation = 0L, boundary = 1L))
  for (row in cases) {
    r <- call_bridge(row$changes)
    expect_identical(r$code, 0L, label = row$name)
    expect_identical(r$separation, row$separation, label = paste(row$name, "separation"))
    expect_identical(r$boundary, row$boundary, label = paste(row$name, "boundary"))
    # standard errors are withheld exactly when a flag is raised
    expect_identical(r$has_std_errors, 1L - max(row$separation, row$boundary),
                     label = paste(row$name, "standard errors"))
  }
})

test_that("the fit bridge refuses arguments of a wrong type or length", {
  bad <- list(
    list(name = "integer response", changes = list(response = as.integer(y))),
    list(name = "covariates one short", changes = list(covariates = as.double(X)[-1])),
    list(name = "negative column count", changes = list(columns = -1L)),
    list(name = "one column name for two", changes = list(column_names = "x1")),
    list(name = "cluster one short", changes = list(cluster = clusters[-1])),
    list(name = "cluster NA", changes = list(cluster = replace(as.integer(clusters), 2, NA))),
    list(name = "cluster 1.5", changes = list(cluster = replace(clusters, 2, 1.5))),
    list(name = "cluster 2^60", changes = list(cluster = replace(clusters, 2, 2^60))),
    list(name = "position one short", changes = list(position = as.double(seq_len(n - 1)))),
    list(name = "integer weights", changes = list(weight = rep(1L, n))),
    list(name = "ordinal NA", changes = list(ordinal = NA_integer_)),
    list(name = "start as text", changes = list(start = c("0", "0", "0", "0"))),
    list(name = "tolerance as integer", changes = list(gradient_tolerance = 1L)))
  for (row in bad) expect_error(call_bridge(row$changes), label = row$name)
})

test_that("options out of range are the engine's fault", {
  faults <- list(
    list(name = "structure 7", changes = list(structure = 7L), code = 9L),
    list(name = "likelihood 7", changes = list(likelihood = 7L), code = 9L),
    list(name = "a constant covariate", changes = list(covariates = c(X[, 1], rep(1, n))),
         code = 11L))
  for (row in faults) {
    r <- call_bridge(row$changes)
    expect_identical(r$code, row$code, label = row$name)
    expect_true(nzchar(r$message), label = row$name)
  }
})
