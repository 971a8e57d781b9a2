// mvn1: P(a_i < Z_i < b_i, i = 1..m) for a standard normal vector with a general
// correlation matrix r (rows of 20, both triangles present), m = 1..19. One and two
// dimensions are exact (pnorms, mulnor). From three on, the univariate and all bivariate
// probabilities give the covariance matrix of the indicators, the first-order
// approximation approx1 is evaluated for all m!/2 orders with o[1] < o[2] (nsim = 0,
// enumerated by nexper, m <= 12) or for nsim random orders (isamp), and the mean over the
// orders with a regular conditioning system is returned, with their standard deviation
// in *err. *ifail: 0 success, 1 empty rectangle, 3 dimension outside 1..19 or all orders
// asked for m > 12, otherwise mulnor's fault indicator.
//
// The exact start of an order depends only on its first two variables, so it is
// integrated once per ordered pair and reused; every order's value is bit for bit what
// approx1 returns for it.
#include "velmor.h"

#include "approx.h"

#include <cmath>

namespace velmor::approx {
namespace {

// Exact starts of the orders, integrated on first use of each ordered pair.
struct StartTable {
    double value[width * width];
    int fault[width * width];
    bool known[width * width];
};

// Value of approx1 for the order o, with the start taken from (or entered into) the table.
void evaluate_order(const double *a, const double *b, const double *r, int m, const int *o,
                    const double *p, const double *c, StartTable &starts, double *value, int *ok)
{
    const int pair = width * o[1] + o[2];
    if (!starts.known[pair]) {
        starts.value[pair] = exact_pair(a, b, r, o[1], o[2], &starts.fault[pair]);
        starts.known[pair] = true;
    }
    if (starts.fault[pair] != 0)
        report_fault(starts.fault[pair]);
    first_order_product(starts.value[pair], m, o, p, c, value, ok);
}

} // namespace

void exact_two(const double *a, const double *b, const double *r, double *prob, double *err,
               int *ifail)
{
    const double upper[2] = {b[1], b[2]};
    const double lower[2] = {a[1], a[2]};
    const double correlation[1] = {r[at2(1, 2)]};
    const int codes[2] = {2, 2};
    double probability = 0;
    double bound = 0;
    int fault = 0;
    mulnor(upper, lower, correlation, pair_accuracy, 2, codes, &probability, &bound, &fault);
    if (fault != 0)
        report_fault(fault);
    *prob = probability;
    *err = bound;
    *ifail = fault;
}

} // namespace velmor::approx

using namespace velmor::approx;

extern "C" {

void mvn1(int m, const double *a, const double *b, const double *r, int nsim, double eps,
          double *prob, double *err, int *ifail)
{
    if (!dimension_fits(m, nsim)) {
        *ifail = dimension_fault;
        *prob = 0;
        *err = 0;
        return;
    }

    *ifail = 0;
    for (int i = 1; i <= m; i++) {
        if (a[i] >= b[i]) {
            *ifail = 1;
            *prob = 0;
            *err = 0;
            return;
        }
    }

    if (m == 1) {
        *prob = pnorms(b[1]) - pnorms(a[1]);
        *err = univariate_error;
        return;
    }

    if (m == 2) {
        exact_two(a, b, r, prob, err, ifail);
        return;
    }

    double p[width];
    int codes[width];
    for (int i = 1; i <= m; i++) {
        if (a[i] <= -far_bound) {
            codes[i] = 1;
            p[i] = pnorms(b[i]);
        } else if (b[i] >= far_bound) {
            codes[i] = 0;
            p[i] = 1 - pnorms(a[i]);
        } else {
            codes[i] = 2;
            p[i] = pnorms(b[i]) - pnorms(a[i]);
        }
    }

    // Indicator covariance matrix.
    double c[width * width];
    for (int i = 1; i <= m; i++)
        c[at2(i, i)] = (1 - p[i]) * p[i];
    for (int i = 1; i <= m - 1; i++) {
        for (int j = i + 1; j <= m; j++) {
            const double upper[2] = {b[i], b[j]};
            const double lower[2] = {a[i], a[j]};
            const double correlation[1] = {r[at2(i, j)]};
            const int pair_codes[2] = {codes[i], codes[j]};
            double probability = 0;
            double bound = 0;
            int fault = 0;
            mulnor(upper, lower, correlation, eps, 2, pair_codes, &probability, &bound, &fault);
            if (fault != 0) {
                report_fault(fault);
                *prob = 0;
                *err = bound;
                *ifail = fault;
                return;
            }
            c[at2(i, j)] = probability - p[j] * p[i];
            c[at2(j, i)] = c[at2(i, j)];
        }
    }

    StartTable starts;
    for (int pair = 0; pair < width * width; pair++)
        starts.known[pair] = false;

    int o[width];
    int count = 0;
    double sum = 0;
    double sum_of_squares = 0;
    auto accumulate = [&](double value, int ok) {
        if (ok != 1)
            return;
        count = count + 1;
        sum = sum + value;
        sum_of_squares = sum_of_squares + value * value;
    };

    if (nsim == 0) {
        int more_to_come = 0;
        int even = 0;
        int orders = 1;
        for (int i = 2; i <= m; i++)
            orders = orders * i;
        for (int call = 1; call <= orders; call++) {
            nexper(m, o, &more_to_come, &even);
            if (o[1] < o[2]) {
                double value = 0;
                int ok = 0;
                evaluate_order(a, b, r, m, o, p, c, starts, &value, &ok);
                accumulate(value, ok);
            }
        }
    } else {
        for (int s = 1; s <= nsim; s++) {
            isamp(o, m);
            double value = 0;
            int ok = 0;
            evaluate_order(a, b, r, m, o, p, c, starts, &value, &ok);
            accumulate(value, ok);
        }
    }

    const double mean = sum / count;
    *prob = mean;
    const double variance = (sum_of_squares - (count * mean) * mean) / (count - 1);
    *err = variance > 0 ? std::sqrt(variance) : 0;
}

} // extern "C"
