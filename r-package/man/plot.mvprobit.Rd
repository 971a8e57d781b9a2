\name{plot.mvprobit}
\alias{plot.mvprobit}
\title{Observed and Fitted Marginal Probabilities by Position}
\description{
  Plots, for each position (time) of a fit by \code{\link{mvprobit}}, the observed share
  of each category (points) and the mean fitted marginal probability (lines); binary fits
  show \eqn{y = 1}.
}
\usage{
\method{plot}{mvprobit}(x, y, xlab = "position", ylab = "probability", main = NULL,
     col = NULL, legend = TRUE, ...)
}
\arguments{
  \item{x}{a fit by \code{\link{mvprobit}}.}
  \item{y}{not used.}
  \item{xlab, ylab, main}{axis labels and title.}
  \item{col}{colours, one per category shown.}
  \item{legend}{\code{TRUE} draws a legend of the categories (ordinal fits).}
  \item{\dots}{further graphical parameters for \code{\link{matplot}}.}
}
\details{
  Positions are the fit's \code{position} variable, or the place of each row within its
  cluster when it had none. Shares and means are weighted by the case weights of the
  fit.
}
\value{
  Invisibly, a data frame with one row per position and category: \code{position},
  \code{category}, \code{rows}, \code{observed}, \code{fitted}.
}
\seealso{\code{\link{mvprobit}}.}
\examples{
data(ohio)
fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id, position = age,
                structure = "ar1", control = list(threads = 2))
plot(fit)
}
\keyword{hplot}
