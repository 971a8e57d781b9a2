// Internal pieces shared by the conditioning routines and the approximation drivers.
#ifndef VELMOR_APPROX_H
#define VELMOR_APPROX_H

namespace velmor::approx {

constexpr int width = 20;           // fixed row length of the value-style tables
constexpr int max_dimension = 19;   // largest number of variables the tables hold
constexpr int max_all_orders = 12;  // all orders need m!, which must fit in a 32-bit int
constexpr double pair_accuracy = 1e-6;
constexpr double univariate_error = 1e-6;  // *err of the one-dimensional case
constexpr double far_bound = 5;     // bounds beyond +-5 make a one-sided interval code
constexpr int dimension_fault = 3;  // *ifail for a dimension the tables cannot hold
constexpr int gepp_width = 300;     // gepp's row length
constexpr double pivot_threshold = 1e-8;  // gepp's singularity threshold for the systems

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

// True when the dimension and the order mode fit the fixed tables and an int m!.
inline bool dimension_fits(int m, int nsim)
{
    return m >= 1 && m <= max_dimension && !(nsim == 0 && m > max_all_orders);
}

// Exact P(a_u < Z_u < b_u, a_v < Z_v < b_v) by mulnor with interval codes (2, 2) and
// accuracy 1e-6, for the ordered pair (u, v) and the correlation entry r(u, v). The
// fault indicator goes to *fault; when mulnor writes no probability the result is 0.
double exact_pair(const double *a, const double *b, const double *r, int u, int v, int *fault);

// The first-order product over positions 3..m of the order o, started from the value
// `start` of its first two variables: what approx1 computes after its exact start.
void first_order_product(double start, int m, const int *o, const double *p, const double *c,
                         double *result, int *ok);

// The cases mvn1 and mvn2 settle without orders: a dimension the tables cannot hold
// (*ifail = 3), an empty rectangle (*ifail = 1), one variable (Phi(b) - Phi(a), *err = 1e-6)
// and two (mulnor with codes (2, 2), accuracy 1e-6 and r(1, 2); its probability, bound
// and fault passed on). Returns true when the results are written.
bool settled_directly(int m, const double *a, const double *b, const double *r, int nsim,
                      double *prob, double *err, int *ifail);

// Prints the fault message of an exact integration.
void report_fault(int fault);

} // namespace velmor::approx

#endif
