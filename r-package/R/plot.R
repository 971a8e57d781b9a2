# plot.mvprobit: observed against fitted marginal probabilities by position, in base
# graphics.
#
# Method. The rows are grouped by their position (the fit's position variable, or the
# place of the row within its cluster when none was given); in each group the observed
# share of every category (binary: of y = 1) is set against the mean of the fitted
# marginal probabilities, both weighted by the case weights when the fit has them.
# Observed shares are points, fitted means lines, one colour per category.
#
# Limits. Only marginal probabilities are shown (not the correlation); positions with few
# rows give noisy shares. The table behind the plot is returned invisibly.

plot.mvprobit <- function(x, y, xlab = "position", ylab = "probability", main = NULL,
                          col = NULL, legend = TRUE, ...) {
  probabilities <- x$probabilities
  categories <- ncol(probabilities)
  shown <- if (x$ordinal) seq_len(categories) else 2L
  weights <- if (is.null(x$prior.weights)) rep(1, length(x$y)) else x$prior.weights
  observed <- outer(x$y, if (x$ordinal) seq_len(categories) else c(0L, 1L), `==`)
  positions <- sort(unique(x$position))
  group <- match(x$position, positions)
  total <- as.vector(tapply(weights, group, sum))
  share <- function(m) apply(m[, shown, drop = FALSE] * weights, 2,
                             function(v) as.vector(tapply(v, group, sum)) / total)
  observed_share <- matrix(share(observed), nrow = length(positions))
  fitted_share <- matrix(share(probabilities), nrow = length(positions))
  labels <- colnames(probabilities)[shown]
  if (is.null(col)) col <- if (length(shown) == 1) "black" else seq_along(shown)
  if (is.null(main))
    main <- sprintf("Observed (points) and fitted (lines) %s", if (x$ordinal)
      "category probabilities" else sprintf("P(y = %s)", labels))
  grDevices::dev.hold()
  on.exit(grDevices::dev.flush())
  graphics::matplot(positions, fitted_share, type = "l", lty = 1, col = col,
                    ylim = range(0, 1), xlab = xlab, ylab = ylab, main = main, ...)
  graphics::matpoints(positions, observed_share, pch = 1, col = col)
  if (isTRUE(legend) && length(shown) > 1)
    graphics::legend("topright", legend = labels, col = col, lty = 1, pch = 1, bty = "n")
  shares <- data.frame(position = rep(positions, length(shown)),
                      category = rep(labels, each = length(positions)),
                      rows = rep(as.vector(table(group)), length(shown)),
                      observed = as.vector(observed_share), fitted = as.vector(fitted_share))
  invisible(shares)
}
