# Checks of the R host against closed forms and R's own probit regression:
#   orthants P(X < 0): 1/(m+1) for one common correlation 1/2, 1/4 + asin(r)/(2 pi) for
#   two variables, 1/8 + sum asin(r_jk)/(4 pi) for three;
#   independent observations (the unstructured model with clusters of one) against glm;
#   a two-category ordinal fit against the binary fit (the intercept as cut-point);
#   arguments that must be refused before they reach the library.
#   VELMOR_LIBRARY=build/release/libvelmor.so Rscript examples/R/test_velmor.R
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE))))
source(file.path(here, "velmor.R"))

check <- function(what, value, reference, tolerance) {
  ok <- abs(value - reference) <= tolerance
  cat(sprintf("%-44s %.10f  reference %.10f  %s\n", what, value, reference,
              if (ok) "ok" else "WRONG"))
  if (!ok) quit(status = 1)
}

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

# Independent observations: plain probit regression.
set.seed(20261222)
n <- 150
X <- cbind(x1 = round(rnorm(n), 3), x2 = rep(0:1, length.out = n))
y <- as.integer(rnorm(n) < -0.3 + 0.8 * X[, 1] + 0.5 * X[, 2])
fit <- velmor_fit(X, y, cluster = seq_len(n), model = "unstr")
reference <- glm(y ~ X, family = binomial(link = "probit"))
for (j in 1:3)
  check(paste("probit regression,", names(fit$estimates)[j]), fit$estimates[[j]],
        coef(reference)[[j]], 2e-3)
check("probit regression, -log-likelihood", fit$nllk, -as.numeric(logLik(reference)), 1e-5)

# Clusters of three, exchangeable: two categories are the binary model.
ids <- rep(seq_len(n / 3), each = 3)
t <- rep(rnorm(n / 3), each = 3)
z <- sqrt(0.4) * t + sqrt(0.6) * rnorm(n)
yc <- as.integer(z < 0.2 + 0.5 * X[, 1])
binary <- velmor_fit(X, yc, ids)
ordinal <- velmor_fit(X, 2 - yc, ids, ordinal = TRUE)
for (j in seq_along(binary$estimates))
  check(paste("two categories,", names(ordinal$estimates)[j]), ordinal$estimates[[j]],
        binary$estimates[[j]], 1e-9)
print(binary)

refused <- function(expr) inherits(tryCatch(expr, error = function(e) e), "error")
stopifnot(refused(velmor_exchmvn(c(0, 1), c(1, 0), 0.5)),
          refused(velmor_exchmvn(c(0, 0), c(1, 1), 1)),
          refused(velmor_mvnscher(rep(0, 8), rep(1, 8), diag(8))),
          refused(velmor_mvnapp(c(0, 0), c(1, 1), matrix(1, 2, 2))),
          refused(velmor_mvnapp(rep(0, 13), rep(1, 13), diag(13), nsim = 0)),
          refused(velmor_fit(X, y + 1, cluster = seq_len(n), model = "unstr")),
          refused(velmor_fit(X, yc, ids[c(1, 4, 2, 3, 5:n)])),
          refused(velmor_fit(X[1:40, ], yc[1:40], rep(1:2, each = 20), model = "ar1")))
cat("all checks passed\n")
