// Derivatives of a rectangle probability of a normal vector with unit variances and a
// general correlation matrix, with the conditional probabilities from the approximation
// of the caller's choice and the orders and messages of the caller's context (see
// conditioning.cpp for the method and context.h for the context). The exported r_mvndu,
// r_mvndu2, r_mvndrh and r_mvndrh2 are these with the library's context (rand() orders,
// printed messages). A fixed list of orders in the context is used for every conditional
// probability, so its rows must hold the conditional dimension: m - 1 variables for a
// bound derivative, m - 2 for a correlation derivative.
#ifndef VELMOR_DERIVATIVES_DERIVATIVES_H
#define VELMOR_DERIVATIVES_DERIVATIVES_H

#include "approx/context.h"

namespace velmor::derivatives {

enum class Approximation { first_order, second_order };

// d P / d (bound |k| of its variable): the upper bound for k > 0, the lower for k < 0.
// Arguments 0-based, r an m x m matrix; *ifail and *deriv as r_mvndu.
void bound_derivative(const approx::Context &context, Approximation approximation, int m,
                      const double *a, const double *b, const double *r, int k, int nsim,
                      double eps, int *ifail, double *deriv);

// d P / d r_jk, j != k in 1..m; *ifail and *deriv as r_mvndrh.
void correlation_derivative(const approx::Context &context, Approximation approximation, int m,
                            const double *a, const double *b, const double *r, int j, int k,
                            int nsim, double eps, int *ifail, double *deriv);

} // namespace velmor::derivatives

#endif
