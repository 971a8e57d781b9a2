// Derivatives of general rectangle probabilities: r_mvndu, r_mvndu2 (a bound) and
// r_mvndrh, r_mvndrh2 (a correlation). References are closed forms (two variables, the
// identity matrix, three variables whose conditional probabilities are one-dimensional,
// infinite bounds, whose corners contribute nothing), an upper bound by the conditional
// univariate probabilities for a derivative far in the tails, the fault codes of NaN input,
// and central differences of the Schervish-type probability mulnor at accuracy 1e-7 for
// three to six variables. Where the conditional probability is exact (first order up to
// two conditional variables, second order up to four) the tolerance is that of the
// difference quotient; elsewhere it is the error of the approximation seen on these
// problems (first order up to 2.7e-3, second order up to 3e-4).
#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr int untouched = 42;  // *ifail value that an entry must leave as it is

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * pi); }
double density2(double x, double y, double r)
{
    const double e = 1 - r * r;
    return std::exp(-0.5 * (x * x + y * y - 2 * r * x * y) / e) / (2 * pi * std::sqrt(e));
}

// ---- problems in the pointer-style layout ------------------------------------------------

// Bounds a[0..m-1], b[0..m-1] and the m x m correlation matrix, (i, c) at (i-1) m + (c-1).
struct Problem {
    int m = 0;
    std::vector<double> a, b, r;
    const char *name = "";
    double &corr(int i, int c) { return r[(i - 1) * m + (c - 1)]; }
    double corr(int i, int c) const { return r[(i - 1) * m + (c - 1)]; }
};

enum Kind { ar1, one_factor, two_factor, identity };

// Bounds cycling through fixed lists, so that the rectangles are not symmetric, and one of
// four correlation structures.
Problem make(int m, Kind kind)
{
    static const double lower[] = {-1.0, -0.5, -2.0, 0.2, -1.5, -1.2, -0.8, -2.5, -0.3, -1.1};
    static const double upper[] = {1.0, 1.5, 0.3, 2.5, -0.1, 0.9, 1.8, 0.4, 2.0, 1.3};
    static const double loading[] = {0.6, 0.3, 0.8, 0.5, 0.7, 0.4, 0.65};
    static const double first[] = {0.7, -0.4, 0.5, 0.6, -0.3, 0.55, 0.45};
    static const double second[] = {0.2, 0.6, -0.5, 0.3, 0.5, -0.2, 0.4};
    static const char *names[] = {"AR(1) 0.5", "one-factor", "two-factor", "identity"};
    Problem p;
    p.m = m;
    p.name = names[kind];
    p.a.resize(m);
    p.b.resize(m);
    p.r.assign(m * m, 0.0);
    for (int i = 1; i <= m; i++) {
        p.a[i - 1] = lower[(i - 1) % 10];
        p.b[i - 1] = upper[(i - 1) % 10];
    }
    for (int i = 1; i <= m; i++) {
        for (int c = 1; c <= m; c++) {
            const int u = (i - 1) % 7, w = (c - 1) % 7;
            double value = 0;
            if (i == c)
                value = 1;
            else if (kind == ar1)
                value = std::pow(0.5, std::abs(i - c));
            else if (kind == one_factor)
                value = loading[u] * loading[w];
            else if (kind == two_factor)
                value = (first[u] * first[w] + second[u] * second[w]) /
                        (std::sqrt(first[u] * first[u] + second[u] * second[u] + 0.4) *
                         std::sqrt(first[w] * first[w] + second[w] * second[w] + 0.4));
            p.corr(i, c) = value;
        }
    }
    return p;
}

// P(a < X < b) by mulnor at accuracy 1e-7, every interval finite.
double rectangle_probability(const Problem &p)
{
    std::vector<double> packed;
    for (int i = 2; i <= p.m; i++)
        for (int c = 1; c < i; c++)
            packed.push_back(p.corr(i, c));
    const std::vector<int> codes(p.m, 2);
    double prob = 0, bound = 0;
    int fault = -1;
    mulnor(p.b.data(), p.a.data(), packed.data(), 1e-7, p.m, codes.data(), &prob, &bound, &fault);
    EXPECT_EQ(fault, 0) << p.name << ", m = " << p.m;
    return prob;
}

constexpr double step = 1e-3;  // of the central differences

// Central difference in the bound k (+v upper, -v lower).
double bound_difference(Problem p, int k)
{
    double &x = k > 0 ? p.b[k - 1] : p.a[-k - 1];
    const double x0 = x;
    x = x0 + step;
    const double plus = rectangle_probability(p);
    x = x0 - step;
    const double minus = rectangle_probability(p);
    return (plus - minus) / (2 * step);
}

// Central difference in r_jk (both triangles moved).
double correlation_difference(Problem p, int j, int k)
{
    const double r0 = p.corr(j, k);
    p.corr(j, k) = p.corr(k, j) = r0 + step;
    const double plus = rectangle_probability(p);
    p.corr(j, k) = p.corr(k, j) = r0 - step;
    const double minus = rectangle_probability(p);
    return (plus - minus) / (2 * step);
}

struct Output {
    double deriv = -99;
    int ifail = untouched;
};

using BoundEntry = void (*)(const int *, const double *, const double *, const double *,
                            const int *, const int *, const double *, int *, double *);
using CorrelationEntry = void (*)(const int *, const double *, const double *, const double *,
                                  const int *, const int *, const int *, const double *, int *,
                                  double *);

Output bound(BoundEntry entry, const Problem &p, int k, int nsim = 0, double eps = 1e-6)
{
    Output out;
    entry(&p.m, p.a.data(), p.b.data(), p.r.data(), &k, &nsim, &eps, &out.ifail, &out.deriv);
    return out;
}

Output correlation(CorrelationEntry entry, const Problem &p, int j, int k, int nsim = 0,
                   double eps = 1e-6)
{
    Output out;
    entry(&p.m, p.a.data(), p.b.data(), p.r.data(), &j, &k, &nsim, &eps, &out.ifail,
          &out.deriv);
    return out;
}

struct BoundPair {
    BoundEntry entry;
    const char *name;
    int exact_up_to;  // conditional dimensions the driver integrates exactly
};
struct CorrelationPair {
    CorrelationEntry entry;
    const char *name;
    int exact_up_to;
};
const BoundPair bound_entries[] = {{r_mvndu, "r_mvndu", 2}, {r_mvndu2, "r_mvndu2", 4}};
const CorrelationPair correlation_entries[] = {{r_mvndrh, "r_mvndrh", 2},
                                               {r_mvndrh2, "r_mvndrh2", 4}};

// Tolerances against the central differences.
constexpr double exact_tolerance = 2e-6;   // difference quotient (mulnor noise, h^2 term)
constexpr double first_order_tolerance = 4e-3;
constexpr double second_order_tolerance = 6e-4;

double tolerance(int conditional_dimension, int exact_up_to)
{
    if (conditional_dimension <= exact_up_to)
        return exact_tolerance;
    return exact_up_to == 2 ? first_order_tolerance : second_order_tolerance;
}

// ---- closed forms -------------------------------------------------------------------------

// m = 2, bound derivative: phi(x) (Phi(b') - Phi(a')) for the other variable, standardised
// given X_v = x. An upper bound of 6 is not treated as infinite here.
TEST(ClosedForms, TwoVariablesBound)
{
    struct Row {
        double a1, b1, a2, b2, r;
        int k;
    };
    const Row rows[] = {
        {-1.0, 0.5, -0.3, 1.2, 0.4, 1},   {-1.0, 0.5, -0.3, 1.2, 0.4, -1},
        {-1.0, 0.5, -0.3, 1.2, 0.4, 2},   {-1.0, 0.5, -0.3, 1.2, 0.4, -2},
        {-2.0, 1.5, 0.2, 2.5, -0.7, 1},   {-2.0, 1.5, 0.2, 2.5, -0.7, -2},
        {-0.5, 6.0, -1.0, 1.0, 0.3, 1},   {-6.0, 6.0, -1.0, 1.0, 0.9, -1},
        {0.1, 0.2, -3.0, 3.0, 0.0, 2},
    };
    for (const Row &row : rows) {
        Problem p;
        p.m = 2;
        p.a = {row.a1, row.a2};
        p.b = {row.b1, row.b2};
        p.r = {1.0, row.r, row.r, 1.0};
        const int v = std::abs(row.k), other = 3 - v;
        const double x = row.k > 0 ? p.b[v - 1] : p.a[v - 1];
        const double s = std::sqrt(1 - row.r * row.r);
        const double lo = (p.a[other - 1] - row.r * x) / s, hi = (p.b[other - 1] - row.r * x) / s;
        const double expected = (row.k > 0 ? 1 : -1) * density(x) * (Phi(hi) - Phi(lo));
        for (const BoundPair &e : bound_entries) {
            const Output out = bound(e.entry, p, row.k);
            EXPECT_NEAR(out.deriv, expected, 1e-14 + 1e-13 * std::fabs(expected))
                << e.name << " k = " << row.k << " bounds (" << row.a1 << ", " << row.b1
                << ") (" << row.a2 << ", " << row.b2 << ") r = " << row.r;
            EXPECT_EQ(out.ifail, 0) << e.name;
        }
    }
}

// m = 2, correlation derivative: the four-term density sum, no driver call, *ifail
// untouched; bounds at +-6 are not dropped here.
TEST(ClosedForms, TwoVariablesCorrelation)
{
    struct Row {
        double a1, b1, a2, b2, r;
    };
    const Row rows[] = {
        {-1.0, 0.5, -0.3, 1.2, 0.4},
        {-2.0, 1.5, 0.2, 2.5, -0.7},
        {-6.0, 1.0, -1.0, 6.0, 0.3},
        {0.0, 0.1, 0.0, 0.1, 0.95},
    };
    for (const Row &row : rows) {
        Problem p;
        p.m = 2;
        p.a = {row.a1, row.a2};
        p.b = {row.b1, row.b2};
        p.r = {1.0, row.r, row.r, 1.0};
        const double expected = density2(row.a1, row.a2, row.r) - density2(row.a1, row.b2, row.r) -
                                density2(row.b1, row.a2, row.r) + density2(row.b1, row.b2, row.r);
        for (const CorrelationPair &e : correlation_entries) {
            for (const int order : {0, 1}) {
                const Output out =
                    order == 0 ? correlation(e.entry, p, 1, 2) : correlation(e.entry, p, 2, 1);
                EXPECT_NEAR(out.deriv, expected, 1e-15 + 1e-13 * std::fabs(expected))
                    << e.name << " bounds (" << row.a1 << ", " << row.b1 << ") (" << row.a2
                    << ", " << row.b2 << ") r = " << row.r;
                EXPECT_EQ(out.ifail, untouched) << e.name;
            }
        }
    }
}

// m = 3, correlation derivative: each conditional probability is one-dimensional. The
// reference conditions the third variable i on the pair by the 2 x 2 inverse; corners
// with a bound at or beyond +-6 are left out, and -5.999 is not beyond.
double three_variable_reference(const Problem &p, int j, int k)
{
    const int i = 6 - j - k;
    const double rho = p.corr(j, k), rij = p.corr(i, j), rik = p.corr(i, k);
    const double det = 1 - rho * rho;
    const double bj = (rij - rho * rik) / det, bk = (rik - rho * rij) / det;  // regression
    const double s = std::sqrt(1 - (bj * rij + bk * rik));
    double sum = 0;
    for (const int upper_j : {0, 1}) {
        for (const int upper_k : {0, 1}) {
            const double xj = upper_j ? p.b[j - 1] : p.a[j - 1];
            const double xk = upper_k ? p.b[k - 1] : p.a[k - 1];
            if (xj <= -6 || xj >= 6 || xk <= -6 || xk >= 6)
                continue;
            const double mu = bj * xj + bk * xk;
            const double cond = Phi((p.b[i - 1] - mu) / s) - Phi((p.a[i - 1] - mu) / s);
            sum += (upper_j == upper_k ? 1 : -1) * density2(xj, xk, rho) * cond;
        }
    }
    return sum;
}

TEST(ClosedForms, ThreeVariablesCorrelation)
{
    struct Row {
        Kind kind;
        int j, k;
        double a_j, b_j;  // replace the bounds of variable j when a_j < b_j
    };
    const Row rows[] = {
        {ar1, 1, 2, 0, 0},          {ar1, 1, 3, 0, 0},         {ar1, 2, 3, 0, 0},
        {ar1, 3, 1, 0, 0},          {two_factor, 2, 1, 0, 0},  {two_factor, 1, 3, 0, 0},
        {two_factor, 3, 2, 0, 0},   {one_factor, 1, 2, 0, 0},  {one_factor, 2, 3, -6.0, 1.0},
        {one_factor, 1, 3, -0.5, 6.0}, {one_factor, 1, 3, -5.999, 1.0},
        {two_factor, 2, 3, -7.0, 0.4},
    };
    for (const Row &row : rows) {
        Problem p = make(3, row.kind);
        if (row.a_j < row.b_j) {
            p.a[row.j - 1] = row.a_j;
            p.b[row.j - 1] = row.b_j;
        }
        const double expected = three_variable_reference(p, row.j, row.k);
        for (const CorrelationPair &e : correlation_entries) {
            const Output out = correlation(e.entry, p, row.j, row.k);
            EXPECT_NEAR(out.deriv, expected, 1e-14)
                << e.name << " " << p.name << " (j, k) = (" << row.j << ", " << row.k << ")";
            EXPECT_EQ(out.ifail, 0) << e.name;
        }
    }
}

// Identity correlation: the bound derivative is +-phi(x) times the product of the other
// univariate probabilities, the correlation derivative (phi(b_j) - phi(a_j))(phi(b_k) -
// phi(a_k)) times the product of the others, up to the accuracy of the pair integrations.
// m = 19 fills the tables (random orders, the generator seeded here). The second-order
// driver integrates its triples and sets of four at the fixed accuracy 1e-5.
TEST(ClosedForms, IdentityCorrelation)
{
    const double identity_tolerance[2] = {1e-8, 2e-6};
    struct Row {
        int m, k, j, nsim;
    };
    const Row rows[] = {
        {3, 2, 1, 0},   {4, -1, 3, 0},  {5, 5, 2, 0},   {6, -4, 6, 0},
        {7, 3, 1, 0},   {10, -9, 4, 50}, {19, 19, 1, 10}, {19, -7, 12, 10},
    };
    for (const Row &row : rows) {
        const Problem p = make(row.m, identity);
        const int v = std::abs(row.k);
        double others_bound = 1, others_pair = 1;
        for (int i = 1; i <= row.m; i++) {
            const double pi_i = Phi(p.b[i - 1]) - Phi(p.a[i - 1]);
            if (i != v)
                others_bound *= pi_i;
            if (i != v && i != row.j)
                others_pair *= pi_i;
        }
        const double x = row.k > 0 ? p.b[v - 1] : p.a[v - 1];
        const double expected_bound = (row.k > 0 ? 1 : -1) * density(x) * others_bound;
        const double expected_pair = (density(p.b[v - 1]) - density(p.a[v - 1])) *
                                     (density(p.b[row.j - 1]) - density(p.a[row.j - 1])) *
                                     others_pair;
        for (int order = 0; order < 2; order++) {
            const double tol = identity_tolerance[order];
            std::srand(7);
            const Output out = order == 0 ? bound(r_mvndu, p, row.k, row.nsim)
                                          : bound(r_mvndu2, p, row.k, row.nsim);
            EXPECT_NEAR(out.deriv, expected_bound, tol)
                << bound_entries[order].name << " m = " << row.m << " k = " << row.k;
            EXPECT_EQ(out.ifail, 0);
            std::srand(7);
            const Output pair = order == 0 ? correlation(r_mvndrh, p, row.j, v, row.nsim)
                                           : correlation(r_mvndrh2, p, row.j, v, row.nsim);
            EXPECT_NEAR(pair.deriv, expected_pair, tol)
                << correlation_entries[order].name << " m = " << row.m << " (j, k) = ("
                << row.j << ", " << v << ")";
            EXPECT_EQ(pair.ifail, 0);
        }
    }
}

// m = 1 in the bound derivative: the conditional probability of no variables is 1.
TEST(ClosedForms, OneVariableBound)
{
    Problem p;
    p.m = 1;
    p.a = {-0.7};
    p.b = {1.3};
    p.r = {1.0};
    for (const BoundPair &e : bound_entries) {
        const Output upper = bound(e.entry, p, 1);
        EXPECT_NEAR(upper.deriv, density(1.3), 1e-16) << e.name;
        EXPECT_EQ(upper.ifail, 0) << e.name;
        const Output lower = bound(e.entry, p, -1);
        EXPECT_NEAR(lower.deriv, -density(-0.7), 1e-16) << e.name;
        EXPECT_EQ(lower.ifail, 0) << e.name;
    }
}

// ---- central differences of mulnor -----------------------------------------------------

struct Worst {
    double error = 0;
    void see(double e) { error = std::max(error, e); }
};

// Every bound and every pair for m = 3, 4, 5 on three correlation structures. Only the
// first-order entries approximate here (three or four conditional variables).
TEST(CentralDifferences, UpToFiveVariables)
{
    Worst exact, first;
    for (const Kind kind : {ar1, one_factor, two_factor}) {
        for (int m = 3; m <= 5; m++) {
            const Problem p = make(m, kind);
            for (int v = 1; v <= m; v++) {
                for (const int k : {v, -v}) {
                    const double expected = bound_difference(p, k);
                    for (const BoundPair &e : bound_entries) {
                        const Output out = bound(e.entry, p, k);
                        const double tol = tolerance(m - 1, e.exact_up_to);
                        const double error = std::fabs(out.deriv - expected);
                        (tol == exact_tolerance ? exact : first).see(error);
                        EXPECT_NEAR(out.deriv, expected, tol)
                            << e.name << " " << p.name << " m = " << m << " k = " << k;
                        EXPECT_EQ(out.ifail, 0);
                    }
                }
            }
            for (int j = 1; j <= m; j++) {
                for (int k = j + 1; k <= m; k++) {
                    const double expected = correlation_difference(p, j, k);
                    for (const CorrelationPair &e : correlation_entries) {
                        const Output out = correlation(e.entry, p, j, k);
                        const double tol = tolerance(m - 2, e.exact_up_to);
                        const double error = std::fabs(out.deriv - expected);
                        (tol == exact_tolerance ? exact : first).see(error);
                        EXPECT_NEAR(out.deriv, expected, tol) << e.name << " " << p.name
                                                              << " m = " << m << " (j, k) = ("
                                                              << j << ", " << k << ")";
                        EXPECT_EQ(out.ifail, 0);
                    }
                }
            }
        }
    }
    std::printf("largest errors: exact conditionals %.2e, first order %.2e\n", exact.error,
                first.error);
}

// m = 6: a few rows (a six-dimensional mulnor call at 1e-7 takes about a second), with
// all orders and with 300 random orders (the generator seeded here; the same seed gives
// the same bits).
TEST(CentralDifferences, SixVariables)
{
    struct Row {
        Kind kind;
        int j, k;  // j = 0: bound derivative in k
    };
    const Row rows[] = {{two_factor, 0, 2}, {two_factor, 0, -6}, {two_factor, 5, 3},
                        {one_factor, 1, 4}};
    for (const Row &row : rows) {
        const Problem p = make(6, row.kind);
        const bool is_bound = row.j == 0;
        const double expected =
            is_bound ? bound_difference(p, row.k) : correlation_difference(p, row.j, row.k);
        for (int order = 0; order < 2; order++) {
            for (const int nsim : {0, 300}) {
                auto run = [&]() {
                    std::srand(2026);
                    if (is_bound)
                        return bound(bound_entries[order].entry, p, row.k, nsim);
                    return correlation(correlation_entries[order].entry, p, row.j, row.k, nsim);
                };
                const Output out = run();
                EXPECT_EQ(run().deriv, out.deriv) << "same seed, same bits";
                const char *name =
                    is_bound ? bound_entries[order].name : correlation_entries[order].name;
                const int exact_up_to = is_bound ? bound_entries[order].exact_up_to
                                                 : correlation_entries[order].exact_up_to;
                const double tol = tolerance(is_bound ? 5 : 4, exact_up_to);
                EXPECT_NEAR(out.deriv, expected, tol) << name << " " << p.name << " (j, k) = ("
                                                      << row.j << ", " << row.k
                                                      << ") nsim = " << nsim;
                EXPECT_EQ(out.ifail, 0);
                std::printf("%s %s (j, k) = (%d, %d) nsim = %d: error %.2e\n", name, p.name,
                            row.j, row.k, nsim, std::fabs(out.deriv - expected));
            }
        }
    }
}

// ---- properties -----------------------------------------------------------------------

// j and k exchanged give the same bits, with all orders and with random orders.
TEST(Properties, SymmetricInJAndK)
{
    for (const Kind kind : {ar1, two_factor}) {
        const Problem p = make(6, kind);
        for (int j = 1; j <= 6; j++) {
            for (int k = j + 1; k <= 6; k++) {
                for (const CorrelationPair &e : correlation_entries) {
                    for (const int nsim : {0, 30}) {
                        std::srand(5);
                        const Output jk = correlation(e.entry, p, j, k, nsim);
                        std::srand(5);
                        const Output kj = correlation(e.entry, p, k, j, nsim);
                        EXPECT_EQ(jk.deriv, kj.deriv) << e.name << " " << p.name << " (" << j
                                                      << ", " << k << ") nsim = " << nsim;
                        EXPECT_EQ(jk.ifail, kj.ifail);
                    }
                }
            }
        }
    }
}

// A lower bound gives a derivative never positive, an upper bound never negative, here
// also where the density or the conditional probability is small.
TEST(Properties, SignsOfTheBoundDerivative)
{
    std::srand(17);
    for (const Kind kind : {ar1, one_factor, two_factor}) {
        Problem p = make(7, kind);
        p.a[1] = -4.0;  // small density at the lower bound of variable 2
        p.b[4] = 3.5;   // and at the upper bound of variable 5
        for (int v = 1; v <= 7; v++) {
            for (const BoundPair &e : bound_entries) {
                for (const int nsim : {0, 40}) {
                    const Output lower = bound(e.entry, p, -v, nsim);
                    const Output upper = bound(e.entry, p, v, nsim);
                    EXPECT_LT(lower.deriv, 0) << e.name << " " << p.name << " k = " << -v;
                    EXPECT_GT(upper.deriv, 0) << e.name << " " << p.name << " k = " << v;
                }
            }
        }
    }
}

// Up to two conditional variables (both drivers exact and alike) the first- and
// second-order entries give the same bits: the steps around the driver are shared.
TEST(Properties, FirstAndSecondOrderAgreeWhereBothAreExact)
{
    for (const Kind kind : {ar1, two_factor}) {
        const Problem p3 = make(3, kind);
        for (int k = -3; k <= 3; k++) {
            if (k == 0)
                continue;
            EXPECT_EQ(bound(r_mvndu, p3, k).deriv, bound(r_mvndu2, p3, k).deriv) << k;
        }
        const Problem p4 = make(4, kind);
        for (int j = 1; j <= 4; j++)
            for (int k = j + 1; k <= 4; k++)
                EXPECT_EQ(correlation(r_mvndrh, p4, j, k).deriv,
                          correlation(r_mvndrh2, p4, j, k).deriv)
                    << j << ", " << k;
    }
}

// ---- corners at +-6 and empty conditional rectangles --------------------------------------

// A pair with both intervals open (bounds at or beyond +-6) drops all four corners: the
// derivative is 0, no driver is called and *ifail keeps the caller's value.
TEST(Edges, AllCornersDropped)
{
    struct Row {
        int m, j, k;
        double lo_j, hi_j, lo_k, hi_k;
    };
    const Row rows[] = {
        {3, 1, 2, -6, 6, -6, 6},   {5, 2, 4, -6, 6, -7, 8},   {5, 4, 2, -6.5, 6, -6, 6},
        {6, 1, 6, -6, 9, -6, 6},   {4, 3, 1, -1e3, 1e3, -6, 6},
    };
    for (const Row &row : rows) {
        Problem p = make(row.m, two_factor);
        p.a[row.j - 1] = row.lo_j;
        p.b[row.j - 1] = row.hi_j;
        p.a[row.k - 1] = row.lo_k;
        p.b[row.k - 1] = row.hi_k;
        for (const CorrelationPair &e : correlation_entries) {
            const Output out = correlation(e.entry, p, row.j, row.k);
            EXPECT_EQ(out.deriv, 0.0) << e.name << " m = " << row.m;
            EXPECT_EQ(out.ifail, untouched) << e.name << " m = " << row.m;
        }
    }
}

// Some other variable with a >= b: the conditional rectangle is empty, its probability 0
// and *ifail = 1; nothing is printed.
TEST(Edges, EmptyConditionalRectangle)
{
    for (const int m : {4, 6}) {
        Problem p = make(m, ar1);
        p.a[2] = p.b[2] = 0.3;  // variable 3
        for (const BoundPair &e : bound_entries) {
            for (const int k : {1, -m}) {
                Output out;
                const std::string printed = captured_stdout([&] { out = bound(e.entry, p, k); });
                EXPECT_EQ(out.deriv, 0.0) << e.name << " m = " << m << " k = " << k;
                EXPECT_EQ(out.ifail, 1) << e.name;
                EXPECT_EQ(printed, "");
            }
        }
        p.a[2] = 0.5;  // reversed
        for (const CorrelationPair &e : correlation_entries) {
            Output out;
            const std::string printed =
                captured_stdout([&] { out = correlation(e.entry, p, 1, 2); });
            EXPECT_EQ(out.deriv, 0.0) << e.name << " m = " << m;
            EXPECT_EQ(out.ifail, 1) << e.name;
            EXPECT_EQ(printed, "");
        }
    }
}

// ---- infinite bounds and NaN --------------------------------------------------------------

// Infinite bounds: a corner or bound at infinity has density 0 and contributes nothing; the
// rest is the closed form of the finite corners. Every conditional probability here is of
// one or two variables, so both members of each pair are exact.
TEST(ClosedForms, InfiniteBounds)
{
    const double inf = INFINITY;
    const double r12 = 0.4, r13 = -0.3, r23 = 0.5;
    auto three = [&](std::vector<double> a, std::vector<double> b) {
        Problem p;
        p.m = 3;
        p.name = "three variables";
        p.a = a;
        p.b = b;
        p.r = {1, r12, r13, r12, 1, r23, r13, r23, 1};
        return p;
    };
    auto two = [](std::vector<double> a, std::vector<double> b, double rho) {
        Problem p;
        p.m = 2;
        p.name = "two variables";
        p.a = a;
        p.b = b;
        p.r = {1, rho, rho, 1};
        return p;
    };
    // X3 given X1 = x1, X2 = x2: mean and standard deviation of the regression on both.
    const double d = 1 - r12 * r12;
    const double w1 = (r13 - r12 * r23) / d, w2 = (r23 - r12 * r13) / d;
    const double s3 = std::sqrt(1 - (w1 * r13 + w2 * r23));
    const double x1 = 0.3, x2 = 0.8, u3 = 1.2;
    const double rh_three = density2(x1, x2, r12) * Phi((u3 - w1 * x1 - w2 * x2) / s3);
    // X2 given X1 = 0.5, X3 unbounded.
    const double du_three = density(0.5) * Phi((1 - r12 * 0.5) / std::sqrt(1 - r12 * r12));

    struct Row {
        const char *name;
        Problem problem;
        int j, k;  // j = 0: the bound derivative in k
        double reference;
        int ifail;  // untouched: no driver call
    };
    const Row rows[] = {
        {"m = 2, lower bounds -inf", two({-inf, -inf}, {0.5, -0.3}, 0.4), 1, 2,
         density2(0.5, -0.3, 0.4), untouched},
        {"m = 2, lower bounds -inf, j and k exchanged", two({-inf, -inf}, {0.5, -0.3}, 0.4), 2, 1,
         density2(0.5, -0.3, 0.4), untouched},
        {"m = 2, one corner finite", two({-inf, -0.5}, {0.7, inf}, -0.3), 1, 2,
         -density2(0.7, -0.5, -0.3), untouched},
        {"m = 2, the whole plane", two({-inf, -inf}, {inf, inf}, 0.6), 1, 2, 0.0, untouched},
        {"m = 3, correlation, lower bounds -inf", three({-inf, -inf, -inf}, {x1, x2, u3}), 1, 2,
         rh_three, 0},
        {"m = 3, upper bound of 1, X3 unbounded", three({-inf, -inf, -inf}, {0.5, 1, inf}), 0, 1,
         du_three, 0},
        {"m = 3, upper bound +inf", three({-inf, -1, -inf}, {0.5, 1, inf}), 0, 3, 0.0, 0},
        {"m = 3, lower bound -inf", three({-inf, -1, -inf}, {0.5, 1, inf}), 0, -1, 0.0, 0},
    };
    for (const Row &row : rows) {
        for (int order = 0; order < 2; order++) {
            const Output out = row.j == 0 ? bound(bound_entries[order].entry, row.problem, row.k)
                                          : correlation(correlation_entries[order].entry,
                                                        row.problem, row.j, row.k);
            const char *entry =
                row.j == 0 ? bound_entries[order].name : correlation_entries[order].name;
            EXPECT_NEAR(out.deriv, row.reference, 1e-7) << entry << ", " << row.name;
            EXPECT_EQ(out.ifail, row.ifail) << entry << ", " << row.name;
        }
    }
}

// A conditional probability far in the tails (about 1.6e-52 for the derivative below):
// a finite derivative between 0 and phi(b_5) times the smallest conditional univariate
// probability, or fault 8 when no order of the conditional variables can be formed;
// never NaN with *ifail = 0.
TEST(Edges, ConditionalProbabilityInTheFarTails)
{
    Problem p;
    p.m = 6;
    p.name = "six variables";
    p.a = {-6, 0.42247, 0.72821, -6, 0.435787, -6};
    p.b = {0.686533, 6, 1.129313, 0.827356, 6, 0.194734};
    const double lower_triangle[15] = {-0.170843, 0.29143,   -0.26937,  0.078153, -0.696442,
                                       0.092796,  0.199607,  -0.735336, 0.646166, 0.62759,
                                       -0.416665, -0.265705, 0.488487,  0.072612, 0.539399};
    p.r.assign(36, 0.0);
    int t = 0;
    for (int i = 1; i <= 6; i++) {
        p.corr(i, i) = 1;
        for (int c = 1; c < i; c++)
            p.corr(i, c) = p.corr(c, i) = lower_triangle[t++];
    }
    const int k = 5;
    const double x = p.b[k - 1];
    double smallest = 1;
    for (int i = 1; i <= 6; i++) {
        if (i == k)
            continue;
        const double rho = p.corr(i, k), s = std::sqrt(1 - rho * rho);
        smallest = std::min(smallest, Phi((p.b[i - 1] - rho * x) / s) - Phi((p.a[i - 1] - rho * x) / s));
    }
    const double upper = density(x) * smallest;
    struct Row {
        BoundPair entry;
        int ifail;
    };
    const Row rows[] = {{bound_entries[0], 0}, {bound_entries[1], 8}};
    for (const Row &row : rows) {
        const Output out = bound(row.entry.entry, p, k, 0, 1e-5);
        EXPECT_EQ(out.ifail, row.ifail) << row.entry.name;
        EXPECT_TRUE(std::isfinite(out.deriv)) << row.entry.name;
        EXPECT_GE(out.deriv, 0.0) << row.entry.name;
        EXPECT_LE(out.deriv, upper) << row.entry.name;
    }
}

// NaN input: *ifail = 100 + i for a NaN bound of variable i (the largest such i), 4 for a
// NaN correlation, and a NaN derivative.
TEST(Failures, NaNInput)
{
    const double nan = std::nan("");
    struct Row {
        const char *name;
        int m;
        int lower;            // variable given a NaN lower bound, 0 for none
        int upper, upper2;    // variables given NaN upper bounds, 0 for none
        int r_entry;          // position in r given NaN, -1 for none
        int ifail;
    };
    const Row rows[] = {
        {"lower bound of variable 2", 4, 2, 0, 0, -1, 102},
        {"upper bounds of variables 1 and 3", 4, 0, 1, 3, -1, 103},
        {"upper bound of variable 1, m = 2", 2, 0, 1, 0, -1, 101},
        {"correlation (2, 3)", 4, 0, 0, 0, 6, 4},
        {"correlation (2, 1), m = 2", 2, 0, 0, 0, 2, 4},
        {"diagonal entry (3, 3)", 3, 0, 0, 0, 8, 4},
    };
    for (const Row &row : rows) {
        Problem p = make(row.m, two_factor);
        if (row.lower > 0)
            p.a[row.lower - 1] = nan;
        if (row.upper > 0)
            p.b[row.upper - 1] = nan;
        if (row.upper2 > 0)
            p.b[row.upper2 - 1] = nan;
        if (row.r_entry >= 0)
            p.r[row.r_entry] = nan;
        for (int order = 0; order < 2; order++) {
            const Output du = bound(bound_entries[order].entry, p, 1);
            EXPECT_EQ(du.ifail, row.ifail) << bound_entries[order].name << ", " << row.name;
            EXPECT_TRUE(std::isnan(du.deriv)) << bound_entries[order].name << ", " << row.name;
            const Output rh = correlation(correlation_entries[order].entry, p, 1, 2);
            EXPECT_EQ(rh.ifail, row.ifail) << correlation_entries[order].name << ", " << row.name;
            EXPECT_TRUE(std::isnan(rh.deriv)) << correlation_entries[order].name << ", " << row.name;
        }
    }
}

// The derivative with respect to r_jk needs the pair's density, which exists only for
// |r_jk| < 1: a correlation of the pair at or beyond +-1 is fault 4 with NaN.
TEST(Failures, PairCorrelationAtOrBeyondOne)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {1.0, -1.0, 1.5, -1.0000000000000002, inf, -9.99e307};
    for (int m : {2, 4}) {
        for (double value : values) {
            Problem p = make(m, identity);
            p.corr(1, 2) = value;
            p.corr(2, 1) = value;
            for (int order = 0; order < 2; order++) {
                const Output rh = correlation(correlation_entries[order].entry, p, 1, 2);
                EXPECT_EQ(rh.ifail, 4) << correlation_entries[order].name << ", m = " << m << ", r12 = " << value;
                EXPECT_TRUE(std::isnan(rh.deriv)) << correlation_entries[order].name << ", r12 = " << value;
            }
        }
    }
}

// ---- failure paths ------------------------------------------------------------------------

// Dimensions the tables cannot hold and variable numbers outside 1..m: *ifail = 3 and
// *deriv = 0, nothing read (the arrays are null where the dimension is refused).
TEST(Failures, DimensionAndVariableOutOfRange)
{
    const int nsim = 0;
    const double eps = 1e-6;
    for (const int m : {-1, 0, 20, 1000}) {
        const int k = 1, j = 2;
        for (const BoundPair &e : bound_entries) {
            Output out;
            e.entry(&m, nullptr, nullptr, nullptr, &k, &nsim, &eps, &out.ifail, &out.deriv);
            EXPECT_EQ(out.ifail, 3) << e.name << " m = " << m;
            EXPECT_EQ(out.deriv, 0.0) << e.name << " m = " << m;
        }
        for (const CorrelationPair &e : correlation_entries) {
            Output out;
            e.entry(&m, nullptr, nullptr, nullptr, &j, &k, &nsim, &eps, &out.ifail, &out.deriv);
            EXPECT_EQ(out.ifail, 3) << e.name << " m = " << m;
            EXPECT_EQ(out.deriv, 0.0) << e.name << " m = " << m;
        }
    }
    {
        const int m = 1, j = 1, k = 1;  // no pair in one variable
        for (const CorrelationPair &e : correlation_entries) {
            Output out;
            e.entry(&m, nullptr, nullptr, nullptr, &j, &k, &nsim, &eps, &out.ifail, &out.deriv);
            EXPECT_EQ(out.ifail, 3) << e.name;
            EXPECT_EQ(out.deriv, 0.0) << e.name;
        }
    }
    const Problem p = make(4, ar1);
    for (const int k : {0, 5, -5, 19, -20}) {
        for (const BoundPair &e : bound_entries) {
            const Output out = bound(e.entry, p, k);
            EXPECT_EQ(out.ifail, 3) << e.name << " k = " << k;
            EXPECT_EQ(out.deriv, 0.0) << e.name << " k = " << k;
        }
    }
    const int pairs[][2] = {{0, 2}, {1, 5}, {5, 1}, {-1, 2}, {3, 3}, {20, 1}};
    for (const auto &pair : pairs) {
        for (const CorrelationPair &e : correlation_entries) {
            const Output out = correlation(e.entry, p, pair[0], pair[1]);
            EXPECT_EQ(out.ifail, 3) << e.name << " (j, k) = (" << pair[0] << ", " << pair[1] << ")";
            EXPECT_EQ(out.deriv, 0.0) << e.name;
        }
    }
}

// Faults of the driver come back in *ifail with a derivative of 0: all orders asked for
// more than 12 conditional variables, and an accuracy mulnor refuses (first order, whose
// pair integrations take the caller's eps; the message is printed per driver call).
TEST(Failures, DriverFaultsPassedOn)
{
    const Problem p14 = make(14, ar1);
    for (const BoundPair &e : bound_entries) {
        const Output out = bound(e.entry, p14, 3, 0);
        EXPECT_EQ(out.ifail, 3) << e.name;
        EXPECT_EQ(out.deriv, 0.0) << e.name;
    }
    const Problem p15 = make(15, ar1);
    for (const CorrelationPair &e : correlation_entries) {
        const Output out = correlation(e.entry, p15, 3, 9, 0);
        EXPECT_EQ(out.ifail, 3) << e.name;
        EXPECT_EQ(out.deriv, 0.0) << e.name;
    }

    const Problem p4 = make(4, two_factor);
    Output out;
    std::string printed = captured_stdout([&] { out = bound(r_mvndu, p4, 2, 0, 1e-9); });
    EXPECT_EQ(out.ifail, 2);
    EXPECT_EQ(out.deriv, 0.0);
    EXPECT_EQ(printed, "error in mulnor 2\n");

    const Problem p5 = make(5, two_factor);
    printed = captured_stdout([&] { out = correlation(r_mvndrh, p5, 1, 4, 0, 1e-9); });
    EXPECT_EQ(out.ifail, 2);
    EXPECT_EQ(out.deriv, 0.0);
    EXPECT_EQ(printed, "error in mulnor 2\nerror in mulnor 2\nerror in mulnor 2\n"
                       "error in mulnor 2\n");
}

} // namespace
