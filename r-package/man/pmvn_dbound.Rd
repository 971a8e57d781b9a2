\name{pmvn_dbound}
\alias{pmvn_dbound}
\alias{pmvn_dcorr}
\alias{pmvn_drho}
\title{Derivatives of Rectangle Probabilities of the Multivariate Normal Distribution}
\description{
  Derivatives of \eqn{P(lower < X < upper)}, \eqn{X} standard normal with correlation
  matrix \code{corr}, with respect to bounds (\code{pmvn_dbound}), to a correlation
  \eqn{r_{jk}} with the others held fixed (\code{pmvn_dcorr}), and to the common
  correlation \eqn{\rho} of the exchangeable matrix (\code{pmvn_drho}).
}
\usage{
pmvn_dbound(lower, upper, corr, k = seq_along(lower), bound = c("upper", "lower"),
            method = c("auto", "exchangeable", "approx1", "approx2"),
            nsim = NULL, eps = NULL)
pmvn_dcorr(lower, upper, corr, j, k, method = c("approx1", "approx2"),
           nsim = NULL, eps = NULL)
pmvn_drho(lower, upper, rho, eps = 1e-8)
}
\arguments{
  \item{lower, upper}{bounds of one rectangle (vectors of \eqn{n}; \code{-Inf},
    \code{Inf} allowed).}
  \item{corr}{the correlation matrix, or one number for the matrix with that common
    correlation.}
  \item{k, j}{variables, counted from 1: \code{pmvn_dbound} differentiates by the bound
    of each \code{k} (all by default: the gradient); \code{pmvn_dcorr} by
    \eqn{r_{j_i k_i}} for each pair of \code{j} and \code{k} (vectors of one length,
    \eqn{j \ne k}).}
  \item{bound}{\code{"upper"} or \code{"lower"}.}
  \item{method}{\code{"exchangeable"}: the one-factor integral differentiated under the
    integral sign, for one common correlation \eqn{0 \le \rho < 1}; \code{"approx1"},
    \code{"approx2"}: conditioning on the differentiated variables, the conditional
    probability of the others from the first- or second-order approximation (by a bound
    exact up to 3 and 5 variables, by a correlation up to 4 and 6; at most 19).
    \code{"auto"} takes \code{"exchangeable"} where it applies, else \code{"approx1"}.}
  \item{nsim}{orders of the variables the approximations average over: 0 for all,
    else that many random orders; \code{NULL} for all up to 7 conditional variables and
    2000 random orders beyond.}
  \item{eps}{tolerance: relative, of the one-factor integral (default 1e-8); of the
    approximations' integrals (default 1e-6, above 1e-8).}
  \item{rho}{the common correlation, \eqn{0 \le \rho < 1} (at 0 the limit from above).}
}
\value{
  The derivatives, with attribute \code{"method"}. A derivative by an infinite bound is
  0; by a correlation, a bound at or beyond \eqn{\pm 6}{+-6} of variable \eqn{j} or
  \eqn{k} counts as infinite.
}
\seealso{\code{\link{pmvn}}.}
\examples{
# d/d upper_1 of P(X1 < b1, X2 < b2) = phi(b1) Phi((b2 - r b1) / sqrt(1 - r^2))
r <- 0.3
pmvn_dbound(c(-Inf, -Inf), c(0.5, 1), corr = r, k = 1)
dnorm(0.5) * pnorm((1 - r * 0.5) / sqrt(1 - r^2))

# d/d r of the bivariate orthant 1/4 + asin(r) / (2 pi): 1 / (2 pi sqrt(1 - r^2))
pmvn_dcorr(c(-Inf, -Inf), c(0, 0), corr = r, j = 1, k = 2)
pmvn_drho(c(-Inf, -Inf), c(0, 0), rho = r)
1 / (2 * pi * sqrt(1 - r^2))

# the gradient by the upper bounds of a trivariate rectangle
pmvn_dbound(rep(-1, 3), rep(1, 3), corr = 0.5)
}
\keyword{distribution}
