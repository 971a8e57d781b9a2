# R's side of mvn_side_by_side.sh: mvtnorm's pmvnorm (GenzBretz, randomized lattice
# rules) on the problems of mvn_problems.py, and independent references.
#
#   Rscript mvn_side_by_side.R time PROBLEMS.csv OUT.csv [MAXPTS]
#     each problem at abseps 1e-4 and 1e-6 (releps 0, maxpts MAXPTS, default 1e6):
#     the value at seeds 1..10 (set.seed before the call; one seed when a call takes over
#     30 s, none after one over 60 s: "capped"), and the median time per call in seconds
#     over the seeds (calls repeated to 0.05 s where they are fast).
#     Columns: id, tol, seconds, values (space-separated), reported (mean error estimate),
#     capped.
#   Rscript mvn_side_by_side.R references PROBLEMS.csv OUT.csv
#     exchangeable and factor problems: the one-dimensional factor integral by
#     integrate() (relative tolerance 1e-13 on [-12, 12]); random and near-singular
#     problems with n <= 7: pmvnorm at abseps 1e-10 and maxpts 1e8, with n >= 10 at
#     abseps 1e-7 and maxpts 2e8 (up to about half an hour a problem at n = 50). Columns:
#     id, reference, accuracy (integrate's or pmvnorm's own error estimate), how.
suppressPackageStartupMessages(library(mvtnorm))

TOLERANCES <- c(1e-4, 1e-6)
SEEDS <- 1:10
ONE_SEED_SECONDS <- 30
CAP_SECONDS <- 60
FAST_SECONDS <- 0.05

args <- commandArgs(trailingOnly = TRUE)
mode <- args[1]
problems <- read.csv(args[2], stringsAsFactors = FALSE, colClasses = "character")
out <- args[3]
maxpts <- if (length(args) >= 4) as.numeric(args[4]) else 1e6

numbers <- function(s) if (nchar(s) == 0) numeric(0) else as.numeric(strsplit(s, " ")[[1]])
now <- function() as.numeric(Sys.time())

problem_of <- function(row) {
  n <- as.integer(row$n)
  list(n = n, lower = numbers(row$lower), upper = numbers(row$upper),
       corr = matrix(numbers(row$corr), n, n, byrow = TRUE), loadings = numbers(row$loadings))
}

time_row <- function(p, tol) {
  call <- function() pmvnorm(p$lower, p$upper, corr = p$corr,
                             algorithm = GenzBretz(maxpts = maxpts, abseps = tol, releps = 0))
  values <- c(); reported <- c(); seconds <- c(); capped <- FALSE
  for (seed in SEEDS) {
    set.seed(seed)
    started <- now()
    v <- call()
    first <- now() - started
    values <- c(values, v[1]); reported <- c(reported, attr(v, "error"))
    calls <- 1
    while (now() - started < FAST_SECONDS) { call(); calls <- calls + 1 }
    seconds <- c(seconds, if (calls == 1) first else (now() - started) / calls)
    if (first > CAP_SECONDS) capped <- TRUE
    if (first > ONE_SEED_SECONDS) break
  }
  data.frame(seconds = median(seconds), values = paste(sprintf("%.17g", values), collapse = " "),
             reported = mean(reported), capped = as.integer(capped))
}

factor_reference <- function(p) {
  l <- p$loadings; s <- sqrt(1 - l^2)
  f <- function(t) sapply(t, function(u)
    dnorm(u) * prod(pnorm((p$upper - l * u) / s) - pnorm((p$lower - l * u) / s)))
  r <- integrate(f, -12, 12, rel.tol = 1e-13, abs.tol = 0, subdivisions = 2000L)
  c(r$value, max(r$abs.error, 1e-15))
}

rows <- list()
for (i in seq_len(nrow(problems))) {
  row <- problems[i, ]
  p <- problem_of(row)
  if (mode == "time") {
    for (tol in TOLERANCES) {
      r <- time_row(p, tol)
      rows[[length(rows) + 1]] <- cbind(data.frame(id = row$id, tol = sprintf("%.0e", tol)), r)
    }
  } else if (row$family %in% c("exchangeable", "factor")) {
    r <- factor_reference(p)
    rows[[length(rows) + 1]] <- data.frame(id = row$id, reference = sprintf("%.17g", r[1]),
                                           accuracy = sprintf("%.3g", r[2]), how = "integrate")
  } else if (row$family %in% c("random", "near_singular")) {
    small <- p$n <= 7
    set.seed(if (small) 1 else 11)
    v <- pmvnorm(p$lower, p$upper, corr = p$corr,
                 algorithm = GenzBretz(maxpts = if (small) 1e8 else 2e8,
                                       abseps = if (small) 1e-10 else 1e-7, releps = 0))
    rows[[length(rows) + 1]] <- data.frame(id = row$id, reference = sprintf("%.17g", v[1]),
                                           accuracy = sprintf("%.3g", attr(v, "error")),
                                           how = if (small) "mvtnorm 1e-10" else "mvtnorm 2e8")
  }
}
write.csv(do.call(rbind, rows), out, row.names = FALSE, quote = FALSE)
