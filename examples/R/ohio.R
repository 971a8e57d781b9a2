# Fits the exchangeable binary probit model to the Ohio wheeze data: wheeze at ages 7..10
# (resp) on age (centred at 9) and maternal smoking, children as clusters; prints the
# estimates with model-based and cluster-robust (sandwich) standard errors.
#   VELMOR_LIBRARY_DIR=build/release/lib Rscript examples/R/ohio.R
here <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                          value = TRUE))))
source(file.path(here, "velmor.R"))

ohio <- read.csv(file.path(here, "..", "data", "ohio.csv"))
fit <- velmor_fit(as.matrix(ohio[, c("age", "smoke")]), ohio$resp, cluster = ohio$id,
                  model = "exchangeable")
print(fit)
cat("\n")
print(summary(fit, robust = TRUE))
