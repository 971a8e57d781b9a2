// Internal pieces shared by the conditioning routines and the approximation drivers.
#ifndef VELMOR_APPROX_H
#define VELMOR_APPROX_H

#include "context.h"
#include "../foundations/unit_interval.h"

namespace velmor::approx {

constexpr int width = 20;           // fixed row length of the value-style tables
constexpr int max_dimension = 19;   // largest number of variables the tables hold
constexpr int max_all_orders = 12;  // all orders need m!, which must fit in a 32-bit int
constexpr double pair_accuracy = 1e-6;
constexpr double univariate_error = 1e-6;  // *err of the one-dimensional case
constexpr double far_bound = 5;     // bounds beyond +-5 make a one-sided interval code
constexpr int gepp_width = 300;     // gepp's row length

// Faults of the drivers besides mulnor's own: 1 empty rectangle, 2 eps not a positive
// finite number, 3 a dimension the tables cannot hold, 4 a correlation matrix that is not
// positive semi-definite or has a NaN entry, 8 no order could be formed, 100 + i a NaN
// bound of variable i.
constexpr int empty_fault = 1;
constexpr int accuracy_fault = 2;
constexpr int dimension_fault = 3;
constexpr int correlation_fault = 4;
constexpr int no_order_fault = 8;
constexpr int nan_bound_fault = 100;

// The normal equations of a conditioning factor are singular when a pivot is not above
// 1e-8 times the variance of its column's predictor (the diagonal entry), or not above
// 1e-14 times the largest variance (rounding of the larger entries), so that equations
// of any scale, and predictors of very different scales such as the single indicators
// and their products in the tails, are judged alike. The variances are those of
// indicators, at most 1/4, so every threshold lies below 1e-8 / 4.
constexpr double relative_pivot_threshold = 1e-8;
constexpr double rounding_pivot_threshold = 1e-14;
constexpr int max_coefficients = max_dimension * (max_dimension - 1) / 2;  // 171

// Solves the normal equations held in rows of 300 (coefficients in rows and columns
// 1..n, right-hand sides in columns n+1..columns) in place by gepp and returns whether
// they are regular by the thresholds above. The threshold is applied to the pivots gepp
// leaves on the diagonal, so a regular system's solution is gepp's, bit for bit; a
// singular one leaves values that mean nothing.
bool solve_normal_equations(double *work, int n, int columns);

// Index of (i, j), (i, j, l) and (j, l, j', l') in the tables of width 20.
inline int at2(int i, int j) { return width * i + j; }
inline int at3(int i, int j, int l) { return width * width * i + width * j + l; }
inline int at4(int j, int l, int jp, int lp)
{
    return width * width * width * j + width * width * l + width * jp + lp;
}

// A linear predictor clipped to [0, 1]: 1 above 1, else the larger of v and 0.
inline double clip_unit(double v)
{
    if (v > 1)
        return 1;
    return 0 > v ? 0 : v;
}

// A returned probability held to [0, 1]; NaN stays NaN.
using velmor::unit_interval;

// True when the dimension and the order mode fit the fixed tables and an int m!.
inline bool dimension_fits(int m, int nsim)
{
    return m >= 1 && m <= max_dimension && !(nsim == 0 && m > max_all_orders);
}

// Exact P(a_u < Z_u < b_u, a_v < Z_v < b_v) by mulnor with interval codes (2, 2) and
// accuracy 1e-6, for the ordered pair (u, v) and the correlation entry r(u, v). The
// fault indicator goes to *fault and, unless bound is null, mulnor's bound to *bound;
// when mulnor writes no probability the result is 0.
double exact_pair(const double *a, const double *b, const double *r, int u, int v, int *fault,
                  double *bound);

// The first-order product over positions 3..m of the order o, started from the value
// `start` of its first two variables: what approx1 computes after its exact start.
void first_order_product(double start, int m, const int *o, const double *p, const double *c,
                         double *result, int *ok);

// The cases mvn1 and mvn2 settle without orders, tested in this order: a dimension the
// tables cannot hold (*ifail = 3), eps not a positive finite number (2), a NaN bound
// (100 + i for the largest such i, *prob = *err = NaN), an empty rectangle (1), one
// variable (Phi(b) - Phi(a), *err = 1e-6) and two (mulnor with codes (2, 2), accuracy
// 1e-6 and r(1, 2); its probability, bound and fault passed on, the fault also to the
// sink). Returns true when the results are written.
bool settled_directly(const FaultSink &faults, int m, const double *a, const double *b,
                      const double *r, int nsim, double eps, double *prob, double *err,
                      int *ifail);

// The order mode the dimension checks see: a fixed list asks for no enumeration.
inline int checked_nsim(const Context &context, int nsim)
{
    return context.fixed_orders.orders != nullptr ? 1 : nsim;
}

// True, with *ifail = context_orders_fault and *prob = *err = 0, when the context cannot
// supply the orders: a fixed list without rows or with a row that is not a permutation
// of 1..m, or random orders (nsim > 0, no list) without a source of draws.
bool orders_unavailable(const Context &context, int m, int nsim, double *prob, double *err,
                        int *ifail);

// Row k of the context's fixed list into o[1..m].
void listed_order(const Context &context, int m, int k, int *o);

// Hands a fault indicator to the sink, unless the messages are suppressed.
inline void report(const FaultSink &faults, int fault)
{
    if (faults.report != nullptr)
        faults.report(faults.state, fault);
}

// The checks of the approximations proper (m >= 3 for mvn1, m >= 5 for mvn2): a NaN
// correlation r(i, j), i != j, or a matrix (unit diagonal, r(i, j) for i < j) that is
// not positive semi-definite gives 4, nsim < 0 gives 8 (no order), each with
// *prob = *err = 0. A singular matrix, such as one with a copied variable, passes.
// Returns true when the results are written.
bool rejected_for_orders(int m, const double *r, int nsim, double *prob, double *err,
                         int *ifail);

// The mean and standard deviation over the accepted orders into *prob (held to [0, 1])
// and *err; no accepted order gives *ifail = 8 with *prob = *err = 0.
void summarise_orders(int count, double sum, double sum_of_squares, double *prob, double *err,
                      int *ifail);

// Prints the fault message of an exact integration, as the exported entries do.
void report_fault(int fault);

} // namespace velmor::approx

#endif
