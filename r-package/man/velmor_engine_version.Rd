\name{velmor_engine_version}
\alias{velmor_engine_version}
\title{Version of the Fitting Engine}
\description{The version of the velmor fitting engine the package was built with.}
\usage{velmor_engine_version()}
\value{A string, \code{"major.minor.patch"}.}
\examples{velmor_engine_version()}
