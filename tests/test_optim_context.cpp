// The minimiser through its context: objectives that carry their data by pointer (convex
// quadratics, whose forward-difference stationary point and difference quotients are
// known in closed form), the trace and end messages handed to the caller's functions or
// dropped, never printed, and runs in two threads at once giving the bits of runs one
// after the other.
#include "optim/minimiser.h"

#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmor::optim::Objective;
using velmor::optim::Reporting;

// f = 0.5 (b - c)' A (b - c) + offset for a symmetric positive definite 2 x 2 matrix A.
struct Quadratic {
    double a11, a12, a22;
    double c1, c2;
    double offset;
    int evaluations = 0;
};

void evaluate_quadratic(void *data, int, double *b, double *value)
{
    Quadratic &q = *static_cast<Quadratic *>(data);
    q.evaluations++;
    const double u = b[1] - q.c1, v = b[2] - q.c2;
    *value = 0.5 * (q.a11 * u * u + 2 * q.a12 * u * v + q.a22 * v * v) + q.offset;
}

// f = scale b1^2, or a constant value whatever b is.
struct Simple {
    double scale;
    double constant;
    bool is_constant;
};

void evaluate_simple(void *data, int, double *b, double *value)
{
    const Simple &s = *static_cast<const Simple *>(data);
    *value = s.is_constant ? s.constant : s.scale * b[1] * b[1];
}

// Everything a run hands to its Reporting.
struct Record {
    std::vector<std::vector<double>> points;  // value, then b[1..n]
    std::vector<std::vector<double>> gradients;
    std::vector<std::string> messages;

    static void point(void *self, double value, int n, const double *b)
    {
        std::vector<double> entry{value};
        for (int i = 1; i <= n; i++)
            entry.push_back(b[i]);
        static_cast<Record *>(self)->points.push_back(entry);
    }
    static void gradient(void *self, int n, const double *g)
    {
        static_cast<Record *>(self)->gradients.emplace_back(g + 1, g + n + 1);
    }
    static void message(void *self, const char *text)
    {
        static_cast<Record *>(self)->messages.emplace_back(text);
    }
    Reporting everything()
    {
        Reporting reporting;
        reporting.point = &Record::point;
        reporting.gradient = &Record::gradient;
        reporting.message = &Record::message;
        reporting.state = this;
        return reporting;
    }
    Reporting messages_only()
    {
        Reporting reporting;
        reporting.message = &Record::message;
        reporting.state = this;
        return reporting;
    }
};

// A 1-based point and an n x n inverse-Hessian matrix in rows, as the minimiser takes them.
struct Descent {
    std::vector<double> b;
    std::vector<double> storage;
    std::vector<double *> rows;
    double value = -1;
    int code = -1;
    std::string printed;

    explicit Descent(const std::vector<double> &start)
        : b(start.size() + 1, 0.0), storage((start.size() + 1) * (start.size() + 1), -7.0),
          rows(start.size() + 1)
    {
        for (size_t i = 0; i < start.size(); i++)
            b[i + 1] = start[i];
        for (size_t i = 0; i < rows.size(); i++)
            rows[i] = storage.data() + i * rows.size();
    }

    void minimise_uncaptured(const Objective &objective, const Reporting &reporting, int maxfn,
                             double h)
    {
        const int n = static_cast<int>(b.size()) - 1;
        velmor::optim::minimise(objective, reporting, n, b.data(), rows.data(), &value, maxfn,
                                &code, h);
    }

    // The run with what it printed on standard output (one thread only).
    void minimise(const Objective &objective, const Reporting &reporting, int maxfn, double h)
    {
        printed = captured_stdout([&] { minimise_uncaptured(objective, reporting, maxfn, h); });
    }
};

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// The forward-difference gradient of a quadratic settles where A (b - c) + (h/2) diag(A)
// = 0, at b* = c - (h/2) A^-1 diag(A); the objective's data arrive by pointer.
TEST(Minimise, QuadraticsReachTheForwardDifferenceStationaryPoint)
{
    struct Row {
        const char *name;
        Quadratic quadratic;
        std::vector<double> start;
    };
    const Row rows[] = {
        {"A = [[4, 1], [1, 3]], c = (1, -2)", {4, 1, 3, 1, -2, 3}, {0, 0}},
        {"A = [[2, -0.5], [-0.5, 1]], c = (-3, 0.5)", {2, -0.5, 1, -3, 0.5, -1}, {4, 4}},
        {"A = [[10, 2], [2, 1]], c = (0.25, 7)", {10, 2, 1, 0.25, 7, 0}, {-1, 1}},
    };
    const double h = 1e-4;
    for (const Row &row : rows) {
        Quadratic q = row.quadratic;
        const double det = q.a11 * q.a22 - q.a12 * q.a12;
        // A^-1 diag(A) = (a22 a11 - a12 a22, a11 a22 - a12 a11) / det
        const double expected1 = q.c1 - 0.5 * h * (q.a22 * q.a11 - q.a12 * q.a22) / det;
        const double expected2 = q.c2 - 0.5 * h * (q.a11 * q.a22 - q.a12 * q.a11) / det;
        Descent run(row.start);
        Record record;
        run.minimise(Objective{&evaluate_quadratic, &q}, record.everything(), 500, h);
        EXPECT_EQ(run.code, 0) << row.name;
        EXPECT_EQ(run.printed, "") << row.name;
        EXPECT_TRUE(record.messages.empty()) << row.name;
        EXPECT_NEAR(run.b[1], expected1, 2e-5) << row.name;
        EXPECT_NEAR(run.b[2], expected2, 2e-5) << row.name;
        EXPECT_NEAR(run.value, q.offset, 1e-7) << row.name;
        // Each trace point and each gradient (two evaluations) is counted by the data.
        EXPECT_EQ(q.evaluations,
                  static_cast<int>(record.points.size() + 2 * record.gradients.size()))
            << row.name;
    }
}

// Forward differences of a quadratic: (A (b - c))_i + (h/2) A_ii, with b given back.
TEST(Minimise, ForwardGradientOfAQuadratic)
{
    struct Row {
        Quadratic quadratic;
        double b1, b2, h;
    };
    const Row rows[] = {
        {{4, 1, 3, 1, -2, 3}, 0.5, 0.25, 0.5},
        {{2, -0.5, 1, -3, 0.5, -1}, -2, 8, 0.125},
        {{10, 2, 1, 0.25, 7, 0}, 1, 1, 1.0 / 1024},
    };
    for (const Row &row : rows) {
        Quadratic q = row.quadratic;
        double b[3] = {0, row.b1, row.b2};
        double g[3] = {0, 0, 0};
        double f = 0;
        evaluate_quadratic(&q, 2, b, &f);
        velmor::optim::forward_gradient(Objective{&evaluate_quadratic, &q}, 2, b, g, f, row.h);
        const double u = row.b1 - q.c1, v = row.b2 - q.c2;
        EXPECT_NEAR(g[1], q.a11 * u + q.a12 * v + 0.5 * row.h * q.a11, 1e-9) << "h " << row.h;
        EXPECT_NEAR(g[2], q.a12 * u + q.a22 * v + 0.5 * row.h * q.a22, 1e-9) << "h " << row.h;
        EXPECT_EQ(b[1], row.b1);
        EXPECT_EQ(b[2], row.b2);
        EXPECT_EQ(q.evaluations, 3);
    }
}

// f = b^2 from 1, h = 0.5, every step exact in binary: gradient 2.5, trial 0.5 (value
// 0.25), gradient there 1.5, then the Newton step to 0, the fifth evaluation (the limit).
TEST(Minimise, TraceGoesToTheCallerNotToOutput)
{
    Simple square{1, 0, false};
    Descent run({1});
    Record record;
    run.minimise(Objective{&evaluate_simple, &square}, record.everything(), 5, 0.5);
    EXPECT_EQ(run.printed, "");
    EXPECT_EQ(run.code, 2);
    const std::vector<std::vector<double>> points = {{1, 1}, {0.25, 0.5}, {0, 0}};
    const std::vector<std::vector<double>> gradients = {{2.5}, {1.5}};
    EXPECT_EQ(record.points, points);
    EXPECT_EQ(record.gradients, gradients);
    EXPECT_EQ(record.messages, std::vector<std::string>{"qnmin: too many function evaluations"});
    EXPECT_EQ(run.b[1], 0.5);
    EXPECT_EQ(run.value, 0.25);
}

// Each end with its message, handed over without a newline, or dropped; nothing printed.
TEST(Minimise, EndMessages)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Row {
        const char *name;
        Simple objective;
        std::vector<double> start;
        int maxfn;
        int code;
        const char *message;  // null: none
    };
    const Row rows[] = {
        {"converged", {1, 0, false}, {1}, 500, 0, nullptr},
        {"no parameters", {1, 0, false}, {}, 500, 1, " np out of range"},
        {"evaluation limit", {1, 0, false}, {3}, 3, 2, "qnmin: too many function evaluations"},
        {"start not a number", {0, nan, true}, {1}, 500, 3, "**Initial point infeasible"},
        {"start above 1e308", {0, 1.5e308, true}, {1}, 500, 3, "**Initial point infeasible"},
        {"start -inf", {0, -inf, true}, {1}, 500, 5, "qnmin: gradient not finite"},
    };
    for (const Row &row : rows) {
        Simple data = row.objective;
        const Objective objective{&evaluate_simple, &data};
        Descent recorded(row.start);
        Record record;
        recorded.minimise(objective, record.messages_only(), row.maxfn, 1e-3);
        EXPECT_EQ(recorded.code, row.code) << row.name;
        EXPECT_EQ(recorded.printed, "") << row.name;
        const std::vector<std::string> expected =
            row.message ? std::vector<std::string>{row.message} : std::vector<std::string>{};
        EXPECT_EQ(record.messages, expected) << row.name;

        Descent quiet(row.start);
        quiet.minimise(objective, Reporting{}, row.maxfn, 1e-3);
        EXPECT_EQ(quiet.code, row.code) << row.name;
        EXPECT_EQ(quiet.printed, "") << row.name;
    }
}

// Two runs at once, each on its own data, give the bits of the same runs one by one.
TEST(Minimise, ConcurrentRunsAreIndependent)
{
    const Quadratic problems[2] = {{4, 1, 3, 1, -2, 3}, {2, -0.5, 1, -3, 0.5, -1}};
    auto solve = [&problems](int which, Descent &run) {
        Quadratic q = problems[which];
        run.minimise_uncaptured(Objective{&evaluate_quadratic, &q}, Reporting{}, 500, 1e-5);
    };
    Descent alone[2] = {Descent({0.3, -0.7}), Descent({0.3, -0.7})};
    solve(0, alone[0]);
    solve(1, alone[1]);
    for (int repeat = 0; repeat < 3; repeat++) {
        Descent together[2] = {Descent({0.3, -0.7}), Descent({0.3, -0.7})};
        std::thread first([&] { solve(0, together[0]); });
        std::thread second([&] { solve(1, together[1]); });
        first.join();
        second.join();
        for (int k = 0; k < 2; k++) {
            EXPECT_EQ(together[k].code, alone[k].code) << "problem " << k;
            EXPECT_TRUE(same_bits(together[k].value, alone[k].value)) << "problem " << k;
            for (int i = 1; i <= 2; i++)
                EXPECT_TRUE(same_bits(together[k].b[i], alone[k].b[i]))
                    << "problem " << k << ", parameter " << i;
            EXPECT_EQ(together[k].storage, alone[k].storage) << "problem " << k;
        }
    }
}

} // namespace
