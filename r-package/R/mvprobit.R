# mvprobit: maximum-likelihood fits of binary and ordinal multivariate probit models to
# clustered data, with R's formula interface, by the fitting engine (the .Call bridge
# velmor_r_fit).
#
# Method. The formula, data, subset, na.action and the extras id, position and weights
# go through model.frame, as lm's weights do, so the extras are looked up in data and lose
# the same rows as the variables; factors expand by model.matrix (contrasts argument).
# The engine adds the intercept (binary) or the cut-points (ordinal) itself, so the
# design's "(Intercept)" column is dropped before the fit. The response decides the model:
# 0/1, logical or a two-level factor (first level 0) is binary; an ordered factor, or
# integers 1..K or a factor with ordinal = TRUE, is ordinal, its cut-points named
# "1|2", "2|3", ... by the levels. Engine conventions: P(y = 1) = pnorm(eta) with eta =
# intercept + x'b; P(y <= k) = pnorm(cut_k + x'b) for ordinal models (so a positive
# coefficient moves mass to the low categories).
#
# Limits. The model always has its intercept or cut-points: a formula without them
# ("- 1", "+ 0") is refused. Faults of the data (rank, clusters, positions, weights) are
# found by the engine and raised as R errors of class "velmor_error" with its code and
# message. Cluster sizes are limited as the engine documents (AR(1) and unstructured: 50
# with the exact likelihood, 19 with the approx).

mvprobit_structures <- c(independence = 0L, exchangeable = 1L, ar1 = 2L, unstructured = 3L)
mvprobit_likelihoods <- c(approx = 0L, exact = 1L)
mvprobit_control_defaults <- list(maxit = 500, maxfn = 5000, tolerance = 1e-6, threads = 0,
                                  trace = FALSE)

mvprobit <- function(formula, data, id, position = NULL,
                     structure = c("exchangeable", "ar1", "unstructured", "independence"),
                     likelihood = c("exact", "approx"), weights = NULL, start = NULL,
                     ordinal = NULL, na.action, subset, contrasts = NULL,
                     control = list(), model = TRUE) {
  call <- match.call()
  structure <- mvprobit_choice(structure, names(mvprobit_structures)[c(2, 3, 4, 1)],
                               "structure")
  likelihood <- mvprobit_choice(likelihood, c("exact", "approx"), "likelihood")
  control <- mvprobit_control(control)
  if (!is.null(ordinal) && !isTRUE(ordinal) && !isFALSE(ordinal))
    stop("'ordinal' must be NULL, TRUE or FALSE", call. = FALSE)
  if (missing(formula) || !inherits(formula, "formula"))
    stop("'formula' must be a model formula such as resp ~ age + smoke", call. = FALSE)
  if (missing(id))
    stop("'id' is missing: give the cluster (subject) of each row, e.g. id = id",
         call. = FALSE)
  if (!is.null(start) && (!is.numeric(start) || anyNA(start)))
    stop("'start' must be NULL or a numeric vector without NA", call. = FALSE)

  frame_call <- match.call(expand.dots = FALSE)
  keep <- match(c("formula", "data", "subset", "weights", "na.action", "id", "position"),
                names(frame_call), 0L)
  frame_call <- frame_call[c(1L, keep)]
  frame_call$drop.unused.levels <- TRUE
  frame_call[[1L]] <- quote(stats::model.frame)
  frame <- eval(frame_call, parent.frame())
  dropped <- attr(frame, "na.action")
  if (length(dropped) > 0)
    message(sprintf("mvprobit: %d row%s with missing values dropped (na.action)",
                    length(dropped), if (length(dropped) == 1) "" else "s"))
  terms <- attr(frame, "terms")
  if (attr(terms, "response") == 0)
    stop("'formula' needs a response on its left, e.g. resp ~ age + smoke", call. = FALSE)
  if (attr(terms, "intercept") == 0)
    stop(paste("'formula': drop '- 1' or '+ 0': the model has its own intercept (binary)",
               "or cut-points (ordinal)"), call. = FALSE)
  if (nrow(frame) == 0) stop("no rows to fit (after subset and na.action)", call. = FALSE)

  response <- mvprobit_response(stats::model.response(frame), ordinal)
  id_values <- stats::model.extract(frame, "id")
  if (length(id_values) != nrow(frame))
    stop("'id' must give one cluster per row of the data", call. = FALSE)
  if (anyNA(id_values)) stop("'id' must not hold NA", call. = FALSE)
  position_values <- stats::model.extract(frame, "position")
  if (!is.null(position_values) &&
      (!is.numeric(position_values) || length(position_values) != nrow(frame)))
    stop("'position' must be numeric with one value per row of the data", call. = FALSE)
  weight_values <- stats::model.weights(frame)
  if (!is.null(weight_values) &&
      (!is.numeric(weight_values) || length(weight_values) != nrow(frame)))
    stop("'weights' must be numeric with one value per row of the data", call. = FALSE)

  design <- stats::model.matrix(terms, frame, contrasts)
  x <- design[, colnames(design) != "(Intercept)", drop = FALSE]
  contrasts_used <- attr(design, "contrasts")

  # Whole-number ids go to the engine as they are (its messages name them); any other
  # ids by their place in the order of first appearance.
  id_levels <- unique(id_values)
  engine_ids <- if (is.numeric(id_values) && all(id_values == round(id_values)) &&
                    all(abs(id_values) <= 2^53)) as.double(id_values)
                else as.double(match(id_values, id_levels))

  r <- .Call(velmor_r_fit, as.double(response$y), as.double(x), ncol(x),
             if (ncol(x) > 0) colnames(x) else NULL, engine_ids,
             if (is.null(position_values)) NULL else as.double(position_values),
             if (is.null(weight_values)) NULL else as.double(weight_values),
             as.integer(response$ordinal), mvprobit_structures[[structure]],
             mvprobit_likelihoods[[likelihood]], as.integer(control$threads),
             if (is.null(start)) NULL else as.double(start), as.integer(control$maxit),
             as.integer(control$maxfn), as.double(control$tolerance),
             as.integer(control$trace))
  if (r$code != 0) stop(mvprobit_engine_error(r, call))
  if (isTRUE(r$interrupted == 1)) stop("the fit was interrupted", call. = FALSE)

  fit <- mvprobit_object(r, response, x, structure, likelihood)
  names(fit$linear.predictors) <- rownames(frame)
  rownames(fit$probabilities) <- rownames(frame)
  place <- stats::ave(seq_along(engine_ids), engine_ids, FUN = seq_along)
  fit <- c(fit, list(
    call = call, formula = formula, terms = terms,
    xlevels = stats::.getXlevels(terms, frame), contrasts = contrasts_used,
    na.action = dropped, y = response$y, id = id_values,
    position = if (is.null(position_values)) place else position_values,
    prior.weights = weight_values, control = control,
    model = if (isTRUE(model)) frame else NULL))
  class(fit) <- "mvprobit"
  if (!fit$converged)
    warning(sprintf("mvprobit: the fit did not converge (end code %d: %s)", fit$end_code,
                    fit$message), call. = FALSE)
  if (!fit$has_std_errors)
    warning(sprintf("mvprobit: standard errors withheld: %s", fit$note), call. = FALSE)
  fit
}

# The engine's fault as an R condition of class "velmor_error" with its code and message.
mvprobit_engine_error <- function(r, call)
  structure(class = c("velmor_error", "error", "condition"),
            list(message = r$message, call = call, code = r$code))

# One of `choices` (partial matching, as match.arg), with an error naming the argument.
mvprobit_choice <- function(value, choices, what) {
  if (identical(value, choices)) return(choices[1])
  if (!is.character(value) || length(value) != 1 || is.na(value))
    stop(sprintf("'%s' must be one of %s", what,
                 paste0("\"", choices, "\"", collapse = ", ")), call. = FALSE)
  found <- pmatch(value, choices)
  if (is.na(found))
    stop(sprintf("'%s' must be one of %s, not \"%s\"", what,
                 paste0("\"", choices, "\"", collapse = ", "), value), call. = FALSE)
  choices[found]
}

# control = list(maxit, maxfn, tolerance, threads, trace) with the defaults filled in.
mvprobit_control <- function(control) {
  if (!is.list(control)) stop("'control' must be a list", call. = FALSE)
  unknown <- setdiff(names(control), names(mvprobit_control_defaults))
  if (length(control) > 0 && (is.null(names(control)) || any(!nzchar(names(control)))))
    stop("'control' must be a named list", call. = FALSE)
  if (length(unknown) > 0)
    stop(sprintf("'control': unknown element%s %s (known: %s)",
                 if (length(unknown) == 1) "" else "s",
                 paste0("'", unknown, "'", collapse = ", "),
                 paste(names(mvprobit_control_defaults), collapse = ", ")), call. = FALSE)
  control <- utils::modifyList(mvprobit_control_defaults, control)
  whole <- function(v, low) is.numeric(v) && length(v) == 1 && !is.na(v) &&
    v == round(v) && v >= low && v <= .Machine$integer.max
  if (!whole(control$maxit, 1)) stop("'control$maxit' must be a whole number >= 1", call. = FALSE)
  if (!whole(control$maxfn, 1)) stop("'control$maxfn' must be a whole number >= 1", call. = FALSE)
  if (!whole(control$threads, 0))
    stop("'control$threads' must be a whole number >= 0 (0: all cores)", call. = FALSE)
  tolerance <- control$tolerance
  if (!is.numeric(tolerance) || length(tolerance) != 1 || is.na(tolerance) ||
      !(tolerance > 0) || !is.finite(tolerance))
    stop("'control$tolerance' must be one positive number", call. = FALSE)
  if (!isTRUE(control$trace) && !isFALSE(control$trace))
    stop("'control$trace' must be TRUE or FALSE", call. = FALSE)
  control
}

# The response as the engine's codes: list(y = 0/1 or 1..K, ordinal, levels), levels the
# category labels (binary: the factor's two levels, else "0", "1").
mvprobit_response <- function(y, ordinal) {
  if (is.null(ordinal)) ordinal <- is.ordered(y)
  if (is.matrix(y) && ncol(y) > 1)
    stop("the response must be one column (a vector or factor), not a matrix", call. = FALSE)
  if (ordinal) {
    if (is.factor(y)) return(list(y = as.integer(y), ordinal = TRUE, levels = levels(y)))
    if (!is.numeric(y) || any(y != round(y)) || any(y < 1))
      stop(paste("the response of an ordinal model must be an ordered factor or whole",
                 "numbers 1..K"), call. = FALSE)
    return(list(y = as.integer(y), ordinal = TRUE, levels = as.character(seq_len(max(y)))))
  }
  if (is.factor(y)) {
    if (nlevels(y) != 2)
      stop(sprintf(paste("the response is a factor of %d level%s: a binary model needs two",
                         "(use an ordered factor, or ordinal = TRUE, for ordered categories)"),
                   nlevels(y), if (nlevels(y) == 1) "" else "s"), call. = FALSE)
    return(list(y = as.integer(y) - 1L, ordinal = FALSE, levels = levels(y)))
  }
  if (is.logical(y)) return(list(y = as.integer(y), ordinal = FALSE, levels = c("FALSE", "TRUE")))
  if (!is.numeric(y) || any(y != 0 & y != 1))
    stop(paste("the response must be 0/1, logical or a two-level factor (binary model), or",
               "an ordered factor (ordinal model; or whole numbers 1..K with ordinal = TRUE)"),
         call. = FALSE)
  list(y = as.integer(y), ordinal = FALSE, levels = c("0", "1"))
}

# The parts of an "mvprobit" object that come from the bridge's list r.
mvprobit_object <- function(r, response, x, structure, likelihood) {
  categories <- r$categories
  levels <- response$levels
  if (response$ordinal && length(levels) < categories)
    levels <- c(levels, as.character(seq(length(levels) + 1, categories)))
  levels <- levels[seq_len(categories)]
  leading <- if (response$ordinal) paste(levels[-categories], levels[-1], sep = "|")
             else "(Intercept)"
  covariates <- ncol(x)
  correlations <- length(r$estimates) - length(leading) - covariates
  names <- c(leading, colnames(x), utils::tail(r$names, correlations))
  kind <- rep(c(if (response$ordinal) "cut-point" else "intercept", "coefficient",
                "correlation"), c(length(leading), covariates, correlations))
  has_se <- r$has_std_errors == 1
  square <- function(m) {
    if (!has_se) m[] <- NA_real_
    dimnames(m) <- list(names, names)
    m
  }
  probabilities <- r$marginal_probabilities
  colnames(probabilities) <- levels
  flag <- function(value) isTRUE(value == 1)
  list(
    coefficients = stats::setNames(r$estimates, names), parameter_kind = kind,
    vcov = square(r$covariance), vcov_robust = square(r$robust_covariance),
    loglik = r$loglik, df = length(r$estimates), nobs = r$observations,
    nclusters = r$clusters, npatterns = r$patterns,
    converged = r$converged == 1, end_code = r$end_code, message = r$end_message,
    iterations = r$iterations, evaluations = r$evaluations,
    gradient = stats::setNames(r$gradient, names), gradient_norm = r$gradient_norm,
    has_std_errors = has_se, note = if (has_se) "" else r$message,
    separation = flag(r$separation), boundary = flag(r$boundary),
    structure = structure, likelihood = likelihood,
    loglik_error = if (is.nan(r$nll_error)) NA_real_ else r$nll_error,
    ordinal = response$ordinal, categories = categories, levels = levels,
    linear.predictors = r$linear_predictor, probabilities = probabilities,
    threads = r$threads, seconds = r$seconds)
}
