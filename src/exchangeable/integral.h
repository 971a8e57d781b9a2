// The exchangeable rectangle integral and its derivatives for data passed in a Problem:
// no module variables, no lock, nothing printed, so any number of threads may call them
// at once. With X_j = sqrt(rho) T + sqrt(1 - rho) E_j the rectangle probability is the
// integral over the common factor t of phi(t) prod_j [Phi(u_j(t)) - Phi(l_j(t))], taken
// by Romberg integration over [-6, 6] (the mass of phi beyond is about 2e-9); the
// derivatives integrate the differentiated integrand the same way. The exported entries
// exchmvn, emvnd, emvndrh and their pointer-style forms are these functions, bit for bit.
#pragma once

namespace velmor::exchangeable {

// One rectangle under one common correlation.
struct Problem {
    int m;                // number of variables
    int base;             // bounds at elements base..base+m-1 (1 value-style, 0 pointer-style)
    const double *lower;  // lower bounds, may be -infinity
    const double *upper;  // upper bounds, may be +infinity
    double rho;           // common correlation, 0 <= rho < 1
};

// The integral unclamped: negative for a rectangle with some lower bound above its upper
// one (a likelihood reads cut-points out of order by that sign). NaN for a tolerance that
// is not a positive finite number or m < 0.
double signed_integral(const Problem &problem, double eps);

// The integral as a probability: exactly 0 for an empty rectangle (some lower bound above
// its upper one), else clamped to [0, 1]; NaN as for signed_integral and for NaN data.
double probability(const Problem &problem, double eps);

// Derivative with respect to upper[k] (sign +1) or lower[k] (sign -1), k counted from 1
// in either base; an infinite bound gives 0. NaN for an unusable tolerance or k outside
// 1..m.
double bound_derivative(const Problem &problem, int k, int sign, double eps);

// Derivative with respect to rho; at rho = 0 the limit from above (a closed form), NaN
// for rho < 0 or NaN, m < 0, an unusable tolerance, or storage not to be had beyond 64
// variables. An infinite bound contributes no term.
double rho_derivative(const Problem &problem, double eps);

} // namespace velmor::exchangeable
