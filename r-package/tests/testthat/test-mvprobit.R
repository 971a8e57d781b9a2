# mvprobit and its methods against independent references: R's own probit regression
# (glm) with standard errors from the closed-form observed information, for the
# independence structure; exact-likelihood fits of the Ohio and Koch data by an
# independent reference program (values copied below); and identities that must hold
# whatever the engine computes: a two-category ordinal fit is the binary fit, a whole case
# weight is a repeated cluster, dropped rows are a smaller data set, predictions are
# pnorm of the linear predictor written out here, AIC and BIC from the log-likelihood,
# Wald intervals from the standard errors, the likelihood-ratio statistic from two
# log-likelihoods. Bad input gives R errors naming the argument.

# mvprobit(...) without its messages and warnings, the arguments evaluated where the
# caller wrote them (as mvprobit's own model frame needs).
fit_quietly <- function(...) {
  call <- match.call()
  call[[1]] <- quote(mvprobit)
  suppressWarnings(suppressMessages(eval(call, parent.frame())))
}
two_threads <- list(threads = 2)

# Binary responses of 60 clusters of three, with a numeric and a three-level factor
# covariate, from a fixed seed.
simulated_binary <- function() {
  set.seed(20261222)
  clusters <- 60
  data <- data.frame(id = rep(seq_len(clusters), each = 3), time = rep(1:3, clusters),
                     x = round(rnorm(3 * clusters), 3),
                     group = factor(rep(c("a", "b", "c"), length.out = 3 * clusters)))
  shared <- rep(rnorm(clusters), each = 3)
  latent <- sqrt(0.3) * shared + sqrt(0.7) * rnorm(3 * clusters)
  effect <- c(a = 0, b = 0.4, c = -0.5)[as.character(data$group)]
  data$y <- as.integer(latent < -0.2 + 0.7 * data$x + effect)
  data
}

# Standard errors of a probit regression from its observed information in closed form,
# sum of w_i x_i x_i' with w = lambda (lambda + r), r = (2y - 1) eta, lambda = phi(r) /
# Phi(r) (glm's own are from the expected information).
probit_observed_se <- function(reference) {
  design <- stats::model.matrix(reference)
  y <- reference$y
  r <- (2 * y - 1) * drop(design %*% coef(reference))
  lambda <- exp(dnorm(r, log = TRUE) - pnorm(r, log.p = TRUE))
  sqrt(diag(solve(crossprod(design * (lambda * (lambda + r)), design))))
}

test_that("the independence structure is probit regression (glm)", {
  data <- simulated_binary()
  reference <- glm(y ~ x + group, family = binomial(link = "probit"), data = data,
                   control = glm.control(epsilon = 1e-12, maxit = 50))
  reference_se <- probit_observed_se(reference)
  fit <- mvprobit(y ~ x + group, data = data, id = id, structure = "independence",
                  control = list(threads = 2, tolerance = 1e-9))
  expect_named(coef(fit), names(coef(reference)))
  for (name in names(coef(reference))) {
    expect_equal(coef(fit)[[name]], coef(reference)[[name]], tolerance = 1e-5,
                 label = paste("estimate of", name))
    expect_equal(sqrt(vcov(fit)[name, name]), reference_se[[name]], tolerance = 1e-4,
                 label = paste("standard error of", name))
  }
  expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(reference)), tolerance = 1e-9)
  expect_equal(attr(logLik(fit), "df"), attr(logLik(reference), "df"))
})

# Exact-likelihood fits by an independent reference program: estimate, standard error,
# log-likelihood (the Ohio wheeze data, AR(1) by age; the Koch ordinal ratings, AR(1) by
# the place of a rating within its subject).
exact_references <- data.frame(
  data = c(rep("ohio", 8), rep("koch", 10)),
  structure = c(rep("exchangeable", 4), rep("ar1", 4), rep("exchangeable", 5),
                rep("ar1", 5)),
  parameter = c("(Intercept)", "age", "smoke", "rho", "(Intercept)", "age", "smoke",
                "rho", "1|2", "2|3", "day", "trt", "rho", "1|2", "2|3", "day", "trt", "rho"),
  estimate = c(-1.1104261122, -0.0631828899, 0.1383360560, 0.5981799265, -1.1206468508,
               -0.0645178985, 0.1331917155, 0.6742467194, -2.0946809217, -0.4667667010,
               0.1178623895, 0.6791142623, 0.4417205811, -2.1579043129, -0.5265890843,
               0.1237063848, 0.6797469101, 0.4234784664),
  se = c(0.0608134391, 0.0239617368, 0.0961358785, 0.0406530897, 0.0597343762,
         0.0282231254, 0.0936670362, 0.0352096742, 0.2216971620, 0.1829218875,
         0.0151903927, 0.1947191315, 0.0774455465, 0.2245682280, 0.1929196437,
         0.0178730745, 0.1757006331, 0.0810419358),
  loglik = c(rep(-797.97151249, 4), rep(-804.02406113, 4), rep(-242.33812509, 5),
             rep(-250.54382030, 5)),
  stringsAsFactors = FALSE)

test_that("exact fits agree with an independent reference", {
  data(ohio, package = "velmor", envir = environment())
  data(koch, package = "velmor", envir = environment())
  fits <- list(
    ohio.exchangeable = mvprobit(resp ~ age + smoke, data = ohio, id = id,
                                 control = two_threads),
    ohio.ar1 = mvprobit(resp ~ age + smoke, data = ohio, id = id, position = age,
                        structure = "ar1", control = two_threads),
    koch.exchangeable = mvprobit(y ~ day + trt, data = koch, id = id, control = two_threads),
    # positions 1..4, the place of each rating within its subject
    koch.ar1 = mvprobit(y ~ day + trt, data = koch, id = id, structure = "ar1",
                        control = two_threads))
  for (i in seq_len(nrow(exact_references))) {
    row <- exact_references[i, ]
    fit <- fits[[paste(row$data, row$structure, sep = ".")]]
    label <- sprintf("%s %s %s", row$data, row$structure, row$parameter)
    expect_true(fit$converged, label = label)
    expect_equal(fit$likelihood, "exact", label = label)
    expect_lt(abs(coef(fit)[[row$parameter]] - row$estimate), 0.01 * row$se, label = label)
    expect_equal(sqrt(vcov(fit)[row$parameter, row$parameter]), row$se, tolerance = 5e-3,
                 label = paste("standard error,", label))
    expect_lt(abs(as.numeric(logLik(fit)) - row$loglik), 2e-3, label = label)
  }
  expect_equal(fits$koch.exchangeable$parameter_kind,
               c("cut-point", "cut-point", "coefficient", "coefficient", "correlation"))
  expect_equal(nobs(fits$ohio.ar1), 2148)
  expect_equal(fits$ohio.ar1$nclusters, 537)
})

test_that("factors expand as model.matrix expands them, contrasts included", {
  data <- simulated_binary()
  cases <- list(
    list(formula = y ~ x + group, contrasts = NULL),
    list(formula = y ~ x * group, contrasts = NULL),
    list(formula = y ~ group, contrasts = list(group = "contr.sum")),
    list(formula = y ~ poly(x, 2) + group, contrasts = list(group = "contr.helmert")))
  for (case in cases) {
    label <- paste(deparse(case$formula), collapse = "")
    fit <- fit_quietly(case$formula, data = data, id = id, structure = "independence",
                       contrasts = case$contrasts, control = two_threads)
    expected <- colnames(model.matrix(case$formula, data, contrasts.arg = case$contrasts))
    expect_equal(names(coef(fit)), expected, label = label)
    reference <- glm(case$formula, family = binomial(link = "probit"), data = data,
                     contrasts = case$contrasts)
    expect_equal(unname(coef(fit)), unname(coef(reference)), tolerance = 1e-4, label = label)
  }
})

test_that("responses: logical, two-level factor, ordered factor, integers with ordinal", {
  data <- simulated_binary()
  binary <- fit_quietly(y ~ x, data = data, id = id, control = two_threads)
  data$flag <- data$y == 1
  data$answer <- factor(ifelse(data$y == 1, "yes", "no"))
  # Two ordered categories, category 1 where y = 1: P(y <= 1) = pnorm(cut + x'b) is the
  # binary model with the intercept as the cut-point.
  data$rank <- factor(2 - data$y, levels = 1:2, ordered = TRUE)
  data$rank_number <- 2 - data$y
  cases <- list(
    list(formula = flag ~ x, ordinal = NULL, names = c("(Intercept)", "x", "rho")),
    list(formula = answer ~ x, ordinal = NULL, names = c("(Intercept)", "x", "rho")),
    list(formula = rank ~ x, ordinal = NULL, names = c("1|2", "x", "rho")),
    list(formula = rank_number ~ x, ordinal = TRUE, names = c("1|2", "x", "rho")))
  for (case in cases) {
    label <- paste(deparse(case$formula), collapse = "")
    fit <- fit_quietly(case$formula, data = data, id = id, ordinal = case$ordinal,
                       control = two_threads)
    expect_equal(names(coef(fit)), case$names, label = label)
    expect_equal(unname(coef(fit)), unname(coef(binary)), tolerance = 1e-6, label = label)
    expect_equal(as.numeric(logLik(fit)), as.numeric(logLik(binary)), tolerance = 1e-9,
                 label = label)
  }
})

test_that("na.action drops rows with a message, and na.exclude pads", {
  data <- simulated_binary()
  holes <- data
  holes$x[c(4, 50)] <- NA
  holes$id[7] <- NA
  complete <- data[-c(4, 7, 50), ]
  reference <- fit_quietly(y ~ x, data = complete, id = id, control = two_threads)
  expect_message(dropped <- mvprobit(y ~ x, data = holes, id = id, control = two_threads),
                 "3 rows with missing values dropped")
  expect_equal(coef(dropped), coef(reference))
  expect_equal(nobs(dropped), nrow(data) - 3)
  expect_length(fitted(dropped), nrow(data) - 3)

  excluded <- fit_quietly(y ~ x, data = holes, id = id, na.action = na.exclude,
                          control = two_threads)
  expect_length(fitted(excluded), nrow(data))
  expect_true(all(is.na(residuals(excluded)[c(4, 7, 50)])))
  expect_equal(unname(fitted(excluded)[-c(4, 7, 50)]), unname(fitted(reference)))
  expect_error(mvprobit(y ~ x, data = holes, id = id, na.action = na.fail), "missing values")
  expect_equal(coef(fit_quietly(y ~ x, data = data, id = id, subset = -c(4, 7, 50),
                                control = two_threads)), coef(reference))
})

test_that("predict and fitted are pnorm of the linear predictor", {
  data <- simulated_binary()
  fit <- fit_quietly(y ~ x + group, data = data, id = id, control = two_threads)
  b <- coef(fit)
  new <- data.frame(x = c(-1.5, 0, 2.25), group = factor(c("c", "a", "b"),
                                                         levels = c("a", "b", "c")))
  eta <- b[["(Intercept)"]] + b[["x"]] * new$x +
    c(a = 0, b = b[["groupb"]], c = b[["groupc"]])[as.character(new$group)]
  expect_equal(unname(predict(fit, newdata = new, type = "link")), unname(eta),
               tolerance = 1e-14)
  expect_equal(unname(predict(fit, newdata = new)), pnorm(unname(eta)), tolerance = 1e-14)
  expect_equal(predict(fit, newdata = data), fitted(fit), tolerance = 1e-14)
  expect_equal(unname(residuals(fit)), data$y - unname(fitted(fit)))
  expect_equal(unname(predict(fit, newdata = data.frame(x = NA_real_, group = "a"))), NA_real_)
  expect_error(predict(fit, newdata = data.frame(x = 1, group = "d")), "group")

  data(koch, package = "velmor", envir = environment())
  ordinal <- mvprobit(y ~ day + trt, data = koch, id = id, control = two_threads)
  b <- coef(ordinal)
  new <- data.frame(day = c(3, 14, 60), trt = c(0, 1, 1))
  eta <- b[["day"]] * new$day + b[["trt"]] * new$trt
  below <- cbind(pnorm(b[["1|2"]] + eta), pnorm(b[["2|3"]] + eta), 1)
  expected <- cbind(below[, 1], below[, 2] - below[, 1], 1 - below[, 2])
  expect_equal(unname(predict(ordinal, newdata = new)), expected, tolerance = 1e-12)
  expect_equal(colnames(predict(ordinal, newdata = new)), c("1", "2", "3"))
  expect_equal(unname(predict(ordinal, newdata = new, type = "link")), eta, tolerance = 1e-14)
  expect_equal(unname(rowSums(fitted(ordinal))), rep(1, nrow(koch)), tolerance = 1e-12)
  mean_category <- drop(fitted(ordinal) %*% 1:3)
  expect_equal(unname(residuals(ordinal)), as.integer(koch$y) - unname(mean_category))
})

test_that("logLik, AIC, BIC, confint and summary follow from the estimates", {
  data(ohio, package = "velmor", envir = environment())
  fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id, control = two_threads)
  loglik <- logLik(fit)
  expect_s3_class(loglik, "logLik")
  expect_equal(attr(loglik, "df"), 4)
  expect_equal(attr(loglik, "nobs"), 2148)
  expect_equal(AIC(fit), -2 * as.numeric(loglik) + 2 * 4)
  expect_equal(BIC(fit), -2 * as.numeric(loglik) + log(2148) * 4)
  for (type in c("model", "robust")) {
    se <- sqrt(diag(vcov(fit, type = type)))
    interval <- confint(fit, level = 0.9, type = type)
    expect_equal(colnames(interval), c("5 %", "95 %"), label = type)
    expect_equal(unname(interval[, 2]), unname(coef(fit) + qnorm(0.95) * se), label = type)
    table <- coef(summary(fit, robust = type == "robust"))
    expect_equal(unname(table[, "Std. Error"]), unname(se), label = type)
    expect_equal(unname(table[, "Pr(>|z|)"]), unname(2 * pnorm(-abs(coef(fit) / se))),
                 label = type)
  }
  expect_equal(rownames(confint(fit, c("smoke", "rho"))), c("smoke", "rho"))
  expect_equal(confint(fit, 3), confint(fit, "smoke"))
  output <- capture.output(print(summary(fit)))
  expect_true(any(grepl("^Correlation parameters:", output)))
  expect_true(any(grepl("AIC: 1603.9", output)))
  expect_true(any(grepl("^Converged", output)))
})

test_that("update and anova: the likelihood-ratio test of nested fits", {
  data(ohio, package = "velmor", envir = environment())
  full <- mvprobit(resp ~ age + smoke, data = ohio, id = id, control = two_threads)
  smaller <- update(full, . ~ . - smoke)
  expect_equal(names(coef(smaller)), c("(Intercept)", "age", "rho"))
  independent <- update(smaller, structure = "independence")
  table <- anova(independent, smaller, full)
  expect_s3_class(table, "anova")
  expect_equal(table$df, c(2, 3, 4))
  expect_equal(table$Df, c(NA, 1, 1))
  expect_equal(table$Chisq[2], 2 * (smaller$loglik - independent$loglik))
  expect_equal(table$Chisq[3], 2 * (full$loglik - smaller$loglik))
  expect_equal(table$`Pr(>Chisq)`[3],
               pchisq(2 * (full$loglik - smaller$loglik), 1, lower.tail = FALSE))
  expect_error(anova(full), "two or more")
})

test_that("a whole case weight counts its cluster that many times", {
  data <- simulated_binary()
  weight <- ifelse(data$id %% 4 == 0, 2, 1)
  doubled <- rbind(data, transform(data[weight == 2, ], id = id + 1000))
  weighted <- fit_quietly(y ~ x, data = cbind(data, w = weight), id = id, weights = w,
                          control = two_threads)
  repeated <- fit_quietly(y ~ x, data = doubled, id = id, control = two_threads)
  expect_equal(coef(weighted), coef(repeated), tolerance = 1e-6)
  expect_equal(as.numeric(logLik(weighted)), as.numeric(logLik(repeated)), tolerance = 1e-9)
})

test_that("a fit that stops early warns and says so", {
  data(ohio, package = "velmor", envir = environment())
  expect_warning(fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id,
                                 control = list(maxit = 1, threads = 2)),
                 "did not converge")
  expect_false(fit$converged)
  expect_equal(fit$end_code, 2)
  expect_equal(fit$iterations, 1)
  expect_gt(fit$evaluations, 0)
  expect_true(any(grepl("^NOT CONVERGED", capture.output(print(summary(fit))))))
  expect_true(any(grepl("^NOT CONVERGED", capture.output(print(fit)))))
  traced <- capture.output(traced_fit <- fit_quietly(resp ~ age, data = ohio, id = id,
                                                   control = list(maxit = 2, threads = 2,
                                                                  trace = TRUE)))
  expect_match(traced, "^iteration +[0-2] ", all = TRUE)
  expect_length(traced, 3)
})

test_that("plot shows observed shares and mean fitted probabilities by position", {
  data(ohio, package = "velmor", envir = environment())
  fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id, position = age,
                  structure = "ar1", control = two_threads)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  shares <- plot(fit)
  expect_equal(shares$position, c(-2, -1, 0, 1))
  expect_equal(shares$observed, as.vector(tapply(ohio$resp, ohio$age, mean)))
  expect_equal(shares$fitted, as.vector(tapply(fitted(fit), ohio$age, mean)))
})

test_that("bad input is an R error naming the argument", {
  data <- simulated_binary()
  data$category <- factor(rep(c("u", "v", "w"), length.out = nrow(data)))
  data$count <- rep(0:2, length.out = nrow(data))
  cases <- list(
    list(call = quote(mvprobit(y ~ x, data = data)), error = "'id' is missing"),
    list(call = quote(mvprobit("y ~ x", data = data, id = id)), error = "'formula'"),
    list(call = quote(mvprobit(~ x, data = data, id = id)), error = "response"),
    list(call = quote(mvprobit(y ~ x - 1, data = data, id = id)), error = "'- 1'"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, structure = "toeplitz")),
         error = "'structure' must be one of"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, likelihood = 2)),
         error = "'likelihood' must be one of"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, control = list(maxit = 0))),
         error = "'control\\$maxit'"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, control = list(iters = 5))),
         error = "unknown element 'iters'"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, control = list(tolerance = -1))),
         error = "'control\\$tolerance'"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, ordinal = "yes")),
         error = "'ordinal'"),
    list(call = quote(mvprobit(category ~ x, data = data, id = id)),
         error = "factor of 3 levels"),
    list(call = quote(mvprobit(count ~ x, data = data, id = id)), error = "0/1"),
    list(call = quote(mvprobit(x ~ time, data = data, id = id, ordinal = TRUE)),
         error = "whole numbers 1..K"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, position = group,
                               structure = "ar1")), error = "'position' must be numeric"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, start = c(0, NA))),
         error = "'start'"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, start = c(0, 1))),
         error = "start"),
    list(call = quote(mvprobit(y ~ x, data = data, id = id, weights = x)), error = "weight"))
  for (case in cases)
    expect_error(eval(case$call), case$error, label = deparse(case$call))
  expect_s3_class(tryCatch(mvprobit(y ~ x, data = data, id = id, start = c(0, 1)),
                           error = identity), "velmor_error")
})
