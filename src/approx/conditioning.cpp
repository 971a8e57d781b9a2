// First- and second-order conditional-expectation factors of a rectangle probability.
// For an order o of the variables, P(I_o[k] = 1 | I_o[1] = ... = I_o[k-1] = 1), I_i the
// indicator of a_i < Z_i < b_i, is approximated by the best linear predictor of I_o[k]
// from the earlier indicators (cond1) or from the earlier indicators and their pairwise
// products (cond2), evaluated where all of them are 1, and clipped to [0, 1]. The normal
// equations are solved by gepp; they count as singular when a pivot is not above 1e-8
// times the variance of its predictor (or 1e-14 times the largest variance), so tiny
// and near-certain probabilities are judged like any other, and a determinant too small
// for a double means nothing. A singular system, or one whose solution is not finite,
// clears *ok and the value returned then means nothing. k = 1 (nothing to condition on)
// gives p[o[1]]; k or a variable number outside 1..19 gives 0 with *ok = 0, nothing
// read. approx1 multiplies the first-order factors onto the exact probability of the
// first two variables (m = 2..19), approx2 the second-order factors onto the four-variate
// probability of the first four (m = 4..19); other m give 0 with *ok = 0. The moment
// tables come from the drivers mvn1 and mvn2 (1-based, rows of 20, so at most 19
// variables).
#include "velmor.h"

#include "approx.h"

#include <cmath>
#include <cstdio>

namespace velmor::approx {
namespace {

constexpr int max_first_order = max_dimension - 1;  // 18 coefficients
constexpr int max_second_order = max_coefficients;  // 171

// True when o[1..k] are variable numbers the tables hold.
bool order_fits(int k, const int *o)
{
    if (k < 1 || k > max_dimension)
        return false;
    for (int i = 1; i <= k; i++)
        if (o[i] < 1 || o[i] > max_dimension)
            return false;
    return true;
}

void print_fault(void *, int fault) { std::printf("error in mulnor %d\n", fault); }

} // namespace

bool solve_normal_equations(double *work, int n, int columns)
{
    auto at = [work](int i, int j) -> double & { return work[gepp_width * i + j]; };
    double largest = 0;
    for (int i = 1; i <= n; i++)
        if (at(i, i) > largest)
            largest = at(i, i);
    double threshold[max_coefficients + 1];
    for (int i = 1; i <= n; i++)
        threshold[i] = std::fmax(relative_pivot_threshold * at(i, i),
                                 rounding_pivot_threshold * largest);

    // Without a threshold of its own gepp stops only at a pivot of exactly 0, which is
    // then left on the diagonal; otherwise the diagonal holds every pivot it used.
    double det = 0;
    gepp(work, n, columns, &det, 0);
    for (int i = 1; i <= n; i++)
        if (!(std::fabs(at(i, i)) > threshold[i]))
            return false;
    return true;
}

double exact_pair(const double *a, const double *b, const double *r, int u, int v, int *fault,
                  double *bound)
{
    const double upper[2] = {b[u], b[v]};
    const double lower[2] = {a[u], a[v]};
    const double correlation[1] = {r[at2(u, v)]};
    const int codes[2] = {2, 2};
    double probability = 0;
    double reached = 0;
    mulnor(upper, lower, correlation, pair_accuracy, 2, codes, &probability, &reached, fault);
    if (bound != nullptr)
        *bound = reached;
    return probability;
}

void report_fault(int fault) { print_fault(nullptr, fault); }

FaultSink printed_faults() { return FaultSink{&print_fault, nullptr}; }

Context library_context()
{
    Context context;
    context.draws = library_draws();
    context.faults = printed_faults();
    return context;
}

void first_order_product(double start, int m, const int *o, const double *p, const double *c,
                         double *result, int *ok)
{
    double product = start;
    *ok = 1;
    for (int k = 3; k <= m; k++) {
        int regular = 1;
        product = product * cond1(k, o, p, c, &regular);
        if (regular == 0)
            *ok = 0;
    }
    *result = product;
}

} // namespace velmor::approx

using namespace velmor::approx;

extern "C" {

double cond1(int k, const int *o, const double *p, const double *c, int *ok)
{
    if (!order_fits(k, o)) {
        *ok = 0;
        return 0;
    }
    *ok = 1;
    if (k == 1)
        return clip_unit(p[o[1]]);

    // Rows 1..n of gepp's layout; only the rows and columns of this system are written.
    double work[gepp_width * (max_first_order + 1)];
    auto at = [&work](int i, int j) -> double & { return work[gepp_width * i + j]; };

    const int n = k - 1;
    for (int i = 1; i <= n; i++) {
        for (int ip = 1; ip <= n; ip++)
            at(i, ip) = c[at2(o[i], o[ip])];
        at(i, k) = c[at2(o[i], o[k])];
    }

    if (!solve_normal_equations(work, n, k))
        *ok = 0;

    double s = 0;
    for (int i = 1; i <= n; i++)
        s = s + (1 - p[o[i]]) * at(i, k);
    const double v = p[o[k]] + s;
    if (!std::isfinite(v))
        *ok = 0;
    return clip_unit(v);
}

double cond2(int k, const int *o, const double *p, const double *t2, const double *t3,
             const double *t4, int *ok)
{
    if (!order_fits(k, o)) {
        *ok = 0;
        return 0;
    }
    *ok = 1;
    if (k == 1)
        return clip_unit(p[o[1]]);

    double work[gepp_width * (max_second_order + 1)];
    auto at = [&work](int i, int j) -> double & { return work[gepp_width * i + j]; };

    const int n = k - 1;
    const int coefficients = k * (k - 1) / 2;
    const int rhs = coefficients + 1;

    // Positions (j, l) of the product coefficients n+1..K, j ascending, then l ascending.
    int first[max_second_order + 1];
    int second[max_second_order + 1];
    int t = n;
    for (int j = 1; j <= n - 1; j++) {
        for (int l = j + 1; l <= n; l++) {
            t = t + 1;
            first[t] = j;
            second[t] = l;
        }
    }

    for (int i = 1; i <= n; i++) {
        for (int ip = 1; ip <= n; ip++)
            at(i, ip) = t2[at2(o[i], o[ip])] - p[o[ip]] * p[o[i]];
        for (int tp = n + 1; tp <= coefficients; tp++) {
            const double covariance = t3[at3(o[i], o[first[tp]], o[second[tp]])];
            at(i, tp) = covariance;
            at(tp, i) = covariance;
        }
        at(i, rhs) = t2[at2(o[i], o[k])] - p[o[i]] * p[o[k]];
    }
    for (int tr = n + 1; tr <= coefficients; tr++) {
        const int j = o[first[tr]];
        const int l = o[second[tr]];
        for (int tp = n + 1; tp <= coefficients; tp++)
            at(tr, tp) = t4[at4(j, l, o[first[tp]], o[second[tp]])];
        at(tr, rhs) = t3[at3(o[k], j, l)];
    }

    if (!solve_normal_equations(work, coefficients, rhs))
        *ok = 0;

    double s = 0;
    for (int i = 1; i <= n; i++)
        s = s + (1 - p[o[i]]) * at(i, rhs);
    for (int tr = n + 1; tr <= coefficients; tr++)
        s = s + (1 - t2[at2(o[first[tr]], o[second[tr]])]) * at(tr, rhs);
    const double v = s + p[o[k]];
    if (!std::isfinite(v))
        *ok = 0;
    return clip_unit(v);
}

void approx1(const double *a, const double *b, const double *r, int m, const int *o,
             const double *p, const double *c, double *result, int *ok)
{
    if (m < 2 || !order_fits(m, o)) {
        *result = 0;
        *ok = 0;
        return;
    }
    int fault = 0;
    const double start = exact_pair(a, b, r, o[1], o[2], &fault, nullptr);
    if (fault != 0)
        report_fault(fault);
    first_order_product(start, m, o, p, c, result, ok);
}

void approx2(int m, const int *o, const double *p, const double *t2, const double *t3,
             const double *t4, double *result, int *ok)
{
    if (m < 4 || !order_fits(m, o)) {
        *result = 0;
        *ok = 0;
        return;
    }
    double v = t4[at4(o[1], o[2], o[3], o[4])] + t2[at2(o[1], o[2])] * t2[at2(o[3], o[4])];
    *ok = 1;
    for (int k = 5; k <= m; k++) {
        int regular = 1;
        v = v * cond2(k, o, p, t2, t3, t4, &regular);
        if (regular == 0)
            *ok = 0;
    }
    *result = v;
}

} // extern "C"
