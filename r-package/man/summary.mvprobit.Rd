\name{summary.mvprobit}
\alias{summary.mvprobit}
\alias{print.summary.mvprobit}
\alias{print.mvprobit}
\alias{coef.mvprobit}
\alias{vcov.mvprobit}
\alias{logLik.mvprobit}
\alias{nobs.mvprobit}
\alias{confint.mvprobit}
\alias{predict.mvprobit}
\alias{fitted.mvprobit}
\alias{residuals.mvprobit}
\alias{anova.mvprobit}
\title{Methods for Multivariate Probit Fits}
\description{
  Summaries, estimates, covariances, intervals, predictions and likelihood-ratio tests of
  fits by \code{\link{mvprobit}}.
}
\usage{
\method{summary}{mvprobit}(object, robust = FALSE, ...)
\method{print}{summary.mvprobit}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), ...)
\method{print}{mvprobit}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{mvprobit}(object, ...)
\method{vcov}{mvprobit}(object, type = c("model", "robust"), ...)
\method{logLik}{mvprobit}(object, ...)
\method{nobs}{mvprobit}(object, ...)
\method{confint}{mvprobit}(object, parm, level = 0.95, type = c("model", "robust"), ...)
\method{predict}{mvprobit}(object, newdata, type = c("prob", "link", "response"),
      na.action = stats::na.pass, ...)
\method{fitted}{mvprobit}(object, ...)
\method{residuals}{mvprobit}(object, type = c("response", "pearson"), ...)
\method{anova}{mvprobit}(object, ...)
}
\arguments{
  \item{object, x}{a fit by \code{\link{mvprobit}} (for \code{print.summary.mvprobit}, its
    summary).}
  \item{robust}{\code{TRUE} for cluster-robust (sandwich) standard errors, \code{FALSE}
    for model-based ones (the inverse observed information).}
  \item{digits, signif.stars}{as in \code{\link{printCoefmat}}.}
  \item{type}{for \code{vcov} and \code{confint}: \code{"model"} or \code{"robust"}; for
    \code{predict}: \code{"prob"} (or \code{"response"}), the marginal probabilities, or
    \code{"link"}, the linear predictor; for \code{residuals}: \code{"response"} or
    \code{"pearson"}.}
  \item{parm}{parameters by name or position; all by default.}
  \item{level}{the confidence level.}
  \item{newdata}{a data frame of covariates; without it, the rows of the fit.}
  \item{na.action}{what to do with \code{NA} in \code{newdata}; by default rows with
    \code{NA} are predicted as \code{NA}.}
  \item{\dots}{for \code{anova}: further fits; otherwise not used.}
}
\details{
  \code{summary} gives the Wald table (Estimate, Std. Error, z value, two-sided normal
  Pr(>|z|)) of the coefficients (with the intercept), of the cut-points and of the
  correlation parameters, then the log-likelihood with AIC and BIC, the convergence line
  and the engine's notes. Standard errors withheld (separation, a correlation on its
  boundary, a singular information matrix) are \code{NA} with the reason printed.

  \code{logLik} has attributes \code{df} (the number of parameters) and \code{nobs} (rows),
  so \code{AIC} and \code{BIC} apply. \code{confint} gives Wald intervals.

  \code{predict} with \code{type = "prob"} returns, for a binary fit, \eqn{P(y = 1)} per
  row (a vector, as \code{predict.glm(type = "response")}), and for an ordinal fit a
  matrix of the probabilities of the categories per row (columns named by the levels).
  These are the marginal probabilities \eqn{\Phi(\eta)} and \eqn{\Phi(\zeta_k + \eta) -
  \Phi(\zeta_{k-1} + \eta)}, which do not depend on the correlation. \code{type = "link"}
  gives \eqn{\eta}: intercept plus \eqn{x'\beta} (binary) or \eqn{x'\beta} (ordinal).
  \code{fitted} is \code{predict(type = "prob")} of the fit's rows.

  \code{residuals} of type \code{"response"} are \eqn{y - E(y)}, the response coded 0/1
  (binary) or 1..K (ordinal); \code{"pearson"} divides by the standard deviation of
  \eqn{y} under the fit.

  \code{anova} compares nested fits on the same rows by likelihood-ratio tests, each
  against the one before it. \code{update} works as for \code{lm}.
}
\value{
  \code{summary}: an object of class \code{"summary.mvprobit"} holding the table
  (\code{coefficients}) and the facts printed. \code{coef}: the named estimates.
  \code{vcov}: a matrix. \code{logLik}: an object of class \code{"logLik"}. \code{nobs}:
  the number of rows. \code{confint}: a matrix of lower and upper limits. \code{predict},
  \code{fitted}, \code{residuals}: vectors or matrices as described. \code{anova}: an
  object of class \code{"anova"}.
}
\seealso{\code{\link{mvprobit}}, \code{\link{plot.mvprobit}}.}
\examples{
data(ohio)
fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id, control = list(threads = 2))
summary(fit, robust = TRUE)
vcov(fit, type = "robust")
confint(fit, "smoke", level = 0.9)
c(logLik = logLik(fit), AIC = AIC(fit), BIC = BIC(fit))
predict(fit, newdata = data.frame(age = 0, smoke = c(0, 1)))
head(residuals(fit))
}
\keyword{models}
