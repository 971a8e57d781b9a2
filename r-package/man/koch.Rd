\name{koch}
\alias{koch}
\docType{data}
\title{Ordinal Ratings of Two Treatment Groups}
\description{
  Ratings on an ordinal scale of 72 subjects in two treatment groups of 36, each rated on
  days 3, 7, 10 and 14; the ordinal data of Koch as distributed with the R package
  geepack (GPL >= 3).
}
\usage{data(koch)}
\format{
  A data frame of 288 rows, one per subject and day, ordered by subject and day:
  \describe{
    \item{\code{id}}{subject, 1..72.}
    \item{\code{day}}{day of the rating: 3, 7, 10, 14.}
    \item{\code{trt}}{treatment group, 0 or 1 (constant within a subject).}
    \item{\code{y}}{rating, an ordered factor 1 < 2 < 3.}
  }
}
\examples{
data(koch)
mvprobit(y ~ day + trt, data = koch, id = id, control = list(threads = 2))
}
\keyword{datasets}
