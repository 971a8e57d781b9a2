# Exact cluster probabilities of the multivariate probit models, for the reference fits:
# P(lower < Z < upper) for a zero-mean normal vector Z with unit variances, by
# deterministic quadrature rules of fixed order (smooth in the bounds and correlations,
# so that finite differences of a likelihood built on them are clean).
#   - one variable: the normal function, in the tail that avoids cancellation;
#   - two variables: P(X < h, Y < k; r) = int_{-inf}^h phi(x) Phi((k - r x) / s) dx,
#     s = sqrt(1 - r^2) (r > 0; r < 0 by Phi(h) - P(X < h, -Y < -k; -r)): where the
#     inner Phi is within 1e-17 of 1 (left of x0 - A s / r, x0 = k / r) the integral is
#     Phi of the end, the rest (where Phi moves from 1 to 0) by Gauss-Legendre on one
#     panel; rectangles from the four corners;
#   - exchangeable (rho >= 0): the integral over the common factor,
#     int phi(z) prod_i [Phi((u_i - sqrt(rho) z) / sqrt(1 - rho)) - Phi((l_i - ...))] dz,
#     by integrate() (relative tolerance 1e-12) or by composite Gauss-Legendre;
#   - AR(1) (a Markov chain, z_t = r z_(t-1) + sqrt(1 - r^2) e_t): the forward recursion
#     f_1 = phi, f_t(z) = int_{I_(t-1)} f_(t-1)(w) q(z | w) dw, each interval by
#     Gauss-Legendre with n nodes, the last step in closed form;
#   - any correlation matrix of three or more variables: separation of variables on the
#     Cholesky factor, the first m - 2 standard normal variables by nested Gauss-Legendre
#     with n nodes each on their (conditional) intervals, the last two by the bivariate
#     rule; variables whose interval is (a, inf) are reflected to (-inf, -a) first, and
#     the two-sided intervals go first, so the bivariate rule sees orthants where it can.
# Standard normal variables are integrated over their intervals clipped to +-8.5 (a tail
# mass of 1e-17). Accuracy (checked by check_probabilities() in exact_fits.R against
# mvtnorm and against each other): about 1e-12 relative for the clusters of the examples.
suppressPackageStartupMessages(library(statmod))

clip <- 8.5
sigmoid_span <- 8.5

gl_cache <- new.env()
gauss_legendre <- function(n) {
  key <- as.character(n)
  if (is.null(gl_cache[[key]])) gl_cache[[key]] <- gauss.quad(n, "legendre")
  gl_cache[[key]]
}

# P(a < Z < b) for standard normal Z, vectorised, without cancellation in the upper tail.
interval_probability <- function(a, b) {
  upper_tail <- a > 0
  ifelse(upper_tail, pnorm(a, lower.tail = FALSE) - pnorm(b, lower.tail = FALSE), pnorm(b) - pnorm(a))
}

# P(X < h, Y < k) for standard normals of correlation r (scalar), h and k vectors.
bivariate_orthant <- function(h, k, r, nodes = 48) {
  if (r == 0) return(pnorm(h) * pnorm(k))
  if (r < 0) return(pnorm(h) - bivariate_orthant(h, -k, -r, nodes))
  s <- sqrt((1 - r) * (1 + r))
  width <- sigmoid_span * s / r
  x0 <- k / r
  left_end <- pmin(h, x0 - width)
  value <- pnorm(left_end)
  lo <- pmax(x0 - width, -clip)
  hi <- pmin(h, x0 + width, clip)
  inside <- which(is.finite(lo) & is.finite(hi) & hi > lo)
  if (length(inside) > 0) {
    rule <- gauss_legendre(nodes)
    half <- (hi[inside] - lo[inside]) / 2
    middle <- (hi[inside] + lo[inside]) / 2
    x <- outer(half, rule$nodes) + middle
    z <- (k[inside] - r * x) / s
    integrand <- dnorm(x) * pnorm(z)
    value[inside] <- value[inside] + half * as.vector(integrand %*% rule$weights)
  }
  value
}

# P(a1 < X < b1, a2 < Y < b2), vectorised over the bounds, r scalar.
bivariate_rectangle <- function(a1, b1, a2, b2, r, nodes = 48) {
  corner <- function(h, k) {
    value <- numeric(length(h))
    live <- h > -Inf & k > -Inf
    if (any(live)) value[live] <- bivariate_orthant(h[live], k[live], r, nodes)
    value
  }
  corner(b1, b2) - corner(a1, b2) - corner(b1, a2) + corner(a1, a2)
}

# Exchangeable cluster by integrate() over the common factor.
exchangeable_integrate <- function(lower, upper, rho) {
  m <- length(lower)
  if (m == 1) return(interval_probability(lower, upper))
  a <- sqrt(rho)
  s <- sqrt(1 - rho)
  integrand <- function(z) {
    value <- dnorm(z)
    for (i in seq_len(m)) value <- value * interval_probability((lower[i] - a * z) / s, (upper[i] - a * z) / s)
    value
  }
  integrate(integrand, -clip / max(a, 1e-3) - clip, clip / max(a, 1e-3) + clip, rel.tol = 1e-12,
            subdivisions = 2000L)$value
}

# Exchangeable cluster by composite Gauss-Legendre over the factor (panels of width 1).
exchangeable_gauss <- function(lower, upper, rho, nodes = 16) {
  m <- length(lower)
  if (m == 1) return(interval_probability(lower, upper))
  a <- sqrt(rho)
  s <- sqrt(1 - rho)
  rule <- gauss_legendre(nodes)
  edges <- seq(-clip, clip, by = 1)
  half <- diff(edges) / 2
  z <- as.vector(outer(rule$nodes, half) + rep(edges[-1] - half, each = nodes))
  weight <- rep(half, each = nodes) * rule$weights * dnorm(z)
  value <- weight
  for (i in seq_len(m)) value <- value * interval_probability((lower[i] - a * z) / s, (upper[i] - a * z) / s)
  sum(value)
}

# The interval of a standard normal variable on which to place nodes: clipped to +-clip,
# or, lying wholly beyond it, as it is (an open end 4 units past the other).
node_interval <- function(a, b) {
  lo <- ifelse(a == -Inf, pmin(-clip, b - 4), a)
  hi <- ifelse(b == Inf, pmax(clip, a + 4), b)
  overlap <- hi > -clip & lo < clip
  list(lo = ifelse(overlap, pmax(lo, -clip), lo), hi = ifelse(overlap, pmin(hi, clip), hi))
}

# AR(1) cluster, positions 1..m with neighbour correlation r (|r| < 1).
markov_probability <- function(lower, upper, r, nodes = 64) {
  m <- length(lower)
  if (m == 1) return(interval_probability(lower, upper))
  s <- sqrt((1 - r) * (1 + r))
  rule <- gauss_legendre(nodes)
  place <- function(t) {
    span <- node_interval(lower[t], upper[t])
    half <- max(span$hi - span$lo, 0) / 2
    list(x = (span$hi + span$lo) / 2 + half * rule$nodes, w = half * rule$weights)
  }
  current <- place(1)
  density <- dnorm(current$x)
  for (t in 2:m) {
    mass <- current$w * density
    if (t == m) {
      mean <- r * current$x
      return(sum(mass * interval_probability((lower[m] - mean) / s, (upper[m] - mean) / s)))
    }
    following <- place(t)
    transition <- dnorm(outer(following$x, r * current$x, "-") / s) / s
    density <- as.vector(transition %*% mass)
    current <- following
  }
}

# Any correlation matrix (m >= 1): nested Gauss-Legendre over the first m - 2 variables
# of the Cholesky factor, the bivariate rule for the last two.
general_probability <- function(lower, upper, correlation, nodes = 48, bivariate_nodes = 48) {
  m <- length(lower)
  if (m == 1) return(interval_probability(lower, upper))
  reflect <- is.finite(lower) & upper == Inf
  sign <- ifelse(reflect, -1, 1)
  a <- ifelse(reflect, -upper, lower)
  b <- ifelse(reflect, -lower, upper)
  R <- correlation * outer(sign, sign)
  order <- order(is.finite(a), decreasing = TRUE)  # two-sided first (a stable sort)
  a <- a[order]
  b <- b[order]
  R <- R[order, order, drop = FALSE]
  if (m == 2) return(bivariate_rectangle(a[1], b[1], a[2], b[2], R[1, 2], bivariate_nodes))
  L <- t(chol(R))
  rule <- gauss_legendre(nodes)
  weight <- 1
  shift <- matrix(0, nrow = 1, ncol = m)  # sum_k L_jk e_k over the variables so far
  for (j in seq_len(m - 2)) {
    span <- node_interval((a[j] - shift[, j]) / L[j, j], (b[j] - shift[, j]) / L[j, j])
    half <- pmax(span$hi - span$lo, 0) / 2
    e <- outer((span$hi + span$lo) / 2, rep(1, nodes)) + outer(half, rule$nodes)  # nodes x rule
    w <- outer(half, rule$weights) * dnorm(e)
    parent <- rep(seq_along(weight), each = nodes)
    e_flat <- as.vector(t(e))
    weight <- rep(weight, each = nodes) * as.vector(t(w))
    shift <- shift[parent, , drop = FALSE] + outer(e_flat, L[, j])
  }
  p <- m - 1
  q <- m
  sd1 <- L[p, p]
  sd2 <- sqrt(L[q, p]^2 + L[q, q]^2)
  r <- L[q, p] / sd2
  inner <- bivariate_rectangle((a[p] - shift[, p]) / sd1, (b[p] - shift[, p]) / sd1,
                               (a[q] - shift[, q]) / sd2, (b[q] - shift[, q]) / sd2, r, bivariate_nodes)
  sum(weight * inner)
}
