// Covariate rank: whether the covariate columns, together with the intercept (binary
// models) or the cut-points (ordinal models, which act as an intercept), are linearly
// independent, so that every coefficient is identified.
//
// Method: a column with fewer than two distinct values is constant (collinear with the
// intercept). The others are centred at their means (which takes out the intercept) and
// scaled to unit length; the Cholesky factor of that correlation matrix is formed column by
// column in the caller's order, and a column whose pivot, 1 - R^2 of its regression on the
// earlier independent columns and the intercept, is at most 1e-10 (the largest pivot, the
// first column's, is 1) is a combination of them. The message names the column and the
// columns (and the intercept) that carry the combination, those with a standardized
// coefficient above 1e-6. Limits: O(rows x columns^2) work, columns^2 storage.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "data.h"
#include "status.h"

namespace velmor::engine {

// Fault code of linearly dependent covariates.
enum RankCode : int { kRankDeficient = 11 };

// The check of the data set's covariates (kRankDeficient naming the column(s), or ok).
Status check_covariate_rank(const Dataset& data);

// The same check from additive sums over the rows, as partitions of a data set supply
// them: cross_product is the (1 + columns) x (1 + columns) row-major matrix sum_i z_i z_i'
// of z_i = (1, x_i) (the (0, 0) entry counts the rows). A column whose centred sum of
// squares is within 1e-12 of its uncentred one (rounding of the sums) counts as constant.
Status check_covariate_rank_from_sums(ResponseKind kind, const std::vector<std::string>& names,
                                      const std::vector<double>& cross_product);

}  // namespace velmor::engine
