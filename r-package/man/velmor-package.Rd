\name{velmor-package}
\alias{velmor-package}
\alias{velmor}
\docType{package}
\title{Multivariate Normal Probabilities and Multivariate Probit Regression}
\description{
  Rectangle probabilities of the multivariate normal distribution with error estimates
  (\code{\link{pmvn}}) and their derivatives by bounds and correlations
  (\code{\link{pmvn_dbound}}, \code{\link{pmvn_dcorr}}, \code{\link{pmvn_drho}}), and
  maximum-likelihood fits of binary and ordinal multivariate probit models for clustered
  responses (\code{\link{mvprobit}}), with exchangeable, AR(1), unstructured or
  independent latent correlation and exact cluster likelihoods.
}
\details{
  The numerical work is done by two C libraries of the velmor project, the fitting engine
  (\file{libvelmor_engine.so}) and the probability library (\file{libvelmor.so}), which
  the package carries in its \file{lib} folder. Installing from the repository,
  \code{R CMD INSTALL r-package} builds them with CMake; \env{VELMOR_PREFIX} (an
  installed prefix) or \env{VELMOR_LIBRARY_DIR} (a build's library folder) use libraries
  already built, and \env{VELMOR_SOURCE_DIR} names the repository for a package built
  from its tarball.
}
\examples{
# P(X1 < 0, ..., X4 < 0) with common correlation 1/2: 1/5
pmvn(rep(-Inf, 4), rep(0, 4), corr = 0.5)
velmor_engine_version()
}
\keyword{package}
