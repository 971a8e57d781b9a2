# Degenerate data give a clear message, never a plausible-looking table: dependent
# covariates are refused before the fit with the engine's message naming them; responses
# separated by a covariate, and an exchangeable correlation that runs to its lower bound
# 0, are flagged in the fit, their standard errors withheld (NA in every table), with a
# warning and a note in print and summary.

# 80 clusters of two rows with a numeric covariate x, a second one u, a factor g, from a
# fixed seed; latent correlation within a cluster `rho` (negative values make the
# exchangeable estimate run to 0).
degenerate_data <- function(rho = 0.4) {
  set.seed(42)
  clusters <- 80
  shared <- rnorm(clusters)
  first <- rnorm(clusters)
  second <- rho * first + sqrt(1 - rho^2) * rnorm(clusters)
  data <- data.frame(id = rep(seq_len(clusters), each = 2),
                     x = round(rnorm(2 * clusters), 3), u = round(runif(2 * clusters), 3),
                     g = factor(rep(c("a", "b", "c", "d"), length.out = 2 * clusters)))
  latent <- as.vector(rbind(first, second))
  data$y <- as.integer(latent < 0.3 * data$x)
  data$rating <- factor(cut(latent - 0.3 * data$x, c(-Inf, -0.5, 0.5, Inf), labels = FALSE),
                        ordered = TRUE)
  data
}

test_that("dependent covariates are refused with a message naming them", {
  data <- degenerate_data()
  data$one <- 1.5
  data$twice <- 2 * data$x
  data$sum <- data$x + data$u - 3
  cases <- list(
    list(formula = y ~ x + one, error = "covariate 'one' is constant"),
    list(formula = y ~ x + twice, error = "'twice' is a multiple of 'x'"),
    list(formula = y ~ x + u + sum, error = "'sum' is a combination of 'x', 'u' and the intercept"),
    list(formula = rating ~ x + one, error = "'one' is constant .*collinear with the cut-points"))
  for (case in cases) {
    label <- paste(deparse(case$formula), collapse = "")
    condition <- tryCatch(mvprobit(case$formula, data = data, id = id, control = list(threads = 2)),
                          error = identity)
    expect_s3_class(condition, "velmor_error")
    expect_equal(condition$code, 11L, label = label)
    expect_match(conditionMessage(condition), case$error, label = label)
  }
})

test_that("separation and a correlation on its boundary withhold the standard errors", {
  separated <- degenerate_data()
  separated$y <- as.integer(separated$x > 0)
  cases <- list(
    list(name = "separated by x", data = separated, flag = "separation",
         note = "^Flagged: separation"),
    list(name = "exchangeable correlation at 0", data = degenerate_data(rho = -0.6),
         flag = "boundary", note = "^Flagged: boundary"))
  for (case in cases) {
    expect_warning(fit <- mvprobit(y ~ x, data = case$data, id = id,
                                   control = list(threads = 2)),
                   "standard errors withheld", label = case$name)
    expect_true(fit[[case$flag]], label = case$name)
    expect_false(fit$has_std_errors, label = case$name)
    expect_true(all(is.na(vcov(fit))), label = case$name)
    expect_true(all(is.na(vcov(fit, type = "robust"))), label = case$name)
    expect_true(all(is.na(confint(fit))), label = case$name)
    table <- coef(summary(fit))
    expect_true(all(is.na(table[, c("Std. Error", "z value", "Pr(>|z|)")])),
                label = case$name)
    expect_true(all(is.finite(table[, "Estimate"])), label = case$name)
    for (output in list(capture.output(print(summary(fit))), capture.output(print(fit)))) {
      expect_true(any(grepl(case$note, output)), label = case$name)
      expect_true(any(grepl("^Standard errors withheld: ", output)), label = case$name)
    }
  }
})
