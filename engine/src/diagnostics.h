// Diagnostics of degenerate fits: responses separated by the covariates.
//
// Separation is certified, never guessed. For a direction d in the coefficients, the
// scores x_i'd (oriented so that higher responses go with higher scores) separate the
// responses when, for every dichotomy y <= c against y > c (binary: the one dichotomy),
// the highest score of the lower group is at most the lowest score of the upper group,
// and the scores are not all equal. Then moving the estimates along d (the intercept or
// the cut-points following the thresholds) never lowers the likelihood of any cluster and
// raises some: the maximum lies at infinity, whatever the correlations. The directions
// tried are those of the fit: the coefficients of large effect |b_j| sd(x_j) (at least a
// tenth of the largest) alone, all coefficients, and each coefficient alone. The
// covariates named are those of the direction with a large effect. The check is
// sufficient, not necessary: data separated along a direction far from the fitted one
// (the minimiser stopped very early) is not flagged.
#pragma once

#include <string>
#include <vector>

#include "data.h"

namespace velmor::engine {

// Why the estimates (natural scale) are not finite maximum-likelihood estimates because
// the covariates separate the responses, naming the covariates, e.g. "the responses are
// separated by the covariates (x1, x2): estimates diverge; standard errors withheld";
// "the responses are quasi-completely separated by the covariate (x): ..." (rows tied at
// every threshold); ordinal "the responses y > 2 are separated from y <= 2 by ..." (the
// first cut-point whose groups do not meet); "" when no separation is certified.
std::string separation_message(const Dataset& data, const std::vector<double>& natural);

}  // namespace velmor::engine
