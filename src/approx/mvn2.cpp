// mvn2: P(a_i < Z_i < b_i, i = 1..m) for a standard normal vector with a general
// correlation matrix r (rows of 20, both triangles present), m = 1..19, by the
// second-order conditional-expectation approximation. Up to four dimensions it is exact
// (pnorms, mulnor). From five on it integrates every pair (accuracy 1e-6), every triple
// (1e-5, each set once with each member first) and every set of four (the caller's eps)
// once, turns them into the pair, triple and quadruple tables of indicator moments, and
// averages approx2 over the m!/24 orders whose first four variables ascend (nsim = 0,
// m <= 12) or over nsim random orders; the mean is held to [0, 1] and *err is the
// standard deviation over the orders. The two 20^4 tables and the triple table (about
// 2.6 MB) come from the heap once per call. *ifail: 0 success, 1 empty rectangle, 2 eps
// not a positive finite number, 3 dimension outside 1..19 or all orders asked for m > 12,
// 4 (m >= 5) a NaN correlation or a matrix that is not positive semi-definite, 6 working
// storage unavailable, 8 (m >= 5) no order could be formed, 100 + i a NaN bound of
// variable i (*prob and *err NaN), otherwise mulnor's fault indicator: for m <= 4 with
// its probability and bound, for m >= 5 the first integration that fails ends the call
// with *prob = 0 and *err its bound.
//
// mvnapp: the pointer-style entry of mvn1 (*iapp = 1) and mvn2 (any other value), on
// 0-based bounds and an m x m correlation matrix.
//
// The work is done by second_order_probability (context.h), which takes the source of the
// random orders, the sink of the integration fault messages and optionally a fixed list
// of orders from its context (9 when the context cannot supply the orders); mvn2 is it
// with rand() (through isamp's shuffle) and the messages printed.
#include "velmor.h"

#include "approx.h"

#include <cmath>
#include <cstdlib>

namespace velmor::approx {
namespace {

constexpr double exact_accuracy = 1e-5;   // m = 3, 4 and the triples
constexpr int storage_fault = 6;

constexpr int cells3 = width * width * width;
constexpr int cells4 = width * width * width * width;

// A failed integration: its fault indicator and the bound it reached.
struct Failure {
    int fault = 0;
    double bound = 0;
};

// Probability of the variables v[0..n-1] (in that order) by mulnor, with the
// correlations read as r(v[s], v[t]) for s < t and packed row by row below the diagonal.
// A fault goes to the sink and into *failure; a probability mulnor does not write is 0.
double exact_set(const FaultSink &faults, const double *a, const double *b, const double *r,
                 const int *codes, const int *v, int n, double accuracy, Failure *failure)
{
    double upper[4];
    double lower[4];
    int set_codes[4];
    double correlation[6];
    int packed = 0;
    for (int t = 0; t < n; t++) {
        upper[t] = b[v[t]];
        lower[t] = a[v[t]];
        set_codes[t] = codes[v[t]];
        for (int s = 0; s < t; s++)
            correlation[packed++] = r[at2(v[s], v[t])];
    }
    double probability = 0;
    double bound = 0;
    int fault = 0;
    mulnor(upper, lower, correlation, accuracy, n, set_codes, &probability, &bound, &fault);
    if (fault != 0) {
        report(faults, fault);
        failure->fault = fault;
        failure->bound = bound;
    }
    return probability;
}

// The approximation for m >= 5 on the tables t3, t4 and the four-variate table q4.
// Returns false, with the failure recorded, when an integration fails.
bool second_order(const Context &context, int m, const double *a, const double *b,
                  const double *r, int nsim, double eps, double *t3, double *t4, double *q4,
                  double *prob, double *err, int *ifail, Failure *failure)
{
    const FaultSink &faults = context.faults;
    double p[width];
    double t2[width * width];
    for (int i = 1; i <= m; i++) {
        p[i] = pnorms(b[i]) - pnorms(a[i]);
        t2[at2(i, i)] = p[i];
    }
    for (int i = 1; i <= m - 1; i++) {
        for (int j = i + 1; j <= m; j++) {
            int fault = 0;
            double bound = 0;
            const double probability = exact_pair(a, b, r, i, j, &fault, &bound);
            if (fault != 0) {
                report(faults, fault);
                failure->fault = fault;
                failure->bound = bound;
                return false;
            }
            t2[at2(i, j)] = probability;
            t2[at2(j, i)] = probability;
        }
    }

    int codes[width];
    for (int i = 1; i <= m; i++) {
        if (b[i] >= far_bound)
            codes[i] = 0;
        else if (a[i] > -far_bound)
            codes[i] = 2;
        else
            codes[i] = 1;
    }

    // Triple probabilities, turned into covariances after the quadruple table is built.
    for (int i = 1; i <= m; i++) {
        for (int j = 1; j <= m - 1; j++) {
            for (int l = j + 1; l <= m; l++) {
                double q;
                if (i == j || i == l) {
                    q = t2[at2(j, l)];
                } else {
                    const int v[3] = {i, j, l};
                    q = exact_set(faults, a, b, r, codes, v, 3, exact_accuracy, failure);
                    if (failure->fault != 0)
                        return false;
                }
                t3[at3(i, j, l)] = q;
                t3[at3(i, l, j)] = q;
            }
        }
    }

    // Covariances of pair products.
    for (int j = 1; j <= m - 1; j++) {
        for (int l = j + 1; l <= m; l++) {
            for (int jp = 1; jp <= m - 1; jp++) {
                for (int lp = jp + 1; lp <= m; lp++) {
                    double entry;
                    if (l == lp && j == jp) {
                        entry = (1 - t2[at2(j, l)]) * t2[at2(j, l)];
                    } else {
                        double q;
                        if (l == lp) {
                            q = t3[at3(jp, j, l)];
                        } else if (j == jp) {
                            q = t3[at3(lp, j, l)];
                        } else if (l == jp) {
                            q = t3[at3(lp, j, l)];
                        } else if (j == lp) {
                            q = t3[at3(jp, j, l)];
                        } else if (l < jp) {
                            const int v[4] = {j, l, jp, lp};
                            q = exact_set(faults, a, b, r, codes, v, 4, eps, failure);
                            if (failure->fault != 0)
                                return false;
                            q4[at4(j, l, jp, lp)] = q;
                        } else {
                            int s1, s2, s3, s4;
                            iorder(j, l, jp, lp, &s1, &s2, &s3, &s4);
                            q = q4[at4(s1, s2, s3, s4)];
                        }
                        entry = q - t2[at2(j, l)] * t2[at2(jp, lp)];
                    }
                    t4[at4(j, l, jp, lp)] = entry;
                    t4[at4(l, j, jp, lp)] = entry;
                    t4[at4(j, l, lp, jp)] = entry;
                    t4[at4(l, j, lp, jp)] = entry;
                }
            }
        }
    }

    for (int i = 1; i <= m; i++) {
        for (int j = 1; j <= m - 1; j++) {
            for (int l = j + 1; l <= m; l++) {
                const double covariance = t3[at3(i, j, l)] - t2[at2(j, l)] * p[i];
                t3[at3(i, j, l)] = covariance;
                t3[at3(i, l, j)] = covariance;
            }
        }
    }

    int o[width];
    int count = 0;
    double sum = 0;
    double sum_of_squares = 0;
    auto evaluate = [&]() {
        double value = 0;
        int ok = 0;
        approx2(m, o, p, t2, t3, t4, &value, &ok);
        if (ok != 1)
            return;
        count = count + 1;
        sum = sum + value;
        sum_of_squares = sum_of_squares + value * value;
    };

    if (context.fixed_orders.orders != nullptr) {
        for (int k = 0; k < context.fixed_orders.count; k++) {
            listed_order(context, m, k, o);
            evaluate();
        }
    } else if (nsim == 0) {
        int more_to_come = 0;
        int even = 0;
        int orders = 1;
        for (int i = 2; i <= m; i++)
            orders = orders * i;
        for (int call = 1; call <= orders; call++) {
            nexper(m, o, &more_to_come, &even);
            if (o[1] < o[2] && o[2] < o[3] && o[3] < o[4])
                evaluate();
        }
    } else {
        for (int s = 1; s <= nsim; s++) {
            random_order(o, m, context.draws);
            evaluate();
        }
    }

    summarise_orders(count, sum, sum_of_squares, prob, err, ifail);
    return true;
}

} // namespace

void second_order_probability(const Context &context, int m, const double *a, const double *b,
                              const double *r, int nsim, double eps, double *prob, double *err,
                              int *ifail)
{
    const FaultSink &faults = context.faults;
    const int checked = checked_nsim(context, nsim);
    if (settled_directly(faults, m, a, b, r, checked, eps, prob, err, ifail))
        return;

    if (m <= 4) {
        double upper[4];
        double lower[4];
        int codes[4];
        double correlation[6];
        int packed = 0;
        for (int i = 1; i <= m; i++) {
            upper[i - 1] = b[i];
            lower[i - 1] = a[i];
            codes[i - 1] = 2;
            if (b[i] >= far_bound)
                codes[i - 1] = 0;
            if (a[i] <= -far_bound)
                codes[i - 1] = 1;
            for (int j = 1; j < i; j++)
                correlation[packed++] = r[at2(i, j)];
        }
        double probability = 0;
        double bound = 0;
        int fault = 0;
        mulnor(upper, lower, correlation, exact_accuracy, m, codes, &probability, &bound, &fault);
        if (fault != 0)
            report(faults, fault);
        *prob = unit_interval(probability);
        *err = bound;
        *ifail = fault;
        return;
    }

    if (rejected_for_orders(m, r, checked, prob, err, ifail))
        return;
    if (orders_unavailable(context, m, nsim, prob, err, ifail))
        return;
    double *tables =
        static_cast<double *>(std::malloc(sizeof(double) * (cells3 + 2 * cells4)));
    if (tables == nullptr) {
        *ifail = storage_fault;
        *prob = 0;
        *err = 0;
        return;
    }
    double *t3 = tables;
    double *t4 = tables + cells3;
    double *q4 = tables + cells3 + cells4;
    Failure failure;
    if (!second_order(context, m, a, b, r, nsim, eps, t3, t4, q4, prob, err, ifail, &failure)) {
        *ifail = failure.fault;
        *prob = 0;
        *err = failure.bound;
    }
    std::free(tables);
}

} // namespace velmor::approx

using namespace velmor::approx;

extern "C" {

void mvn2(int m, const double *a, const double *b, const double *r, int nsim, double eps,
          double *prob, double *err, int *ifail)
{
    second_order_probability(library_context(), m, a, b, r, nsim, eps, prob, err, ifail);
}

void mvnapp(const int *iapp, const int *m, const double *a, const double *b, const double *r,
            const int *nsim, const double *eps, double *prob, double *err, int *ifail)
{
    const int n = *m;
    if (!dimension_fits(n, *nsim)) {
        *ifail = dimension_fault;
        *prob = 0;
        *err = 0;
        return;
    }

    double lower[width];
    double upper[width];
    double correlation[width * width];
    for (int i = 1; i <= n; i++) {
        lower[i] = a[i - 1];
        upper[i] = b[i - 1];
        for (int j = 1; j <= n; j++)
            correlation[at2(i, j)] = r[(i - 1) * n + (j - 1)];
    }

    double probability = 0;
    double error = 0;
    int fault = 0;
    if (*iapp == 1)
        mvn1(n, lower, upper, correlation, *nsim, *eps, &probability, &error, &fault);
    else
        mvn2(n, lower, upper, correlation, *nsim, *eps, &probability, &error, &fault);
    *prob = probability;
    *err = error;
    *ifail = fault;
}

} // extern "C"
