// Diagnostics of degenerate fits: responses separated by the covariates.
//
// Separation is certified, never guessed: with d the fitted linear-predictor direction
// (intercept and coefficients for binary data, the coefficients for ordinal data), the
// responses are (quasi-)completely separated along d when, for a dichotomy of the
// responses (binary: y = 1 against y = 0; ordinal: y > c against y <= c for a cut-point
// c), every row of the upper group has x'd >= t and every row of the lower group
// x'd <= t for some t, and the estimates have run off along d: some coefficient with
// |b_j| sd(x_j) > 5, or the fitted probabilities of the rows on one side of t within
// 1e-8 of 0 or 1.
#pragma once

#include <string>
#include <vector>

#include "data.h"

namespace velmor::engine {

// Why the estimates (natural scale) are not finite maximum-likelihood estimates because
// the covariates separate the responses, naming the covariates involved, e.g. "the
// responses are separated by the covariates (x1, x2): estimates diverge; standard errors
// withheld"; "" when no separation is certified.
std::string separation_message(const Dataset& data, const std::vector<double>& natural);

}  // namespace velmor::engine
