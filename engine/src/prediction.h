// Prediction: the linear predictor and the marginal category probabilities of one row of
// covariates at natural parameters, the formula of a fit's predictions and of the
// stateless velmor_predict.
//
// eta = intercept + sum_j b_j x_j (binary) or sum_j b_j x_j (ordinal), summed left to right;
// binary P(0) = Phi(-eta), P(1) = Phi(eta); ordinal P(y = c) = Phi(cut_c + eta) -
// Phi(cut_(c-1) + eta) with cut_0 = -inf and cut_K = +inf, each difference taken on the
// side of the smaller tail so that small probabilities keep their digits. Finite inputs
// give finite outputs; nothing is checked here.
#pragma once

#include <cstddef>

namespace velmor::engine {

// natural: intercept (binary) or the categories - 1 cut-points (ordinal), then the columns
// coefficients; x: the row's columns covariates. Writes *eta and, when probability is not
// null, categories entries of it.
void predict_row(bool binary, int categories, std::size_t columns, const double* natural, const double* x,
                 double* eta, double* probability);

}  // namespace velmor::engine
