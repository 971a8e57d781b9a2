# S3 methods of "mvprobit" fits: print, summary (Wald tables of the intercept or
# cut-points, the coefficients and the correlation parameters, with model-based or
# cluster-robust standard errors), coef, vcov, logLik, nobs, confint (Wald), predict
# (marginal probabilities or linear predictor, also for new data), fitted, residuals and
# anova (likelihood-ratio tests of nested fits).
#
# Method. Everything is read from the fit; new data go through the fit's terms, factor
# levels and contrasts (model.frame, model.matrix), and their linear predictor and
# probabilities come from the engine's prediction entry (velmor_r_predict), the same
# formula as the fit's own: P(y = 1) = pnorm(eta), eta = intercept + x'b (binary),
# P(y <= k) = pnorm(cut_k + x'b) (ordinal).
#
# Limits. Standard errors the engine withheld (separation, a correlation on its boundary,
# a singular information matrix) are NA here, in every table and interval, with the
# engine's note printed beside them. The likelihood-ratio test trusts the caller that the
# fits are nested and on the same rows (it checks the row counts and the response).

# "exact (numerical error of the log-likelihood below 3.1e-09)", the error rounded up to
# two significant digits; for an error not estimated, what the likelihood is instead.
mvprobit_likelihood_text <- function(likelihood, error) {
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

mvprobit_structure_label <- function(structure)
  c(independence = "independent", exchangeable = "exchangeable", ar1 = "AR(1)",
    unstructured = "unstructured")[[structure]]

mvprobit_heading <- function(x) {
  cat("\nCall:\n", paste(deparse(x$call), sep = "\n", collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s multivariate probit model, %s latent correlation\n",
              if (x$ordinal) sprintf("Ordinal (%d categories)", x$categories) else "Binary",
              mvprobit_structure_label(x$structure)))
  cat(sprintf("%d observations in %d clusters (%d patterns)\n", x$nobs, x$nclusters,
              x$npatterns))
}

# The convergence line and the engine's flags, as notes below a table.
mvprobit_notes <- function(x) {
  reason <- sub("^converged: ", "", x$message)
  cat(sprintf("%s (end code %d): %s\n%d iterations, %d evaluations\n",
              if (x$converged) "Converged" else "NOT CONVERGED", x$end_code,
              if (x$converged) reason else paste0(reason, "; the estimates are not an optimum"),
              x$iterations, x$evaluations))
  flags <- c(separation = x$separation, boundary = x$boundary)
  if (any(flags)) cat(sprintf("Flagged: %s\n", paste(names(flags)[flags], collapse = ", ")))
  if (!x$has_std_errors) cat(sprintf("Standard errors withheld: %s\n", x$note))
}

print.mvprobit <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  mvprobit_heading(x)
  groups <- list(Coefficients = c("intercept", "coefficient"), `Cut-points` = "cut-point",
                 `Correlation parameters` = "correlation")
  for (title in names(groups)) {
    chosen <- x$parameter_kind %in% groups[[title]]
    if (!any(chosen)) next
    cat(sprintf("\n%s:\n", title))
    print.default(format(x$coefficients[chosen], digits = digits), print.gap = 2L,
                  quote = FALSE)
  }
  cat(sprintf("\nLog-likelihood: %s (df = %d)   AIC: %s   BIC: %s\n",
              format(x$loglik, digits = digits + 2), x$df,
              format(stats::AIC(x), digits = digits + 2),
              format(stats::BIC(x), digits = digits + 2)))
  mvprobit_notes(x)
  invisible(x)
}

coef.mvprobit <- function(object, ...) object$coefficients

vcov.mvprobit <- function(object, type = c("model", "robust"), ...) {
  type <- mvprobit_choice(type, c("model", "robust"), "type")
  if (type == "model") object$vcov else object$vcov_robust
}

logLik.mvprobit <- function(object, ...)
  structure(object$loglik, df = object$df, nobs = object$nobs, class = "logLik")

nobs.mvprobit <- function(object, ...) object$nobs

# Wald intervals estimate +- z se, z the normal quantile of (1 + level) / 2.
confint.mvprobit <- function(object, parm, level = 0.95, type = c("model", "robust"), ...) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) || level <= 0 || level >= 1)
    stop("'level' must be one number in (0, 1)", call. = FALSE)
  estimates <- stats::coef(object)
  names <- names(estimates)
  if (missing(parm)) parm <- names
  else if (is.numeric(parm)) {
    if (any(is.na(parm) | parm < 1 | parm > length(names) | parm != round(parm)))
      stop(sprintf("'parm': positions must lie in 1..%d", length(names)), call. = FALSE)
    parm <- names[parm]
  } else if (!is.character(parm) || any(!(parm %in% names)))
    stop(sprintf("'parm': unknown parameter(s) %s",
                 paste0("'", setdiff(parm, names), "'", collapse = ", ")), call. = FALSE)
  se <- sqrt(diag(stats::vcov(object, type = type)))[parm]
  tail <- (1 - level) / 2
  z <- stats::qnorm(1 - tail)
  labels <- paste(format(100 * c(tail, 1 - tail), trim = TRUE, scientific = FALSE,
                         digits = 3), "%")
  interval <- cbind(estimates[parm] - z * se, estimates[parm] + z * se)
  dimnames(interval) <- list(parm, labels)
  interval
}

# Wald table of every parameter: Estimate, Std. Error, z value, Pr(>|z|) (two-sided
# normal), from the model-based or (robust = TRUE) the cluster-robust covariance.
summary.mvprobit <- function(object, robust = FALSE, ...) {
  if (!isTRUE(robust) && !isFALSE(robust))
    stop("'robust' must be TRUE or FALSE", call. = FALSE)
  se <- sqrt(diag(stats::vcov(object, type = if (robust) "robust" else "model")))
  z <- object$coefficients / se
  table <- cbind(Estimate = object$coefficients, `Std. Error` = se, `z value` = z,
                 `Pr(>|z|)` = 2 * stats::pnorm(-abs(z)))
  rownames(table) <- names(object$coefficients)
  keep <- c("call", "structure", "likelihood", "loglik_error", "ordinal", "categories",
            "nobs", "nclusters", "npatterns", "converged", "end_code", "message",
            "iterations", "evaluations", "separation", "boundary", "has_std_errors", "note",
            "parameter_kind", "df", "loglik")
  structure(c(object[keep], list(coefficients = table, robust = robust,
                                 aic = stats::AIC(object), bic = stats::BIC(object))),
            class = "summary.mvprobit")
}

print.summary.mvprobit <- function(x, digits = max(3L, getOption("digits") - 3L),
                                   signif.stars = getOption("show.signif.stars"), ...) {
  mvprobit_heading(x)
  cat(sprintf("Likelihood: %s\n", mvprobit_likelihood_text(x$likelihood, x$loglik_error)))
  cat(sprintf("Standard errors: %s\n",
              if (x$robust) "cluster-robust (sandwich)" else "model-based (observed information)"))
  groups <- list(Coefficients = c("intercept", "coefficient"), `Cut-points` = "cut-point",
                 `Correlation parameters` = "correlation")
  shown <- names(groups)[vapply(groups, function(g) any(x$parameter_kind %in% g), TRUE)]
  for (title in shown) {
    cat(sprintf("\n%s:\n", title))
    stats::printCoefmat(x$coefficients[x$parameter_kind %in% groups[[title]], , drop = FALSE],
                        digits = digits, signif.stars = signif.stars,
                        signif.legend = signif.stars && title == utils::tail(shown, 1),
                        na.print = "NA", P.values = TRUE, has.Pvalue = TRUE)
  }
  cat(sprintf("\nLog-likelihood: %s on %d df   AIC: %s   BIC: %s\n",
              format(x$loglik, digits = digits + 2), x$df, format(x$aic, digits = digits + 2),
              format(x$bic, digits = digits + 2)))
  mvprobit_notes(x)
  invisible(x)
}

# The linear predictor and the category probabilities (rows x categories) of new data,
# by the engine's prediction entry (the formula of the fit's own predictions): eta =
# intercept + x'b (binary) or x'b (ordinal). Rows with a missing covariate (kept by
# na.pass) predict NA.
mvprobit_predict_new <- function(object, newdata, na.action) {
  terms <- stats::delete.response(object$terms)
  frame <- stats::model.frame(terms, newdata, na.action = na.action, xlev = object$xlevels)
  classes <- attr(terms, "dataClasses")
  if (!is.null(classes)) stats::.checkMFClasses(classes, frame)
  design <- stats::model.matrix(terms, frame, contrasts.arg = object$contrasts)
  x <- design[, colnames(design) != "(Intercept)", drop = FALSE]
  kind <- object$parameter_kind
  if (!identical(colnames(x), names(object$coefficients)[kind == "coefficient"]))
    stop(sprintf("'newdata' gives the columns %s where the fit has %s",
                 paste(colnames(x), collapse = ", "),
                 paste(names(object$coefficients)[kind == "coefficient"], collapse = ", ")),
         call. = FALSE)
  rows <- rownames(frame)
  eta <- stats::setNames(rep(NA_real_, nrow(x)), rows)
  probabilities <- matrix(NA_real_, nrow(x), object$categories,
                          dimnames = list(rows, object$levels))
  complete <- stats::complete.cases(x)
  if (any(complete)) {
    storage.mode(x) <- "double"
    r <- .Call(velmor_r_predict, as.integer(object$ordinal), as.integer(object$categories),
               as.double(object$coefficients[kind != "correlation"]),
               x[complete, , drop = FALSE])
    if (r$code != 0) stop(sprintf("'newdata': %s", r$message), call. = FALSE)
    eta[complete] <- r$linear_predictor
    probabilities[complete, ] <- r$probabilities
  }
  list(eta = eta, probabilities = probabilities, na.action = attr(frame, "na.action"))
}

# type "prob" (or "response"): binary fits give P(y = 1) per row, as glm's "response";
# ordinal fits a matrix of the categories' probabilities (rows x categories). type "link":
# the linear predictor. Without newdata the fit's rows (padded by na.exclude).
predict.mvprobit <- function(object, newdata, type = c("prob", "link", "response"),
                             na.action = stats::na.pass, ...) {
  type <- mvprobit_choice(type, c("prob", "link", "response"), "type")
  if (missing(newdata) || is.null(newdata)) {
    eta <- object$linear.predictors
    probabilities <- object$probabilities
    omitted <- object$na.action
  } else {
    if (!is.data.frame(newdata) && !is.list(newdata))
      stop("'newdata' must be a data frame", call. = FALSE)
    new <- mvprobit_predict_new(object, newdata, na.action)
    eta <- new$eta
    probabilities <- new$probabilities
    omitted <- new$na.action
  }
  value <- if (type == "link") eta
           else if (object$ordinal) probabilities
           else stats::setNames(probabilities[, 2], rownames(probabilities))
  stats::napredict(omitted, value)
}

# Binary: P(y = 1) per row; ordinal: the category probabilities (rows x categories).
fitted.mvprobit <- function(object, ...) stats::predict(object, type = "prob")

# type "response": y - E(y) (binary 0/1, ordinal the category numbers 1..K); "pearson":
# that divided by the standard deviation of y under the fit.
residuals.mvprobit <- function(object, type = c("response", "pearson"), ...) {
  type <- mvprobit_choice(type, c("response", "pearson"), "type")
  probabilities <- object$probabilities
  scores <- if (object$ordinal) seq_len(object$categories) else c(0, 1)
  mean <- drop(probabilities %*% scores)
  value <- object$y - mean
  if (type == "pearson")
    value <- value / sqrt(pmax(drop(probabilities %*% scores^2) - mean^2, 0))
  names(value) <- names(object$linear.predictors)
  stats::naresid(object$na.action, value)
}

# Likelihood-ratio tests of nested fits, in the order given (each against the one before):
# twice the difference of log-likelihoods against chi-squared with the difference of
# parameter counts.
anova.mvprobit <- function(object, ...) {
  fits <- c(list(object), list(...))
  if (length(fits) < 2)
    stop("anova of mvprobit fits compares two or more nested fits", call. = FALSE)
  if (!all(vapply(fits, inherits, TRUE, "mvprobit")))
    stop("anova: every argument must be an mvprobit fit", call. = FALSE)
  rows <- vapply(fits, stats::nobs, 0)
  if (any(rows != rows[1]))
    stop("anova: the fits use different numbers of observations", call. = FALSE)
  if (!all(vapply(fits, function(f) identical(f$y, fits[[1]]$y), TRUE)))
    stop("anova: the fits have different responses", call. = FALSE)
  loglik <- vapply(fits, function(f) f$loglik, 0)
  df <- vapply(fits, function(f) f$df, 0)
  change <- c(NA, diff(df))
  statistic <- c(NA, 2 * abs(diff(loglik)))
  if (any(change[-1] == 0))
    stop("anova: two fits have the same number of parameters (not nested)", call. = FALSE)
  table <- data.frame(
    df = df, logLik = loglik, Df = change, Chisq = statistic,
    `Pr(>Chisq)` = stats::pchisq(statistic, abs(change), lower.tail = FALSE),
    check.names = FALSE)
  describe <- function(f)
    sprintf("%s, %s", paste(deparse(f$formula), collapse = " "), f$structure)
  rownames(table) <- seq_along(fits)
  structure(table, heading = c("Likelihood-ratio tests of mvprobit fits\n",
                               paste0("Model ", seq_along(fits), ": ",
                                      vapply(fits, describe, ""), collapse = "\n")),
            class = c("anova", "data.frame"))
}
