\name{ohio}
\alias{ohio}
\docType{data}
\title{Wheeze of Ohio Children}
\description{
  Wheezing of 537 children of Steubenville, Ohio, each seen at ages 7, 8, 9 and 10, with
  their mother's smoking: a subset of the six-city study of the health effects of air
  pollution, as distributed with the R package geepack (GPL >= 3).
}
\usage{data(ohio)}
\format{
  A data frame of 2148 rows, one per child and age, ordered by child and age; all columns
  integers:
  \describe{
    \item{\code{id}}{child, 0..536.}
    \item{\code{age}}{age in years minus 9: -2, -1, 0, 1.}
    \item{\code{smoke}}{1 if the mother smoked in the first year of the study, else 0
      (constant within a child).}
    \item{\code{resp}}{1 if the child wheezed at that age, else 0.}
  }
}
\source{
  Fitzmaurice, G. M. and Laird, N. M. (1993). A likelihood-based method for analysing
  longitudinal binary responses. \emph{Biometrika} \bold{80}, 141--151.
}
\examples{
data(ohio)
mvprobit(resp ~ age + smoke, data = ohio, id = id, control = list(threads = 2))
}
\keyword{datasets}
