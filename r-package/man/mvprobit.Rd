\name{mvprobit}
\alias{mvprobit}
\title{Multivariate Probit Regression for Clustered Binary and Ordinal Responses}
\description{
  Fits a binary or ordinal probit model to clustered (longitudinal) responses by maximum
  likelihood, the latent normal variables of a cluster being independent, exchangeable,
  AR(1) or freely (unstructured) correlated. The likelihood is exact by default: each
  cluster contributes the probability of its observed responses under the model.
}
\usage{
mvprobit(formula, data, id, position = NULL,
         structure = c("exchangeable", "ar1", "unstructured", "independence"),
         likelihood = c("exact", "approx"), weights = NULL, start = NULL,
         ordinal = NULL, na.action, subset, contrasts = NULL,
         control = list(), model = TRUE)
}
\arguments{
  \item{formula}{a model formula, response on the left. Factors expand to contrasts as in
    \code{\link{lm}}. The model has its own intercept (binary) or cut-points (ordinal);
    a formula without an intercept (\code{- 1}, \code{+ 0}) is refused.}
  \item{data}{a data frame holding the variables of \code{formula}, \code{id},
    \code{position} and \code{weights}.}
  \item{id}{the cluster (subject) of each row, evaluated in \code{data}; any type. Rows
    of a cluster need not be adjacent.}
  \item{position}{optional numeric position (time) of each row, evaluated in
    \code{data}, used by the \code{"ar1"} and \code{"unstructured"} structures; without
    it a row's position is its place within its cluster, in the order of the data.}
  \item{structure}{the latent correlation within a cluster: \code{"exchangeable"} (one
    correlation \code{rho} in [0, 1)), \code{"ar1"} (\code{rho^|t - u|} for positions
    \code{t}, \code{u}), \code{"unstructured"} (one correlation \code{rjk} per pair of
    distinct positions) or \code{"independence"}.}
  \item{likelihood}{\code{"exact"}, the model's own cluster probabilities, with an
    estimate of the numerical error of the log-likelihood; or \code{"approx"}, a
    first-order approximation for \code{"ar1"} and \code{"unstructured"} (exact for the
    other two). AR(1) and unstructured clusters hold at most 50 observations (19 with
    \code{"approx"}).}
  \item{weights}{optional case weights, evaluated in \code{data}, equal on every row of a
    cluster; a whole weight \code{w} counts the cluster \code{w} times.}
  \item{start}{optional start values on the scale of \code{coef}: intercept or
    cut-points, coefficients, correlation(s).}
  \item{ordinal}{\code{NULL} (the default) for an ordinal model exactly when the response
    is an ordered factor; \code{TRUE} also takes whole numbers 1..K or an unordered
    factor (its levels in order) as ordered categories.}
  \item{na.action}{what to do with rows holding \code{NA} (in the variables, \code{id},
    \code{position} or \code{weights}); the default, \code{getOption("na.action")}, is
    \code{\link{na.omit}}, which drops them with a message saying how many.
    \code{\link{na.exclude}} also pads \code{fitted}, \code{residuals} and
    \code{predict} with \code{NA}; \code{\link{na.fail}} stops.}
  \item{subset}{optional expression selecting the rows to use.}
  \item{contrasts}{optional list of contrasts of the factors, as in
    \code{\link{model.matrix}}.}
  \item{control}{a list of \code{maxit} (iterations, 500), \code{maxfn} (evaluations of
    the likelihood with its gradient, 5000), \code{tolerance} (largest gradient
    component deemed converged, 1e-6), \code{threads} (0 for all cores; results do not
    depend on it) and \code{trace} (\code{TRUE} prints one line per iteration).}
  \item{model}{\code{TRUE} keeps the model frame in the fit (component \code{model}).}
}
\details{
  Binary responses are 0/1, logical, or a two-level factor (the first level is 0). For
  observation \eqn{i}, \eqn{P(y_i = 1) = \Phi(\eta_i)} with \eqn{\eta_i = \alpha +
  x_i'\beta}. Ordinal responses in categories \eqn{1 < \dots < K} have
  \eqn{P(y_i \le k) = \Phi(\zeta_k + x_i'\beta)}: the cut-points \eqn{\zeta_k} are named
  \code{"1|2"}, \code{"2|3"}, ... by the levels, and a positive coefficient moves
  probability to the low categories (the opposite sign of \code{MASS::polr}'s
  coefficients).

  Degenerate data are reported rather than fitted: a constant or collinear covariate is
  an error naming it, before the fit. When the responses are separated by the covariates
  (estimates running off to infinity), or a correlation estimate lies on the edge of its
  range, the fit records it (\code{separation}, \code{boundary}), its standard errors are
  \code{NA} and a warning says why. A fit that did not converge gives a warning.
}
\value{
  An object of class \code{"mvprobit"}, a list with, among others:
  \item{coefficients}{the estimates: intercept or cut-points, coefficients, correlations.}
  \item{parameter_kind}{for each estimate \code{"intercept"}, \code{"cut-point"},
    \code{"coefficient"} or \code{"correlation"}.}
  \item{vcov, vcov_robust}{the model-based (inverse observed information) and the
    cluster-robust (sandwich) covariance of the estimates; \code{NA} when withheld.}
  \item{loglik, df, nobs, nclusters, npatterns}{the maximised log-likelihood, the number
    of parameters, of rows, of clusters and of distinct clusters.}
  \item{converged, end_code, message, iterations, evaluations}{how the minimiser ended.}
  \item{has_std_errors, note, separation, boundary}{whether standard errors are given,
    and if not why; the engine's flags of separation and of a correlation on its
    boundary.}
  \item{structure, likelihood, loglik_error}{the model fitted and the estimated numerical
    error of the log-likelihood (\code{NA} where it is not estimated).}
  \item{linear.predictors, probabilities}{the linear predictor and the marginal
    probabilities of the categories (rows x categories) at the estimates.}
  \item{call, formula, terms, xlevels, contrasts, na.action, model, y, id, position,
    prior.weights}{what \code{predict}, \code{update} and \code{plot} need.}
  See \code{\link{summary.mvprobit}} for the methods.
}
\seealso{\code{\link{summary.mvprobit}}, \code{\link{plot.mvprobit}}, \code{\link{ohio}},
  \code{\link{koch}}.}
\examples{
data(ohio)
fit <- mvprobit(resp ~ age + smoke, data = ohio, id = id, control = list(threads = 2))
summary(fit)
confint(fit)
AIC(fit)

# AR(1) latent correlation by age, and a likelihood-ratio test of smoking
ar1 <- update(fit, structure = "ar1", position = age)
anova(update(ar1, . ~ . - smoke), ar1)

# An ordinal response (an ordered factor)
data(koch)
ordinal <- mvprobit(y ~ day + trt, data = koch, id = id, control = list(threads = 2))
predict(ordinal, newdata = data.frame(day = c(3, 14), trt = 1))
}
\keyword{models}
\keyword{regression}
