# GEE fits of the Ohio wheeze data with a probit link by geepack (resp ~ age + smoke,
# clusters by id, working correlation exchangeable, AR(1) and unstructured): the median
# wall time of `runs` fits of each, in milliseconds, one line "geepack <structure> <ms>
# <coefficients>" per structure. Usage: Rscript gee_side_by_side.R ohio.csv [runs]
arguments <- commandArgs(trailingOnly = TRUE)
path <- arguments[1]
runs <- if (length(arguments) >= 2) as.integer(arguments[2]) else 7
suppressPackageStartupMessages(library(geepack))
ohio <- read.csv(path)
structures <- c(exch = "exchangeable", ar1 = "ar1", unstr = "unstructured")
for (name in names(structures)) {
  seconds <- numeric(runs)
  for (run in seq_len(runs)) {
    started <- proc.time()[["elapsed"]]
    fit <- geeglm(resp ~ age + smoke, id = id, data = ohio, family = binomial(link = "probit"),
                  corstr = structures[[name]])
    seconds[run] <- proc.time()[["elapsed"]] - started
  }
  cat(sprintf("geepack %s %.1f %s\n", name, 1000 * median(seconds),
              paste(sprintf("%.4f", coef(fit)), collapse = ",")))
}
