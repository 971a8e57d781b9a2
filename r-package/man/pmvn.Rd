\name{pmvn}
\alias{pmvn}
\title{Rectangle Probabilities of the Multivariate Normal Distribution}
\description{
  \eqn{P(lower < X < upper)} for a normal vector \eqn{X} with mean \code{mean} and
  correlation matrix \code{corr} (or covariance matrix \code{sigma}), for one rectangle
  or for rows of rectangles sharing the matrix, with an estimate of the absolute error.
}
\usage{
pmvn(lower = -Inf, upper = Inf, corr, mean = 0, abseps = 1e-6, releps = 0,
     seed = NULL, method = "auto", sigma = NULL, max_points = NULL, threads = 0)
}
\arguments{
  \item{lower, upper}{bounds, \code{-Inf} and \code{Inf} allowed: vectors of \eqn{n} for
    one rectangle, or matrices with one rectangle per row (a vector is used for every row
    of the other side). One number stands for every variable.}
  \item{corr}{the \eqn{n \times n}{n x n} correlation matrix, or one number for the
    matrix with that common correlation.}
  \item{mean}{the mean of \eqn{X}: one number or \eqn{n}.}
  \item{abseps, releps}{absolute and relative tolerances of the lattice method, met when
    either is; the closed forms and one-dimensional integrals are accurate to about
    1e-14. \code{abseps} is the tolerance of the methods \code{"general"},
    \code{"approx1"} and \code{"approx2"}, \code{releps} (1e-8 when 0) that of
    \code{"exchangeable"}.}
  \item{seed}{seed of the lattice method's random shifts; \code{NULL} for a fixed
    default, so that one call always gives the same result.}
  \item{method}{\code{"auto"} (by dimension and structure: \code{"normal"},
    \code{"bivariate"}, \code{"trivariate"}, \code{"factor"} for a one-factor
    correlation, \code{"markov"} for an AR(1) matrix in the given order, else
    \code{"lattice"}), one of those by name, or \code{"exchangeable"} (one common
    correlation \eqn{0 \le \rho < 1}), \code{"general"} (\eqn{n \le 7}, with an error bound), \code{"approx1"},
    \code{"approx2"} (first- and second-order approximations, \eqn{n \le 19}).}
  \item{sigma}{a covariance matrix in place of \code{corr}; the bounds are then on the
    variables' own scale (a variable of variance 0 is the constant \code{mean}).}
  \item{max_points}{integrand evaluations the lattice method may spend; \code{NULL} for
    \eqn{2^{25}}{2^25}.}
  \item{threads}{threads for rows of rectangles, 0 for all cores; the results do not
    depend on it.}
}
\value{
  The probabilities, one per rectangle, with attributes \code{"error"} (estimated
  absolute error), \code{"method"} (the method used), \code{"log"} (the log probability,
  accurate where the probability underflows), \code{"points"} (lattice evaluations) and
  \code{"msg"} (\code{"ok"}, or \code{"tolerance not met"} when the lattice method
  stopped at \code{max_points}, with a warning; the value is then its last estimate).
  Bad arguments are errors; faults of the library are errors of class
  \code{"velmor_error"} carrying its \code{code}.
}
\seealso{\code{\link{pmvn_dbound}} for derivatives.}
\examples{
# P(X1 < 0, X2 < 0, X3 < 0) with common correlation 1/2: 1/4
pmvn(rep(-Inf, 3), rep(0, 3), corr = 0.5)

# two variables: 1/4 + asin(r) / (2 pi)
p <- pmvn(upper = c(0, 0), corr = matrix(c(1, 0.3, 0.3, 1), 2))
c(p, 0.25 + asin(0.3) / (2 * pi))
attr(p, "method")

# rows of rectangles sharing one matrix
pmvn(rbind(c(-1, -1, -1), c(0, 0, 0)), c(1, 1, 1), corr = 0.4)

# a covariance matrix and a mean
pmvn(c(-Inf, -Inf), c(2, 1), mean = c(1, 0), sigma = diag(c(4, 1)))
}
\keyword{distribution}
