# Draws tests/data/sim_binary_ar1_150x10.csv: a binary probit data set with AR(1) latent
# correlation, 150 clusters of 10 observations (positions t = 1..10), true parameters
# b0 = -0.3, b1 = 0.6 (x1 standard normal per observation, rounded to 4 decimals),
# b2 = -0.5 (x2 0 or 1 with probability 1/2, once per cluster), rho = 0.6.
# Latent Z_1 ~ N(0, 1), Z_t = rho Z_(t-1) + sqrt(1 - rho^2) E_t; y_t = 1 when Z_t <= eta_t,
# eta = b0 + b1 x1 + b2 x2, so P(y = 1) = Phi(eta). Per cluster the draws are, in order:
# x2, the ten x1, the ten E. Run from the repository root: Rscript tests/reference/simulate_ar1_150x10.R
seed <- 20261410
clusters <- 150
size <- 10
b0 <- -0.3
b1 <- 0.6
b2 <- -0.5
rho <- 0.6

set.seed(seed)
rows <- vector("list", clusters)
for (id in seq_len(clusters)) {
  x2 <- rbinom(1, 1, 0.5)
  x1 <- round(rnorm(size), 4)
  e <- rnorm(size)
  z <- numeric(size)
  z[1] <- e[1]
  for (t in 2:size) z[t] <- rho * z[t - 1] + sqrt(1 - rho^2) * e[t]
  eta <- b0 + b1 * x1 + b2 * x2
  rows[[id]] <- data.frame(id = id, t = seq_len(size), x1 = x1, x2 = x2, y = as.integer(z <= eta))
}
data <- do.call(rbind, rows)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args) > 0) args[1] else "tests/data/sim_binary_ar1_150x10.csv"
write.csv(data, out, row.names = FALSE, quote = FALSE)
cat(sprintf("%d rows, %d clusters, share of y = 1: %.3f\n", nrow(data), clusters, mean(data$y)))
