// Derivatives of the rectangle probability P = P(a_i < X_i < b_i, i = 1..m) of a normal
// vector with unit variances and a general correlation matrix r, by conditioning on the
// differentiated variables:
//   d/d(bound x of v) = +-phi(x) P(others in their intervals | X_v = x)
//     (+ for an upper, - for a lower bound);
//   d/d r_jk = sum over the corners (x_j, x_k) of +-phi2(x_j, x_k; r_jk)
//     P(others | X_j = x_j, X_k = x_k)  (+ when both are lower or both upper bounds).
// The differentiated variables are moved to the last positions, the conditional
// covariance, means and standard deviations of the others are formed, their bounds
// standardised, and the conditional rectangle probability comes from mvn1 (r_mvndu,
// r_mvndrh) or mvn2 (r_mvndu2, r_mvndrh2); the pairs differ in nothing else. A corner
// with a lower bound <= -6 or an upper bound >= 6 counts as infinite and is dropped.
// m = 2 in the correlation derivative is the closed four-term density sum over the
// corners with finite coordinates, and m = 1 in the bound derivative is +-phi(x). An
// infinite differentiated bound has density 0: the bound derivative is then 0 with
// *ifail = 0 and no driver call. *ifail is the driver's; of several driver calls the
// first fault other than 1 (empty rectangle) is kept, else what the last call left.
// Dimensions outside the fixed tables of 20 slots per index (m > 19, m < 1 for a bound,
// m < 2 for a correlation) and variable numbers outside 1..m (or j = k) set *ifail = 3
// and *deriv = 0; a NaN bound of variable i sets *ifail = 100 + i (the largest such i)
// and a NaN entry of r sets *ifail = 4, each with *deriv = NaN. Everything lives in the
// call's frame.
// The work is done by bound_derivative and correlation_derivative (derivatives.h), which
// take the approximation context (orders, messages) of their conditional probabilities;
// the exported entries pass the library's context: rand() orders, printed messages.
#include "velmor.h"

#include "derivatives.h"

#include <cmath>

namespace velmor::derivatives {
namespace {

constexpr int width = 20;          // slots per index, slot 0 unused
constexpr int max_dimension = 19;  // largest dimension the tables hold
constexpr int argument_fault = 3;  // *ifail for a dimension or variable number out of range
constexpr int correlation_fault = 4;  // *ifail for a NaN correlation, |r_jk| >= 1 in r_mvndrh
constexpr int nan_bound_fault = 100;  // *ifail = 100 + i for a NaN bound of variable i
constexpr int empty_status = 1;       // the driver's status of an empty rectangle
constexpr double open_bound = 6;   // bounds at or beyond +-6 count as infinite

using approx::Context;

inline int at(int i, int c) { return width * i + c; }

// The caller's bounds and correlation matrix in 1-based tables of width 20.
struct Rectangle {
    double a[width];
    double b[width];
    double R[width * width];
};

void copy_in(int m, const double *a, const double *b, const double *r, Rectangle &x)
{
    for (int i = 1; i <= m; i++) {
        x.a[i] = a[i - 1];
        x.b[i] = b[i - 1];
        for (int c = 1; c <= m; c++)
            x.R[at(i, c)] = r[(i - 1) * m + (c - 1)];
    }
}

// True, with *ifail and *deriv = NaN written, when a bound or an entry of r is NaN.
bool nan_input(int m, const double *a, const double *b, const double *r, int *ifail,
               double *deriv)
{
    for (int i = m; i >= 1; i--) {
        if (std::isnan(a[i - 1]) || std::isnan(b[i - 1])) {
            *ifail = nan_bound_fault + i;
            *deriv = std::nan("");
            return true;
        }
    }
    for (int entry = 0; entry < m * m; entry++) {
        if (std::isnan(r[entry])) {
            *ifail = correlation_fault;
            *deriv = std::nan("");
            return true;
        }
    }
    return false;
}

// Keeps the first fault of several driver calls: a status other than 0 and 1.
void keep_fault(int status, int *fault)
{
    if (*fault == 0 && status != 0 && status != empty_status)
        *fault = status;
}

// Exchanges variables u and w: columns of R over rows 1..m, then rows over columns 1..m,
// then both bound vectors.
void exchange(int m, int u, int w, Rectangle &x)
{
    for (int i = 1; i <= m; i++) {
        const double t = x.R[at(i, u)];
        x.R[at(i, u)] = x.R[at(i, w)];
        x.R[at(i, w)] = t;
    }
    for (int c = 1; c <= m; c++) {
        const double t = x.R[at(u, c)];
        x.R[at(u, c)] = x.R[at(w, c)];
        x.R[at(w, c)] = t;
    }
    const double ta = x.a[u];
    x.a[u] = x.a[w];
    x.a[w] = ta;
    const double tb = x.b[u];
    x.b[u] = x.b[w];
    x.b[w] = tb;
}

// The conditional rectangle probability of variables 1..n with means mu, standard
// deviations s and partial correlations C, from the chosen approximation.
double conditional_probability(const Context &context, Approximation approximation, int n,
                               const Rectangle &x, const double *mu, const double *s,
                               const double *C, int nsim, double eps, int *ifail)
{
    double lower[width];
    double upper[width];
    for (int i = 1; i <= n; i++) {
        lower[i] = (x.a[i] - mu[i]) / s[i];
        upper[i] = (x.b[i] - mu[i]) / s[i];
    }
    double prob = 0;
    double err = 0;
    if (approximation == Approximation::first_order)
        approx::first_order_probability(context, n, lower, upper, C, nsim, eps, &prob, &err,
                                        ifail);
    else
        approx::second_order_probability(context, n, lower, upper, C, nsim, eps, &prob, &err,
                                         ifail);
    return prob;
}

// Standard deviations s and partial correlations C of variables 1..n from the
// conditional covariance held in R.
void standardise(int n, const Rectangle &x, double *s, double *C)
{
    for (int i = 1; i <= n; i++)
        s[i] = std::sqrt(x.R[at(i, i)]);
    for (int i = 1; i <= n; i++)
        for (int c = 1; c <= n; c++)
            C[at(i, c)] = x.R[at(i, c)] / (s[c] * s[i]);
}

} // namespace

void bound_derivative(const Context &context, Approximation approximation, int m,
                      const double *a, const double *b, const double *r, int k, int nsim,
                      double eps, int *ifail, double *deriv)
{
    if (m < 1 || m > max_dimension || k == 0 || k < -m || k > m) {
        *ifail = argument_fault;
        *deriv = 0;
        return;
    }
    const int v = k > 0 ? k : -k;
    if (nan_input(m, a, b, r, ifail, deriv))
        return;

    Rectangle x;
    copy_in(m, a, b, r, x);
    if (v < m)
        exchange(m, v, m, x);
    const double bound = k > 0 ? x.b[m] : x.a[m];

    if (std::isinf(bound)) {
        *ifail = 0;
        *deriv = 0;
        return;
    }

    if (m == 1) {
        // No variable is left: the conditional probability is 1.
        *ifail = 0;
        *deriv = k < 0 ? -phi(bound) : phi(bound);
        return;
    }

    // Conditional covariance and means given X_m = bound.
    double mu[width];
    for (int i = 1; i <= m - 1; i++) {
        for (int c = 1; c <= m - 1; c++)
            x.R[at(i, c)] = x.R[at(i, c)] - x.R[at(i, m)] * x.R[at(m, c)];
        mu[i] = x.R[at(i, m)] * bound;
    }

    double s[width];
    double C[width * width];
    standardise(m - 1, x, s, C);
    const double P =
        conditional_probability(context, approximation, m - 1, x, mu, s, C, nsim, eps, ifail);

    double D = phi(bound) * P;
    if (k < 0)
        D = -D;
    *deriv = D;
}

void correlation_derivative(const Context &context, Approximation approximation, int m,
                            const double *a, const double *b, const double *r, int j, int k,
                            int nsim, double eps, int *ifail, double *deriv)
{
    if (m < 2 || m > max_dimension || j < 1 || j > m || k < 1 || k > m || j == k) {
        *ifail = argument_fault;
        *deriv = 0;
        return;
    }
    if (j > k) {
        const int t = j;
        j = k;
        k = t;
    }
    if (nan_input(m, a, b, r, ifail, deriv))
        return;
    // The pair's density, and with it the derivative, exists only for |r_jk| < 1.
    if (!(std::fabs(r[(j - 1) * m + (k - 1)]) < 1)) {
        *ifail = correlation_fault;
        *deriv = std::nan("");
        return;
    }

    Rectangle x;
    copy_in(m, a, b, r, x);

    if (m == 2) {
        const double rho = x.R[at(1, 2)];
        // A corner with an infinite coordinate has density 0.
        auto density = [rho](double x1, double x2) {
            return std::isinf(x1) || std::isinf(x2) ? 0.0 : phi2(x1, x2, rho);
        };
        *deriv = density(x.a[1], x.a[2]) - density(x.a[1], x.b[2]) -
                 density(x.b[1], x.a[2]) + density(x.b[1], x.b[2]);
        return;
    }

    // The pair goes to positions m - 1 and m.
    if (k == m) {
        if (j < m - 1)
            exchange(m, j, m - 1, x);
    } else if (k == m - 1) {
        exchange(m, j, m, x);
    } else {
        exchange(m, j, m - 1, x);
        exchange(m, k, m, x);
    }

    const int n = m - 2;
    const double rho = x.R[at(m - 1, m)];
    const double h = 1 / (1 - rho * rho);
    const double a1 = x.a[m - 1];
    const double b1 = x.b[m - 1];
    const double a2 = x.a[m];
    const double b2 = x.b[m];

    // Conditional covariance given both, and the conditional means at the four corners.
    double mu_aa[width];
    double mu_ab[width];
    double mu_ba[width];
    double mu_bb[width];
    for (int i = 1; i <= n; i++) {
        const double rho_i1 = x.R[at(i, m - 1)];
        const double rho_i2 = x.R[at(i, m)];
        for (int c = 1; c <= n; c++)
            x.R[at(i, c)] = x.R[at(i, c)] -
                            (x.R[at(m - 1, c)] * rho_i1 + x.R[at(m, c)] * rho_i2 -
                             x.R[at(m, c)] * rho * rho_i1 - x.R[at(m - 1, c)] * rho * rho_i2) *
                                h;
        auto mean = [&](double x1, double x2) {
            return (rho_i1 * x1 + rho_i2 * x2 - rho * rho_i1 * x2 - rho * rho_i2 * x1) * h;
        };
        mu_aa[i] = mean(a1, a2);
        mu_ab[i] = mean(a1, b2);
        mu_ba[i] = mean(b1, a2);
        mu_bb[i] = mean(b1, b2);
    }

    double s[width];
    double C[width * width];
    standardise(n, x, s, C);

    int fault = 0;
    auto P = [&](const double *mu) {
        const double probability =
            conditional_probability(context, approximation, n, x, mu, s, C, nsim, eps, ifail);
        keep_fault(*ifail, &fault);
        return probability;
    };
    double D = 0;
    if (a1 > -open_bound && a2 > -open_bound)
        D = D + phi2(a1, a2, rho) * P(mu_aa);
    if (a1 > -open_bound && b2 < open_bound)
        D = D - phi2(a1, b2, rho) * P(mu_ab);
    if (a2 > -open_bound && b1 < open_bound)
        D = D - phi2(b1, a2, rho) * P(mu_ba);
    if (b2 < open_bound && b1 < open_bound)
        D = D + phi2(b1, b2, rho) * P(mu_bb);
    if (fault != 0)
        *ifail = fault;
    *deriv = D;
}

} // namespace velmor::derivatives

using velmor::approx::library_context;
using velmor::derivatives::Approximation;
using velmor::derivatives::bound_derivative;
using velmor::derivatives::correlation_derivative;

extern "C" {

void r_mvndu(const int *m, const double *a, const double *b, const double *r, const int *k,
             const int *nsim, const double *eps, int *ifail, double *deriv)
{
    bound_derivative(library_context(), Approximation::first_order, *m, a, b, r, *k, *nsim, *eps,
                     ifail, deriv);
}

void r_mvndu2(const int *m, const double *a, const double *b, const double *r, const int *k,
              const int *nsim, const double *eps, int *ifail, double *deriv)
{
    bound_derivative(library_context(), Approximation::second_order, *m, a, b, r, *k, *nsim,
                     *eps, ifail, deriv);
}

void r_mvndrh(const int *m, const double *a, const double *b, const double *r, const int *j,
              const int *k, const int *nsim, const double *eps, int *ifail, double *deriv)
{
    correlation_derivative(library_context(), Approximation::first_order, *m, a, b, r, *j, *k,
                           *nsim, *eps, ifail, deriv);
}

void r_mvndrh2(const int *m, const double *a, const double *b, const double *r, const int *j,
               const int *k, const int *nsim, const double *eps, int *ifail, double *deriv)
{
    correlation_derivative(library_context(), Approximation::second_order, *m, a, b, r, *j, *k,
                           *nsim, *eps, ifail, deriv);
}

} // extern "C"
