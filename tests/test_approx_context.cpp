// The approximations and the general derivatives through their contexts: the seeded
// generator against its published sequence, random orders against a shuffle computed
// independently, fixed lists of orders against closed forms of the first-order
// approximation on orthants and of the independent case, the silent and recording fault
// sinks, the faults of a context that cannot supply orders, runs with the same seed
// giving the same bits, and the rand() source giving exactly what the exported entries
// give.
#include "velmor.h"

#include "approx/context.h"
#include "derivatives/derivatives.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmor::approx::Context;
using velmor::approx::DrawSource;
using velmor::approx::FaultSink;
using velmor::approx::SeededDraws;
using velmor::derivatives::Approximation;

constexpr int W = 20;  // row length of the value-style tables
constexpr double pi = 3.14159265358979323846;
constexpr int orders_fault = velmor::approx::context_orders_fault;

struct Result {
    double prob = -1, err = -1;
    int ifail = -1;
};

// A rectangle in the drivers' layout (1-based, correlations in rows of 20).
struct Problem {
    int m = 0;
    std::vector<double> a = std::vector<double>(W, 0.0);
    std::vector<double> b = std::vector<double>(W, 0.0);
    std::vector<double> r = std::vector<double>(W * W, 0.0);
};

// AR(1) correlations and bounds cycling through a fixed list.
Problem ar1(int m, double rho)
{
    static const double lower[] = {-1.0, -0.5, -2.0, 0.2, -1.5, -1.2, -0.8, -2.5, -0.3, -1.1};
    static const double upper[] = {1.0, 1.5, 0.3, 2.5, -0.1, 0.9, 1.8, 0.4, 2.0, 1.3};
    Problem problem;
    problem.m = m;
    for (int i = 1; i <= m; i++) {
        problem.a[i] = lower[(i - 1) % 10];
        problem.b[i] = upper[(i - 1) % 10];
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] = std::pow(rho, std::abs(i - j));
    }
    return problem;
}

Problem identity(int m) { return ar1(m, 0.0); }

Result first_order(const Context &context, const Problem &p, int nsim, double eps = 1e-6)
{
    Result result;
    velmor::approx::first_order_probability(context, p.m, p.a.data(), p.b.data(), p.r.data(),
                                            nsim, eps, &result.prob, &result.err,
                                            &result.ifail);
    return result;
}

Result second_order(const Context &context, const Problem &p, int nsim, double eps = 1e-6)
{
    Result result;
    velmor::approx::second_order_probability(context, p.m, p.a.data(), p.b.data(), p.r.data(),
                                             nsim, eps, &result.prob, &result.err,
                                             &result.ifail);
    return result;
}

Context silent() { return Context{}; }

Context with_orders(const std::vector<int> &orders, int m)
{
    Context context;
    context.fixed_orders.orders = orders.data();
    context.fixed_orders.count = static_cast<int>(orders.size()) / m;
    return context;
}

Context seeded(SeededDraws &draws)
{
    Context context;
    context.draws = draws.source();
    return context;
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

bool same_bits(const Result &x, const Result &y)
{
    return same_bits(x.prob, y.prob) && same_bits(x.err, y.err) && x.ifail == y.ifail;
}

// ---- the seeded generator and random orders -----------------------------------------

// splitmix64 outputs (the top 31 bits of each) as published for these seeds
// (0xe220a8397b1dcdaf, 0x6e789e6aa1b965f4, ... from 0; 6457827717110365317,
// 3203168211198807973, 9817491932198370423, 4593380528125082431 from 1234567).
TEST(SeededDraws, PublishedSequence)
{
    struct Row {
        std::uint64_t seed;
        int draws[4];
    };
    const Row rows[] = {
        {0, {1896895516, 926699317, 56766092, 2084953172}},
        {1234567, {751790091, 372897858, 1142906482, 534739872}},
        {2026, {1842227916, 1012812094, 1433112378, 826296773}},
    };
    for (const Row &row : rows) {
        SeededDraws draws(row.seed);
        const DrawSource source = draws.source();
        for (int k = 0; k < 4; k++)
            EXPECT_EQ(source.draw(source.state), row.draws[k])
                << "seed " << row.seed << ", draw " << k;
    }
}

// Forward Fisher-Yates orders from the seeded draws (j = i + ceil((n - i + 1) u) - 1,
// u = draw 2^-31), computed independently of the library.
TEST(SeededDraws, RandomOrdersOfAShuffle)
{
    struct Row {
        std::uint64_t seed;
        int m;
        int count;
        std::vector<int> orders;
    };
    const Row rows[] = {
        {2026, 5, 3, {5, 3, 1, 4, 2, 4, 5, 2, 1, 3, 2, 5, 3, 4, 1}},
        {77, 7, 2, {3, 4, 5, 2, 7, 6, 1, 4, 1, 6, 5, 3, 7, 2}},
    };
    for (const Row &row : rows) {
        SeededDraws listed(row.seed);
        std::vector<int> orders(row.orders.size(), 0);
        velmor::approx::draw_orders(row.m, row.count, listed.source(), orders.data());
        EXPECT_EQ(orders, row.orders) << "draw_orders, seed " << row.seed;

        SeededDraws one_by_one(row.seed);
        for (int k = 0; k < row.count; k++) {
            int o[W] = {};
            velmor::approx::random_order(o, row.m, one_by_one.source());
            for (int i = 1; i <= row.m; i++)
                EXPECT_EQ(o[i], row.orders[k * row.m + i - 1])
                    << "random_order, seed " << row.seed << ", order " << k << ", entry " << i;
        }
    }
}

// On the C library's rand(), random_order and random_index are isamp and rndgen, draw
// for draw.
TEST(SeededDraws, LibraryDrawsAreRand)
{
    const DrawSource library = velmor::approx::library_draws();
    for (unsigned seed : {1u, 99u, 4096u}) {
        std::srand(seed);
        int expected[W] = {};
        isamp(expected, 12);
        const int expected_index = rndgen(-5, 1000000);
        std::srand(seed);
        int o[W] = {};
        velmor::approx::random_order(o, 12, library);
        EXPECT_EQ(velmor::approx::random_index(-5, 1000000, library), expected_index)
            << "seed " << seed;
        for (int i = 1; i <= 12; i++)
            EXPECT_EQ(o[i], expected[i]) << "seed " << seed << ", entry " << i;
    }
}

// ---- fixed orders against closed forms ----------------------------------------------

// A first-order approximation on an orthant, three variables: variable i lies above 0
// (sign +1, bounds (0, inf)) or below 0 (sign -1, bounds (-inf, 0)). Its indicators have
// p = 1/2 and P(both) = 1/4 + asin(s_i s_j r_ij) / (2 pi), so an order (u, v, w) gives
//   P(u, v) * clip(1/2 + beta_u / 2 + beta_v / 2), beta = C^-1 (c_uw, c_vw),
// C the 2 x 2 indicator covariance of u and v, c_ij = asin(s_i s_j r_ij) / (2 pi).
struct Orthant {
    double r12, r13, r23;
    int sign[4];  // sign[1..3]
};

Problem orthant_problem(const Orthant &o)
{
    Problem p;
    p.m = 3;
    for (int i = 1; i <= 3; i++) {
        p.a[i] = o.sign[i] > 0 ? 0.0 : -INFINITY;
        p.b[i] = o.sign[i] > 0 ? INFINITY : 0.0;
        p.r[W * i + i] = 1;
    }
    p.r[W * 1 + 2] = p.r[W * 2 + 1] = o.r12;
    p.r[W * 1 + 3] = p.r[W * 3 + 1] = o.r13;
    p.r[W * 2 + 3] = p.r[W * 3 + 2] = o.r23;
    return p;
}

double orthant_order_value(const Orthant &o, const int *order)
{
    auto rho = [&o](int i, int j) {
        const int lo = i < j ? i : j, hi = i < j ? j : i;
        const double r = lo == 1 ? (hi == 2 ? o.r12 : o.r13) : o.r23;
        return o.sign[i] * o.sign[j] * r;
    };
    auto c = [&](int i, int j) { return std::asin(rho(i, j)) / (2 * pi); };
    const int u = order[0], v = order[1], w = order[2];
    const double start = 0.25 + c(u, v);
    const double cuu = 0.25, cuv = c(u, v), cvv = 0.25;
    const double det = cuu * cvv - cuv * cuv;
    const double beta_u = (cvv * c(u, w) - cuv * c(v, w)) / det;
    const double beta_v = (cuu * c(v, w) - cuv * c(u, w)) / det;
    double factor = 0.5 + 0.5 * beta_u + 0.5 * beta_v;
    factor = factor > 1 ? 1 : (factor < 0 ? 0 : factor);
    return start * factor;
}

TEST(FixedOrders, FirstOrderOnOrthantsMatchesTheClosedForm)
{
    struct Row {
        const char *name;
        Orthant orthant;
        std::vector<int> orders;  // rows of three
    };
    const Row rows[] = {
        {"positive, one order", {0.5, 0.3, 0.2, {0, 1, 1, 1}}, {1, 2, 3}},
        {"positive, reversed", {0.5, 0.3, 0.2, {0, 1, 1, 1}}, {3, 2, 1}},
        {"mixed signs, two orders", {0.6, -0.4, 0.25, {0, 1, -1, 1}}, {2, 3, 1, 1, 3, 2}},
        {"strong, three orders", {0.8, 0.7, 0.75, {0, -1, -1, -1}}, {1, 2, 3, 2, 1, 3, 3, 1, 2}},
        {"negative, repeated order", {-0.3, -0.2, -0.4, {0, 1, 1, 1}}, {2, 1, 3, 2, 1, 3}},
    };
    for (const Row &row : rows) {
        const int count = static_cast<int>(row.orders.size()) / 3;
        double sum = 0, squares = 0;
        std::vector<double> values;
        for (int k = 0; k < count; k++) {
            const double v = orthant_order_value(row.orthant, &row.orders[3 * k]);
            values.push_back(v);
            sum += v;
        }
        const double mean = sum / count;
        for (double v : values)
            squares += (v - mean) * (v - mean);
        const double sd = count > 1 ? std::sqrt(squares / (count - 1)) : 0;

        const Result result =
            first_order(with_orders(row.orders, 3), orthant_problem(row.orthant), 0, 1e-7);
        EXPECT_EQ(result.ifail, 0) << row.name;
        EXPECT_NEAR(result.prob, mean, 2e-6) << row.name;
        EXPECT_NEAR(result.err, sd, 2e-6) << row.name;
    }
}

// Independent variables: every order gives the product of the univariate probabilities.
TEST(FixedOrders, IndependenceGivesTheProduct)
{
    struct Row {
        const char *name;
        int m;
        bool second;
        std::vector<int> orders;
    };
    const Row rows[] = {
        {"first order, m = 4", 4, false, {4, 1, 3, 2, 2, 3, 1, 4}},
        {"first order, m = 13 (beyond the enumeration)", 13, false,
         {13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"second order, m = 6", 6, true, {6, 5, 4, 3, 2, 1, 1, 3, 5, 2, 4, 6}},
    };
    for (const Row &row : rows) {
        const Problem problem = identity(row.m);
        double product = 1;
        for (int i = 1; i <= row.m; i++)
            product *= 0.5 * std::erfc(-problem.b[i] / std::sqrt(2.0)) -
                       0.5 * std::erfc(-problem.a[i] / std::sqrt(2.0));
        const Context context = with_orders(row.orders, row.m);
        const Result result =
            row.second ? second_order(context, problem, 0) : first_order(context, problem, 0);
        EXPECT_EQ(result.ifail, 0) << row.name;
        EXPECT_NEAR(result.prob, product, 2e-6) << row.name;
        EXPECT_NEAR(result.err, 0.0, 1e-6) << row.name;
    }
}

// A list of orders is the orders rand() would draw: after the same srand, the exported
// entries and the list drawn from rand() give the same bits.
TEST(FixedOrders, ListDrawnFromRandIsTheExportedResult)
{
    struct Row {
        const char *name;
        int m;
        bool second;
        int nsim;
        unsigned seed;
    };
    const Row rows[] = {
        {"mvn1, m = 9", 9, false, 40, 17},
        {"mvn1, m = 14", 14, false, 25, 3},
        {"mvn2, m = 6", 6, true, 12, 8},
    };
    for (const Row &row : rows) {
        const Problem p = ar1(row.m, 0.6);
        Result exported;
        std::srand(row.seed);
        if (row.second)
            mvn2(p.m, p.a.data(), p.b.data(), p.r.data(), row.nsim, 1e-6, &exported.prob,
                 &exported.err, &exported.ifail);
        else
            mvn1(p.m, p.a.data(), p.b.data(), p.r.data(), row.nsim, 1e-6, &exported.prob,
                 &exported.err, &exported.ifail);

        std::srand(row.seed);
        std::vector<int> orders(row.m * row.nsim);
        velmor::approx::draw_orders(row.m, row.nsim, velmor::approx::library_draws(),
                                    orders.data());
        const Context context = with_orders(orders, row.m);
        const Result listed = row.second ? second_order(context, p, -1) : first_order(context, p, -1);
        EXPECT_EQ(exported.ifail, 0) << row.name;
        EXPECT_TRUE(same_bits(listed, exported))
            << row.name << ": " << listed.prob << " vs " << exported.prob;

        // The library's context on the same stream is the exported entry itself.
        std::srand(row.seed);
        const Result library = row.second
                                   ? second_order(velmor::approx::library_context(), p, row.nsim)
                                   : first_order(velmor::approx::library_context(), p, row.nsim);
        EXPECT_TRUE(same_bits(library, exported)) << row.name;
    }
}

// ---- seeded runs ----------------------------------------------------------------------

// The same seed gives the same bits, in one thread after another or in two threads at
// once; the seeded runs leave the C library's stream alone.
TEST(SeededRuns, SameSeedSameBits)
{
    struct Row {
        const char *name;
        int m;
        bool second;
        int nsim;
        std::uint64_t seed;
    };
    const Row rows[] = {
        {"first order, m = 10", 10, false, 30, 1},
        {"first order, m = 16", 16, false, 8, 99},
        {"second order, m = 7", 7, true, 10, 2026},
    };
    for (const Row &row : rows) {
        const Problem p = ar1(row.m, 0.5);
        auto run = [&row, &p]() {
            SeededDraws draws(row.seed);
            const Context context = seeded(draws);
            return row.second ? second_order(context, p, row.nsim)
                              : first_order(context, p, row.nsim);
        };
        std::srand(5);
        const int next_draw = std::rand();
        std::srand(5);
        const Result first = run();
        EXPECT_EQ(std::rand(), next_draw) << row.name << ": rand() stream moved";
        const Result second = run();
        Result in_thread[2];
        std::thread one([&] { in_thread[0] = run(); });
        std::thread two([&] { in_thread[1] = run(); });
        one.join();
        two.join();
        EXPECT_EQ(first.ifail, 0) << row.name;
        EXPECT_GT(first.prob, 0.0) << row.name;
        EXPECT_TRUE(same_bits(first, second)) << row.name;
        EXPECT_TRUE(same_bits(first, in_thread[0])) << row.name << ", thread 1";
        EXPECT_TRUE(same_bits(first, in_thread[1])) << row.name << ", thread 2";
    }
}

// ---- messages and faults of the context -----------------------------------------------

struct Recorder {
    std::vector<int> faults;
    static void record(void *self, int fault)
    {
        static_cast<Recorder *>(self)->faults.push_back(fault);
    }
};

// The failing integrations of the exported entries' message table: printed with the
// library's context, silent without a sink, recorded by a sink; the fault reaches *ifail
// in every case.
TEST(Messages, SinkSilentOrPrinted)
{
    struct Row {
        const char *name;
        Problem problem;
        bool second;
        double eps;
        int fault;
    };
    Problem pair = ar1(2, 0.5);
    pair.r[W * 1 + 2] = pair.r[W * 2 + 1] = 1.5;
    const Row rows[] = {
        {"first order, m = 2, |r| > 1", pair, false, 1e-6, 4},
        {"first order, m = 4, eps 1e-9", ar1(4, 0.5), false, 1e-9, 2},
        {"second order, m = 5, eps 1e-9", ar1(5, 0.5), true, 1e-9, 2},
    };
    for (const Row &row : rows) {
        auto run = [&row](const Context &context) {
            return row.second ? second_order(context, row.problem, 0, row.eps)
                              : first_order(context, row.problem, 0, row.eps);
        };
        Result printed_result, silent_result, recorded_result;
        const std::string printed =
            captured_stdout([&] { printed_result = run(velmor::approx::library_context()); });
        EXPECT_EQ(printed, "error in mulnor " + std::to_string(row.fault) + "\n") << row.name;

        const std::string quiet = captured_stdout([&] { silent_result = run(silent()); });
        EXPECT_EQ(quiet, "") << row.name;

        Recorder recorder;
        Context recording;
        recording.faults = FaultSink{&Recorder::record, &recorder};
        const std::string still_quiet =
            captured_stdout([&] { recorded_result = run(recording); });
        EXPECT_EQ(still_quiet, "") << row.name;
        EXPECT_EQ(recorder.faults, std::vector<int>{row.fault}) << row.name;

        EXPECT_EQ(printed_result.ifail, row.fault) << row.name;
        EXPECT_TRUE(same_bits(printed_result, silent_result)) << row.name;
        EXPECT_TRUE(same_bits(printed_result, recorded_result)) << row.name;
    }
}

// A context that cannot supply the orders gives its own fault with *prob = *err = 0;
// where no orders are used (m <= 2 first order, m <= 4 second order) it is not read.
TEST(Faults, ContextThatCannotSupplyOrders)
{
    const std::vector<int> good = {3, 1, 2, 5, 4};
    const std::vector<int> repeated = {1, 2, 2, 4, 5};
    const std::vector<int> beyond = {1, 2, 3, 4, 6};
    const std::vector<int> zero = {0, 1, 2, 3, 4};
    struct Row {
        const char *name;
        Context context;
        int m;
        bool second;
        int nsim;
        int ifail;
    };
    Context empty_list = with_orders(good, 5);
    empty_list.fixed_orders.count = 0;
    Context negative_count = with_orders(good, 5);
    negative_count.fixed_orders.count = -2;
    const std::vector<int> good_then_bad = {3, 1, 2, 5, 4, 1, 1, 3, 4, 5};
    const Context second_row_bad = with_orders(good_then_bad, 5);
    const Row rows[] = {
        {"first order: empty list", empty_list, 5, false, 0, orders_fault},
        {"first order: negative count", negative_count, 5, false, 0, orders_fault},
        {"first order: repeated variable", with_orders(repeated, 5), 5, false, 0, orders_fault},
        {"first order: variable beyond m", with_orders(beyond, 5), 5, false, 0, orders_fault},
        {"first order: variable 0", with_orders(zero, 5), 5, false, 0, orders_fault},
        {"first order: bad second row", second_row_bad, 5, false, 0, orders_fault},
        {"first order: random orders, no draws", silent(), 5, false, 10, orders_fault},
        {"second order: repeated variable", with_orders(repeated, 5), 5, true, 0, orders_fault},
        {"second order: random orders, no draws", silent(), 5, true, 3, orders_fault},
        {"first order: all orders need no draws", silent(), 5, false, 0, 0},
        {"first order: m = 2 reads no list", with_orders(repeated, 5), 2, false, 0, 0},
        {"second order: m = 4 reads no list", with_orders(repeated, 5), 4, true, 7, 0},
        {"first order: m = 2 random, no draws", silent(), 2, false, 10, 0},
        {"first order: a good list", with_orders(good, 5), 5, false, 0, 0},
        {"second order: a good list", with_orders(good, 5), 5, true, 0, 0},
    };
    for (const Row &row : rows) {
        const Problem p = ar1(row.m, 0.4);
        const Result result = row.second ? second_order(row.context, p, row.nsim)
                                         : first_order(row.context, p, row.nsim);
        EXPECT_EQ(result.ifail, row.ifail) << row.name;
        if (row.ifail != 0) {
            EXPECT_EQ(result.prob, 0.0) << row.name;
            EXPECT_EQ(result.err, 0.0) << row.name;
        } else {
            EXPECT_GT(result.prob, 0.0) << row.name;
        }
    }
}

// All orders of 13 variables are too many, a list of 13-variable orders is not.
TEST(Faults, EnumerationLimitWithAndWithoutAList)
{
    const Problem p = ar1(13, 0.3);
    EXPECT_EQ(first_order(silent(), p, 0).ifail, 3);
    const std::vector<int> order = {7, 1, 13, 2, 12, 3, 11, 4, 10, 5, 9, 6, 8};
    const Result listed = first_order(with_orders(order, 13), p, 0);
    EXPECT_EQ(listed.ifail, 0);
    EXPECT_GT(listed.prob, 0.0);
}

// ---- derivatives through the context --------------------------------------------------

struct Flat {  // 0-based bounds and an m x m matrix, as the derivatives take them
    int m;
    std::vector<double> a, b, r;
};

Flat flat(const Problem &p)
{
    Flat f{p.m, std::vector<double>(p.m), std::vector<double>(p.m),
           std::vector<double>(p.m * p.m)};
    for (int i = 1; i <= p.m; i++) {
        f.a[i - 1] = p.a[i];
        f.b[i - 1] = p.b[i];
        for (int j = 1; j <= p.m; j++)
            f.r[(i - 1) * p.m + j - 1] = p.r[W * i + j];
    }
    return f;
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
double normal_density(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * pi); }

// Independent variables with fixed lists of the conditional dimension: the bound
// derivative is +-phi(x) times the other probabilities, the correlation derivative
// sum over corners +-phi(x_j) phi(x_k) times the others. Each conditional probability is
// good to the integration accuracy, 1e-6, so the tolerance is 2e-6 times the sum of the
// absolute density weights.
TEST(Derivatives, FixedOrdersUnderIndependence)
{
    struct Row {
        const char *name;
        int m;
        Approximation approximation;
        int k;  // bound: variable |k|, upper for k > 0; correlation: 0
        int j1, j2;
        std::vector<int> orders;
    };
    const Row rows[] = {
        {"bound, upper 2 of 5, first order", 5, Approximation::first_order, 2, 0, 0,
         {4, 2, 1, 3, 1, 3, 2, 4}},
        {"bound, lower 5 of 6, second order", 6, Approximation::second_order, -5, 0, 0,
         {5, 4, 3, 2, 1}},
        {"correlation 1, 4 of 6, first order", 6, Approximation::first_order, 0, 1, 4,
         {2, 4, 1, 3, 3, 1, 4, 2}},
        {"correlation 2, 3 of 7, second order", 7, Approximation::second_order, 0, 3, 2,
         {1, 2, 3, 4, 5}},
    };
    for (const Row &row : rows) {
        const Flat f = flat(identity(row.m));
        Context context = with_orders(row.orders, row.k != 0 ? row.m - 1 : row.m - 2);
        double deriv = -1;
        int ifail = -1;
        double expected = 0;
        double weight = 0;
        if (row.k != 0) {
            const int v = std::abs(row.k) - 1;
            velmor::derivatives::bound_derivative(context, row.approximation, row.m, f.a.data(),
                                                  f.b.data(), f.r.data(), row.k, 0, 1e-6,
                                                  &ifail, &deriv);
            expected = (row.k > 0 ? 1 : -1) * normal_density(row.k > 0 ? f.b[v] : f.a[v]);
            weight = std::fabs(expected);
            for (int i = 0; i < row.m; i++)
                if (i != v)
                    expected *= normal_cdf(f.b[i]) - normal_cdf(f.a[i]);
        } else {
            const int u = row.j1 - 1, w = row.j2 - 1;
            velmor::derivatives::correlation_derivative(context, row.approximation, row.m,
                                                        f.a.data(), f.b.data(), f.r.data(),
                                                        row.j1, row.j2, 0, 1e-6, &ifail,
                                                        &deriv);
            expected = (normal_density(f.b[u]) - normal_density(f.a[u])) *
                       (normal_density(f.b[w]) - normal_density(f.a[w]));
            weight = (normal_density(f.b[u]) + normal_density(f.a[u])) *
                     (normal_density(f.b[w]) + normal_density(f.a[w]));
            for (int i = 0; i < row.m; i++)
                if (i != u && i != w)
                    expected *= normal_cdf(f.b[i]) - normal_cdf(f.a[i]);
        }
        EXPECT_EQ(ifail, 0) << row.name;
        EXPECT_NEAR(deriv, expected, 2e-6 * weight) << row.name;
    }
}

// The library's context on the rand() stream is the exported entry; a seeded context
// gives the same bits on every run; a list of the wrong dimension is the context's fault.
TEST(Derivatives, LibraryContextSeedsAndWrongLists)
{
    const Flat f = flat(ar1(10, 0.5));
    const int m = f.m, k = 3, j = 2, l = 7, nsim = 15;
    const double eps = 1e-6;
    struct Run {
        double deriv = -1;
        int ifail = -1;
    };
    auto bound = [&](const Context &context, Approximation approximation) {
        Run run;
        velmor::derivatives::bound_derivative(context, approximation, m, f.a.data(), f.b.data(),
                                              f.r.data(), k, nsim, eps, &run.ifail, &run.deriv);
        return run;
    };
    auto correlation = [&](const Context &context, Approximation approximation) {
        Run run;
        velmor::derivatives::correlation_derivative(context, approximation, m, f.a.data(),
                                                    f.b.data(), f.r.data(), j, l, nsim, eps,
                                                    &run.ifail, &run.deriv);
        return run;
    };

    Run exported;
    std::srand(41);
    r_mvndu(&m, f.a.data(), f.b.data(), f.r.data(), &k, &nsim, &eps, &exported.ifail,
            &exported.deriv);
    std::srand(41);
    Run library = bound(velmor::approx::library_context(), Approximation::first_order);
    EXPECT_TRUE(same_bits(library.deriv, exported.deriv) && library.ifail == exported.ifail);

    std::srand(42);
    r_mvndrh2(&m, f.a.data(), f.b.data(), f.r.data(), &j, &l, &nsim, &eps, &exported.ifail,
              &exported.deriv);
    std::srand(42);
    library = correlation(velmor::approx::library_context(), Approximation::second_order);
    EXPECT_TRUE(same_bits(library.deriv, exported.deriv) && library.ifail == exported.ifail);

    for (Approximation approximation : {Approximation::first_order, Approximation::second_order}) {
        SeededDraws first_draws(7), second_draws(7);
        const Run first = correlation(seeded(first_draws), approximation);
        const Run second = correlation(seeded(second_draws), approximation);
        EXPECT_EQ(first.ifail, 0);
        EXPECT_TRUE(same_bits(first.deriv, second.deriv));
    }

    // Orders of all ten variables for a conditional problem of nine (bound) or eight.
    std::vector<int> ten(10);
    for (int i = 0; i < 10; i++)
        ten[i] = 10 - i;
    const Run wrong_bound = bound(with_orders(ten, 9), Approximation::first_order);
    EXPECT_EQ(wrong_bound.ifail, orders_fault);
    const Run wrong_pair = correlation(with_orders(ten, 8), Approximation::first_order);
    EXPECT_EQ(wrong_pair.ifail, orders_fault);
}

} // namespace
