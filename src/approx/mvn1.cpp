// mvn1: P(a_i < Z_i < b_i, i = 1..m) for a standard normal vector with a general
// correlation matrix r (rows of 20, both triangles present), m = 1..19. One and two
// dimensions are exact (pnorms, mulnor). From three on, the univariate and all bivariate
// probabilities give the covariance matrix of the indicators, the first-order
// approximation approx1 is evaluated for all m!/2 orders with o[1] < o[2] (nsim = 0,
// enumerated by nexper, m <= 12) or for nsim random orders (isamp), and the mean over the
// orders with a regular conditioning system is returned, held to [0, 1], with their
// standard deviation in *err. *ifail: 0 success, 1 empty rectangle, 2 eps not a positive
// finite number, 3 dimension outside 1..19 or all orders asked for m > 12, 4 (m >= 3) a
// NaN correlation or a matrix that is not positive semi-definite, 8 no order could be
// formed (every conditioning system singular, or nsim < 0), 100 + i a NaN bound of
// variable i (*prob and *err NaN), otherwise mulnor's fault indicator of a pair (*prob 0,
// *err that pair's bound). A singular but valid matrix (a copied variable) is accepted;
// the orders that condition on both copies are left out.
//
// The work is done by first_order_probability (context.h), which takes the source of the
// random orders, the sink of the integration fault messages and optionally a fixed list
// of orders from its context (9 when the context cannot supply the orders); mvn1 is it
// with rand() (through isamp's shuffle) and the messages printed.
//
// Repeated work is shared without changing a single bit of any order's value. The exact
// start of an order depends only on its first two variables, so it is integrated once
// per ordered pair. With all orders and m <= 7, the orders are also evaluated as a tree of
// prefixes: the conditioning system of a prefix is the same for every variable that can
// follow it, so gepp solves it once with one right-hand side per candidate (its pivots
// depend on the coefficients only and each right-hand side is eliminated on its own, so
// each solution is the one a system of its own gives), and the running product of a
// prefix is formed once. The values are then averaged in the order nexper produces.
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

// The exact start of the ordered pair (u, v), integrated on its first use.
double start_of(const double *a, const double *b, const double *r, int u, int v,
                StartTable &starts)
{
    const int pair = width * u + v;
    if (!starts.known[pair]) {
        starts.value[pair] = exact_pair(a, b, r, u, v, &starts.fault[pair], nullptr);
        starts.known[pair] = true;
    }
    return starts.value[pair];
}

// Value of approx1 for the order o, with the start taken from (or entered into) the table;
// a faulty start goes to the sink, as approx1 prints it.
void evaluate_order(const FaultSink &faults, const double *a, const double *b, const double *r,
                    int m, const int *o, const double *p, const double *c, StartTable &starts,
                    double *value, int *ok)
{
    const double start = start_of(a, b, r, o[1], o[2], starts);
    const int fault = starts.fault[width * o[1] + o[2]];
    if (fault != 0)
        report(faults, fault);
    first_order_product(start, m, o, p, c, value, ok);
}

// Values of approx1 for all orders with o[1] < o[2], m <= 7, held by the Lehmer rank of
// the order (the sum over positions k of (m - k)! times the number of later entries
// smaller than o[k]).
constexpr int max_tree_dimension = 7;
constexpr int max_tree_orders = 5040;  // 7!
struct OrderValues {
    double value[max_tree_orders];
    bool accepted[max_tree_orders];
};

struct PrefixTree {
    int m;
    const double *p;
    const double *c;
    int factorial[max_tree_dimension + 1];
    int o[width];
    bool used[width];
    double work[gepp_width * max_tree_dimension];  // gepp's layout, rows 1..m-1 used
    OrderValues *orders;
};

// Extends the prefix o[1..n] (Lehmer rank so far `rank`, running product `product`) by
// every unused variable. A singular system ends the prefix: none of its orders is accepted.
void extend(PrefixTree &tree, int n, int rank, double product)
{
    const int m = tree.m;
    const double *p = tree.p;
    const double *c = tree.c;
    const int *o = tree.o;
    auto at = [&tree](int i, int j) -> double & { return tree.work[gepp_width * i + j]; };

    int next[width];
    int candidates = 0;
    for (int v = 1; v <= m; v++)
        if (!tree.used[v])
            next[++candidates] = v;

    // Coefficients c(o[i], o[i']) and one right-hand side c(o[i], v) per candidate v.
    int column_variable[width];
    for (int ip = 1; ip <= n; ip++)
        column_variable[ip] = o[ip];
    for (int t = 1; t <= candidates; t++)
        column_variable[n + t] = next[t];
    for (int i = 1; i <= n; i++) {
        double *row = &at(i, 0);
        const double *c_row = c + width * o[i];
        for (int j = 1; j <= n + candidates; j++)
            row[j] = c_row[column_variable[j]];
    }
    if (!solve_normal_equations(tree.work, n, n + candidates))
        return;

    double factor[width];
    bool finite[width];
    for (int t = 1; t <= candidates; t++) {
        double s = 0;
        for (int i = 1; i <= n; i++)
            s = s + (1 - p[o[i]]) * at(i, n + t);
        const double v = p[next[t]] + s;
        factor[t] = clip_unit(v);
        finite[t] = std::isfinite(v);
    }

    for (int t = 1; t <= candidates; t++) {
        if (!finite[t])
            continue;  // as in cond1, a solution that is not finite rejects its orders
        const int v = next[t];
        // t - 1 unused variables are smaller than v.
        const int extended_rank = rank + (t - 1) * tree.factorial[m - n - 1];
        const double extended_product = product * factor[t];
        if (n + 1 == m) {
            tree.orders->value[extended_rank] = extended_product;
            tree.orders->accepted[extended_rank] = true;
            continue;
        }
        tree.o[n + 1] = v;
        tree.used[v] = true;
        extend(tree, n + 1, extended_rank, extended_product);
        tree.used[v] = false;
    }
}

int lehmer_rank(int m, const int *o, const int *factorial)
{
    int rank = 0;
    for (int k = 1; k <= m; k++) {
        int smaller = 0;
        for (int j = k + 1; j <= m; j++)
            if (o[j] < o[k])
                smaller = smaller + 1;
        rank = rank + smaller * factorial[m - k];
    }
    return rank;
}

// All orders with o[1] < o[2] for 3 <= m <= 7, through the prefix tree; the accepted
// values are accumulated in the order of nexper, and a faulty start is reported for each
// order that uses it, as approx1 would.
template <typename Accumulate>
void all_orders_by_prefix(const FaultSink &faults, const double *a, const double *b,
                          const double *r, int m, const double *p, const double *c,
                          StartTable &starts, Accumulate accumulate)
{
    OrderValues orders;
    PrefixTree tree;
    tree.m = m;
    tree.p = p;
    tree.c = c;
    tree.orders = &orders;
    tree.factorial[0] = 1;
    for (int i = 1; i <= m; i++)
        tree.factorial[i] = tree.factorial[i - 1] * i;
    for (int rank = 0; rank < tree.factorial[m]; rank++)
        orders.accepted[rank] = false;
    for (int v = 1; v <= m; v++)
        tree.used[v] = false;

    for (int first = 1; first <= m - 1; first++) {
        for (int second = first + 1; second <= m; second++) {
            tree.o[1] = first;
            tree.o[2] = second;
            tree.used[first] = true;
            tree.used[second] = true;
            const int rank = (first - 1) * tree.factorial[m - 1] + (second - 2) * tree.factorial[m - 2];
            extend(tree, 2, rank, start_of(a, b, r, first, second, starts));
            tree.used[first] = false;
            tree.used[second] = false;
        }
    }

    int o[width];
    int more_to_come = 0;
    int even = 0;
    for (int call = 1; call <= tree.factorial[m]; call++) {
        nexper(m, o, &more_to_come, &even);
        if (o[1] < o[2]) {
            const int fault = starts.fault[width * o[1] + o[2]];
            if (fault != 0)
                report(faults, fault);
            const int rank = lehmer_rank(m, o, tree.factorial);
            if (orders.accepted[rank])
                accumulate(orders.value[rank], 1);
            else
                accumulate(0.0, 0);  // a rejected order has no value
        }
    }
}

// A pivot of the factorisation below within this distance of 0 stands for a direction
// of zero variance (rounding of a singular matrix); its column must then vanish to within
// the square root of the distance.
constexpr double semidefinite_slack = 1e-12;

// True when the matrix with unit diagonal and entries r(i, j), i < j, is positive
// semi-definite: its Cholesky factorisation, with a zero column for every pivot within
// the slack of 0, meets no pivot below -slack and no zero column that does not vanish.
bool positive_semidefinite(int m, const double *r)
{
    double l[width * width];  // the lower factor, rows of 20
    for (int k = 1; k <= m; k++) {
        double d = 1;
        for (int t = 1; t < k; t++)
            d = d - l[at2(k, t)] * l[at2(k, t)];
        if (d < -semidefinite_slack)
            return false;
        const bool zero_variance = d <= semidefinite_slack;
        const double pivot = zero_variance ? 0 : std::sqrt(d);
        l[at2(k, k)] = pivot;
        for (int i = k + 1; i <= m; i++) {
            double s = r[at2(k, i)];
            for (int t = 1; t < k; t++)
                s = s - l[at2(i, t)] * l[at2(k, t)];
            if (!zero_variance) {
                l[at2(i, k)] = s / pivot;
            } else if (std::fabs(s) > std::sqrt(semidefinite_slack)) {
                return false;
            } else {
                l[at2(i, k)] = 0;
            }
        }
    }
    return true;
}

void write_fault(int fault, double value, double *prob, double *err, int *ifail)
{
    *ifail = fault;
    *prob = value;
    *err = value;
}

} // namespace

bool settled_directly(const FaultSink &faults, int m, const double *a, const double *b,
                      const double *r, int nsim, double eps, double *prob, double *err,
                      int *ifail)
{
    if (!dimension_fits(m, nsim)) {
        write_fault(dimension_fault, 0, prob, err, ifail);
        return true;
    }
    if (!(eps > 0) || !std::isfinite(eps)) {
        write_fault(accuracy_fault, 0, prob, err, ifail);
        return true;
    }
    for (int i = m; i >= 1; i--) {
        if (std::isnan(a[i]) || std::isnan(b[i])) {
            write_fault(nan_bound_fault + i, std::nan(""), prob, err, ifail);
            return true;
        }
    }

    *ifail = 0;
    for (int i = 1; i <= m; i++) {
        if (a[i] >= b[i]) {
            write_fault(empty_fault, 0, prob, err, ifail);
            return true;
        }
    }

    if (m == 1) {
        *prob = unit_interval(pnorms(b[1]) - pnorms(a[1]));
        *err = univariate_error;
        return true;
    }

    if (m == 2) {
        const double upper[2] = {b[1], b[2]};
        const double lower[2] = {a[1], a[2]};
        const double correlation[1] = {r[at2(1, 2)]};
        const int codes[2] = {2, 2};
        double probability = 0;
        double bound = 0;
        int fault = 0;
        mulnor(upper, lower, correlation, pair_accuracy, 2, codes, &probability, &bound, &fault);
        if (fault != 0)
            report(faults, fault);
        *prob = unit_interval(probability);
        *err = bound;
        *ifail = fault;
        return true;
    }
    return false;
}

bool rejected_for_orders(int m, const double *r, int nsim, double *prob, double *err,
                         int *ifail)
{
    for (int i = 1; i <= m; i++) {
        for (int j = 1; j <= m; j++) {
            if (i != j && std::isnan(r[at2(i, j)])) {
                write_fault(correlation_fault, 0, prob, err, ifail);
                return true;
            }
        }
    }
    if (!positive_semidefinite(m, r)) {
        write_fault(correlation_fault, 0, prob, err, ifail);
        return true;
    }
    if (nsim < 0) {
        write_fault(no_order_fault, 0, prob, err, ifail);
        return true;
    }
    return false;
}

bool orders_unavailable(const Context &context, int m, int nsim, double *prob, double *err,
                        int *ifail)
{
    const OrderList &list = context.fixed_orders;
    if (list.orders == nullptr) {
        if (nsim > 0 && context.draws.draw == nullptr) {
            write_fault(context_orders_fault, 0, prob, err, ifail);
            return true;
        }
        return false;
    }
    if (list.count < 1) {
        write_fault(context_orders_fault, 0, prob, err, ifail);
        return true;
    }
    for (int k = 0; k < list.count; k++) {
        const int *row = list.orders + static_cast<long>(k) * m;
        bool seen[width] = {};
        for (int i = 0; i < m; i++) {
            const int v = row[i];
            if (v < 1 || v > m || seen[v]) {
                write_fault(context_orders_fault, 0, prob, err, ifail);
                return true;
            }
            seen[v] = true;
        }
    }
    return false;
}

void listed_order(const Context &context, int m, int k, int *o)
{
    const int *row = context.fixed_orders.orders + static_cast<long>(k) * m;
    for (int i = 1; i <= m; i++)
        o[i] = row[i - 1];
}

void summarise_orders(int count, double sum, double sum_of_squares, double *prob, double *err,
                      int *ifail)
{
    if (count == 0) {
        write_fault(no_order_fault, 0, prob, err, ifail);
        return;
    }
    const double mean = sum / count;
    *prob = unit_interval(mean);
    const double variance = (sum_of_squares - (count * mean) * mean) / (count - 1);
    *err = variance > 0 ? std::sqrt(variance) : 0;
}

void first_order_probability(const Context &context, int m, const double *a, const double *b,
                             const double *r, int nsim, double eps, double *prob, double *err,
                             int *ifail)
{
    const FaultSink &faults = context.faults;
    const int checked = checked_nsim(context, nsim);
    if (settled_directly(faults, m, a, b, r, checked, eps, prob, err, ifail))
        return;
    if (rejected_for_orders(m, r, checked, prob, err, ifail))
        return;
    if (orders_unavailable(context, m, nsim, prob, err, ifail))
        return;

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
                report(faults, fault);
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

    if (context.fixed_orders.orders != nullptr) {
        for (int k = 0; k < context.fixed_orders.count; k++) {
            listed_order(context, m, k, o);
            double value = 0;
            int ok = 0;
            evaluate_order(faults, a, b, r, m, o, p, c, starts, &value, &ok);
            accumulate(value, ok);
        }
    } else if (nsim == 0 && m <= max_tree_dimension) {
        all_orders_by_prefix(faults, a, b, r, m, p, c, starts, accumulate);
    } else if (nsim == 0) {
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
                evaluate_order(faults, a, b, r, m, o, p, c, starts, &value, &ok);
                accumulate(value, ok);
            }
        }
    } else {
        for (int s = 1; s <= nsim; s++) {
            random_order(o, m, context.draws);
            double value = 0;
            int ok = 0;
            evaluate_order(faults, a, b, r, m, o, p, c, starts, &value, &ok);
            accumulate(value, ok);
        }
    }

    summarise_orders(count, sum, sum_of_squares, prob, err, ifail);
}

} // namespace velmor::approx

extern "C" {

void mvn1(int m, const double *a, const double *b, const double *r, int nsim, double eps,
          double *prob, double *err, int *ifail)
{
    velmor::approx::first_order_probability(velmor::approx::library_context(), m, a, b, r, nsim,
                                            eps, prob, err, ifail);
}

} // extern "C"
