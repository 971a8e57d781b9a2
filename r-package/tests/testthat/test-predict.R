# The bridge's predictions from parameters (velmor_r_predict) against the model's closed
# forms: binary eta = intercept + x'b with P(1) = Phi(eta); ordinal P(y <= c) =
# Phi(cut_c + x'b), each category the difference of two of them; and its faults.

predict_rows <- function(kind, categories, parameters, X)
  .Call(velmor:::velmor_r_predict, as.integer(kind), as.integer(categories),
        as.double(parameters), X)

X <- cbind(age = c(-2, -1, 0, 1, 2.5), smoke = c(0, 1, 1, 0, 1))

test_that("predictions follow the model's formulas", {
  binary_eta <- -1.2 + drop(X %*% c(-0.1, 0.2))
  cuts <- c(-0.5, 0.7)
  ordinal_eta <- drop(X %*% c(0.3, -0.4))
  cumulative <- cbind(pnorm(cuts[1] + ordinal_eta), pnorm(cuts[2] + ordinal_eta), 1)
  cases <- list(
    # kind, categories, parameters (correlations after them are not read), references
    list(name = "binary", kind = 0, categories = 2, parameters = c(-1.2, -0.1, 0.2, 0.4),
         eta = binary_eta, probabilities = cbind(pnorm(-binary_eta), pnorm(binary_eta))),
    list(name = "ordinal, three categories", kind = 1, categories = 3,
         parameters = c(cuts, 0.3, -0.4), eta = ordinal_eta,
         probabilities = cbind(cumulative[, 1], cumulative[, 2] - cumulative[, 1],
                               1 - cumulative[, 2])))
  for (row in cases) {
    r <- predict_rows(row$kind, row$categories, row$parameters, X)
    expect_identical(r$code, 0L, label = row$name)
    expect_lte(max(abs(r$linear_predictor - row$eta)), 1e-14, label = paste(row$name, "eta"))
    expect_identical(dim(r$probabilities), c(nrow(X), as.integer(row$categories)))
    expect_lte(max(abs(r$probabilities - row$probabilities)), 1e-14,
               label = paste(row$name, "probabilities"))
  }
})

test_that("a value that is not finite gives the engine's fault and NaN", {
  r <- predict_rows(0, 2, c(NaN, -0.1, 0.2), X)
  expect_identical(r$code, 3L)
  expect_match(r$message, "not finite")
  expect_true(all(is.nan(r$linear_predictor)))
  expect_true(all(is.nan(r$probabilities)))
})

test_that("the bridge refuses arguments of the wrong type or length", {
  calls <- list(
    list(name = "parameters one short", run = function() predict_rows(0, 2, c(1, 2), X)),
    list(name = "ordinal cut-points one short", run = function() predict_rows(1, 3, c(1, 2, 3), X)),
    list(name = "binary with three categories", run = function() predict_rows(0, 3, c(1, 2, 3, 4), X)),
    list(name = "unknown response kind", run = function() predict_rows(2, 2, c(1, 2, 3), X)),
    list(name = "covariates not a matrix", run = function() predict_rows(0, 2, c(1, 2, 3), c(1, 2))),
    list(name = "integer covariates", run = function()
      predict_rows(0, 2, c(1, 2, 3), matrix(1:4, 2))))
  for (row in calls) expect_error(row$run(), label = row$name)
})
