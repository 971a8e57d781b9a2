// The quasi-Newton minimiser: minima of functions with known minimisers (a convex
// quadratic, whose forward-difference stationary point is known in closed form, and
// Rosenbrock's valley), the end codes with their messages and evaluation counts, the
// trace format, values that are not numbers, stops that hand back the last accepted
// point with its value (checked against the closed form of a barrier objective), and
// fint.
#include "velmor.h"

#include "capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

int evaluations = 0;  // calls of the current objective

// A 1-based parameter vector and an n x n row-pointer matrix filled with a sentinel.
struct Problem {
    std::vector<double> b;
    double **hinv;
    int n;
    explicit Problem(const std::vector<double> &start) : b(start.size() + 1, 0.0), n(start.size())
    {
        for (int i = 1; i <= n; i++)
            b[i] = start[i - 1];
        hinv = dmatrix(n + 1, n + 1);
        for (int k = 0; k < (n + 1) * (n + 1); k++)
            hinv[0][k] = -7;
    }
    ~Problem()
    {
        std::free(hinv[0]);
        std::free(hinv);
    }
    Problem(const Problem &) = delete;
    Problem &operator=(const Problem &) = delete;
};

// f = 0.5 (b - c)' A (b - c) + 3 with A = [[4, 1], [1, 3]], c = (1, -2).
void quadratic(int, double *b, double *f)
{
    evaluations++;
    const double u = b[1] - 1, v = b[2] + 2;
    *f = 0.5 * (4 * u * u + 2 * u * v + 3 * v * v) + 3;
}

void rosenbrock(int, double *b, double *f)
{
    evaluations++;
    const double u = b[2] - b[1] * b[1], v = 1 - b[1];
    *f = 100 * u * u + v * v;
}

void square(int, double *b, double *f)  // b1^2
{
    evaluations++;
    *f = b[1] * b[1];
}

void ellipse(int, double *b, double *f)  // b1^2 + 2 b2^2
{
    evaluations++;
    *f = b[1] * b[1] + 2 * b[2] * b[2];
}

void constant(int, double *, double *f)
{
    evaluations++;
    *f = 5;
}

void huge(int, double *, double *f)
{
    evaluations++;
    *f = 1.5e308;
}

void largest_feasible(int, double *, double *f)
{
    evaluations++;
    *f = 1e308;
}

void not_a_number(int, double *, double *f)
{
    evaluations++;
    *f = std::numeric_limits<double>::quiet_NaN();
}

// b1^2 where b1 >= 0.6, not a number below: trials into the hole are shortened.
void square_with_hole(int, double *b, double *f)
{
    evaluations++;
    *f = b[1] >= 0.6 ? b[1] * b[1] : std::numeric_limits<double>::quiet_NaN();
}

// (b1 - 2)^2 where b1 <= 1, not a number above: the gradient becomes NaN near b1 = 1.
void nan_gradient(int, double *b, double *f)
{
    evaluations++;
    *f = b[1] <= 1 ? (b[1] - 2) * (b[1] - 2) : std::numeric_limits<double>::quiet_NaN();
}

// (b1 - 3)^2 below the barrier at b1 = 2; beyond it a penalty, +inf, -inf or NaN.
double below_barrier(double b) { return (b - 3) * (b - 3); }

void barrier_penalty(int, double *b, double *f)
{
    evaluations++;
    *f = b[1] < 2 ? below_barrier(b[1]) : 1e10;
}

void barrier_infinite(int, double *b, double *f)
{
    evaluations++;
    *f = b[1] < 2 ? below_barrier(b[1]) : std::numeric_limits<double>::infinity();
}

void barrier_minus_infinite(int, double *b, double *f)
{
    evaluations++;
    *f = b[1] < 2 ? below_barrier(b[1]) : -std::numeric_limits<double>::infinity();
}

void minus_infinite(int, double *, double *f)
{
    evaluations++;
    *f = -std::numeric_limits<double>::infinity();
}

struct Outcome {
    int code = -1;
    double value = -1;
    std::string output;
};

Outcome minimise(Problem &problem, void (*fcn)(int, double *, double *), int maxfn, int trace,
             double h)
{
    Outcome run;
    evaluations = 0;
    run.output = captured_stdout([&] {
        qnmin(problem.n, problem.b.data(), problem.hinv, &run.value, maxfn, &run.code, trace,
              fcn, h);
    });
    return run;
}

TEST(Qnmin, QuadraticReachesTheForwardDifferenceStationaryPoint)
{
    // Forward differences of a quadratic are g + (h/2) diag(A), so the minimiser stops at
    // b* = c - (h/2) A^-1 diag(A) = c - (h/2) (9/11, 8/11).
    const double h = 1e-4;
    const double expected[] = {1 - 0.5 * h * 9 / 11, -2 - 0.5 * h * 8 / 11};
    const std::vector<std::vector<double>> starts = {{0, 0}, {5, 5}, {-3, 4}, {1.5, -2.5}};
    for (const auto &start : starts) {
        Problem problem(start);
        const Outcome run = minimise(problem, quadratic, 500, 0, h);
        EXPECT_EQ(run.code, 0) << "start " << start[0] << ", " << start[1];
        EXPECT_EQ(run.output, "");
        for (int i = 1; i <= 2; i++)
            EXPECT_NEAR(problem.b[i], expected[i - 1], 2e-5)
                << "start " << start[0] << ", " << start[1] << " parameter " << i;
        EXPECT_NEAR(run.value, 3, 1e-7);
        EXPECT_LT(evaluations, 100);
    }
}

TEST(Qnmin, QuadraticInverseHessianApproachesTheInverseMatrix)
{
    // A^-1 = [[3, -1], [-1, 4]] / 11.
    const double inverse[2][2] = {{3.0 / 11, -1.0 / 11}, {-1.0 / 11, 4.0 / 11}};
    Problem problem({5, 5});
    const Outcome run = minimise(problem, quadratic, 500, 0, 1e-4);
    ASSERT_EQ(run.code, 0);
    for (int i = 1; i <= 2; i++)
        for (int j = 1; j <= 2; j++)
            EXPECT_NEAR(problem.hinv[i][j], inverse[i - 1][j - 1], 0.05) << i << "," << j;
    EXPECT_NEAR(problem.hinv[1][2], problem.hinv[2][1], 1e-12);
}

TEST(Qnmin, RosenbrockValley)
{
    const std::vector<std::vector<double>> starts = {{-1.2, 1}, {2, 2}, {0, 0}};
    for (const auto &start : starts) {
        Problem problem(start);
        const Outcome run = minimise(problem, rosenbrock, 5000, 0, 1e-8);
        EXPECT_EQ(run.code, 0) << "start " << start[0] << ", " << start[1];
        EXPECT_NEAR(problem.b[1], 1, 2e-3) << "start " << start[0] << ", " << start[1];
        EXPECT_NEAR(problem.b[2], 1, 4e-3) << "start " << start[0] << ", " << start[1];
        EXPECT_LT(run.value, 1e-5);
    }
}

TEST(Qnmin, NoParameters)
{
    Problem problem({});
    double value = 42;
    int code = -1;
    evaluations = 0;
    const std::string output = captured_stdout([&] {
        qnmin(0, problem.b.data(), problem.hinv, &value, 100, &code, 0, square, 1e-4);
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(output, " np out of range\n");
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(value, 42);
    const std::string negative = captured_stdout([&] {
        qnmin(-3, problem.b.data(), problem.hinv, &value, 100, &code, 1, square, 1e-4);
    });
    EXPECT_EQ(negative, " np out of range\n");
    EXPECT_EQ(evaluations, 0);
}

TEST(Qnmin, InfeasibleStartPoint)
{
    struct Row {
        void (*fcn)(int, double *, double *);
        const char *name;
    };
    for (const Row &row : {Row{huge, "1.5e308"}, Row{not_a_number, "NaN"}}) {
        Problem problem({0.25, -0.5});
        const Outcome run = minimise(problem, row.fcn, 100, 0, 1e-4);
        EXPECT_EQ(run.code, 3) << row.name;
        EXPECT_EQ(run.output, "**Initial point infeasible\n") << row.name;
        EXPECT_EQ(evaluations, 1) << row.name;
        EXPECT_EQ(problem.b[1], 0.25);
        EXPECT_EQ(problem.b[2], -0.5);
        EXPECT_EQ(problem.hinv[1][1], -7) << "matrix must be untouched";
        EXPECT_EQ(problem.hinv[2][1], -7) << "matrix must be untouched";
    }
    Problem problem({0.25, -0.5});
    const Outcome run = minimise(problem, huge, 100, 0, 1e-4);
    EXPECT_EQ(run.value, 1.5e308);
}

TEST(Qnmin, StartParameterThatIsNotFiniteIsInfeasible)
{
    // The objective is finite everywhere (1e10 beyond its barrier), the start is not.
    const double inf = std::numeric_limits<double>::infinity();
    for (double start : {inf, -inf, std::numeric_limits<double>::quiet_NaN()}) {
        Problem problem({start});
        const Outcome run = minimise(problem, barrier_penalty, 200, 0, 1e-5);
        EXPECT_EQ(run.code, 3) << "start " << start;
        EXPECT_EQ(run.output, "**Initial point infeasible\n") << "start " << start;
        EXPECT_EQ(evaluations, 1) << "start " << start;
        EXPECT_EQ(run.value, start < 2 ? inf : 1e10) << "start " << start;  // the value at the start
        EXPECT_EQ(problem.hinv[1][1], -7) << "matrix must be untouched";
    }
}

TEST(Qnmin, StartValueOf1e308IsFeasible)
{
    // A constant function: zero gradient, a null direction, converged at once.
    Problem problem({0.25});
    const Outcome run = minimise(problem, largest_feasible, 100, 0, 1e-4);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.value, 1e308);
}

TEST(Qnmin, ZeroGradientConvergesAfterNPlusOneEvaluations)
{
    Problem problem({1.5, -2, 0.125});
    const Outcome run = minimise(problem, constant, 100, 1, 1e-4);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(evaluations, 4);
    // Restored by subtracting h after each difference: unchanged up to rounding.
    EXPECT_DOUBLE_EQ(problem.b[1], 1.5);
    EXPECT_DOUBLE_EQ(problem.b[2], -2);
    EXPECT_DOUBLE_EQ(problem.b[3], 0.125);
    EXPECT_EQ(run.value, 5);
    EXPECT_EQ(problem.hinv[1][1], 1);  // the identity of the first iteration
    EXPECT_EQ(problem.hinv[1][2], 0);
    EXPECT_EQ(run.output,
              "curr val   5.0000 at    1.5000  -2.0000   0.1250\n"
              "grad vec:      0.0000      0.0000      0.0000\n");
}

TEST(Qnmin, EvaluationLimitAfterTheFirstTrial)
{
    // maxfn <= n + 2 stops right after the first trial evaluation, accepted or not, and
    // hands back the start point with its value.
    for (int maxfn : {-5, 0, 3, 4}) {
        Problem problem({1, 1});
        const Outcome run = minimise(problem, ellipse, maxfn, 0, 0.5);
        EXPECT_EQ(run.code, 2) << "maxfn " << maxfn;
        EXPECT_EQ(run.output, "qnmin: too many function evaluations\n") << "maxfn " << maxfn;
        EXPECT_EQ(evaluations, 4) << "maxfn " << maxfn;
        EXPECT_EQ(run.value, 3) << "the value of the last accepted point (the start)";
        EXPECT_EQ(problem.b[1], 1) << "maxfn " << maxfn;
        EXPECT_EQ(problem.b[2], 1) << "maxfn " << maxfn;
    }
}

// Every stop other than convergence hands back a point and the value at that point: the
// evaluation limit and a gradient that is not finite (end code 5) go back to the last
// accepted point, exactly as it was evaluated.
TEST(Qnmin, StopsHandBackTheLastAcceptedPointWithItsValue)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const char *const limit = "qnmin: too many function evaluations\n";
    const char *const not_finite = "qnmin: gradient not finite\n";
    struct Row {
        const char *what;
        void (*fcn)(int, double *, double *);
        double start;
        int maxfn;
        double h;
        int code;
        const char *message;
        double point;       // expected final point; NaN: somewhere in [low, high]
        double low, high;
        bool matrix_untouched;
    };
    const Row rows[] = {
        // From 0 the first trial is 0.5, (0.5 - 3)^2 = 6.25; the limit keeps 0 and 9.
        {"limit after the first trial", barrier_penalty, 0, 3, 1e-4, 2, limit, 0, 0, 0, false},
        {"maxfn 0 does not move b", barrier_penalty, 0, 0, 1e-4, 2, limit, 0, 0, 0, false},
        {"maxfn -5 does not move b", barrier_penalty, 0, -5, 1e-4, 2, limit, 0, 0, 0, false},
        // 0.0123 + 1e-3 - 1e-3 rounds to 0.012299999999999998 inside the gradient.
        {"maxfn 0, start rounded by the gradient", barrier_penalty, 0.0123, 0, 1e-3, 2, limit,
         0.0123, 0, 0, false},
        {"limit after accepted steps", barrier_penalty, 0, 12, 1e-4, 2, limit, nan, 0.5, 2,
         false},
        {"step h = 0", barrier_penalty, 0.25, 100, 0, 5, not_finite, 0.25, 0, 0, true},
        {"step h = NaN", barrier_penalty, 0.25, 100, nan, 5, not_finite, 0.25, 0, 0, true},
        // 0.25 + 1e308 - 1e308 is 0: only the kept copy restores the start.
        {"step h = 1e308 across an infinite barrier", barrier_infinite, 0.25, 100, 1e308, 5,
         not_finite, 0.25, 0, 0, true},
        // The accepted points approach the barrier until b + h crosses it.
        {"gradient across an infinite barrier", barrier_infinite, 0, 1000, 1e-3, 5, not_finite,
         nan, 2 - 1e-3, 2, false},
        // A trial of -inf passes the decrease test; the run stops before it.
        {"trial value -inf", barrier_minus_infinite, 0, 1000, 1e-4, 5, not_finite, nan, 0,
         2, false},
    };
    for (const Row &row : rows) {
        Problem problem({row.start});
        const Outcome run = minimise(problem, row.fcn, row.maxfn, 0, row.h);
        const double b = problem.b[1];
        EXPECT_EQ(run.code, row.code) << row.what;
        EXPECT_EQ(run.output, row.message) << row.what;
        if (std::isnan(row.point)) {
            EXPECT_GE(b, row.low) << row.what;
            EXPECT_LE(b, row.high) << row.what;
        } else {
            EXPECT_EQ(b, row.point) << row.what;
        }
        EXPECT_EQ(run.value, below_barrier(b)) << row.what << ": *f is the value at b = " << b;
        EXPECT_EQ(problem.hinv[1][1] == -7, row.matrix_untouched) << row.what;
        EXPECT_LE(evaluations, std::max(row.maxfn, 3) + 1) << row.what;
    }
}

// 0.5 (b1 + 40)^2 from its minimum: the forward difference is h/2, so the first trial
// moves b by less than 1e-5, which would end the run as converged at that unevaluated
// trial. With maxfn <= 0 no evaluation beyond the start is allowed: b stays, end code 2.
void square_about_minus_40(int, double *b, double *f)
{
    evaluations++;
    *f = 0.5 * (b[1] + 40) * (b[1] + 40);
}

TEST(Qnmin, NoEvaluationsAllowedKeepsTheStartEvenAtAMinimum)
{
    for (int maxfn : {-1, 0}) {
        Problem problem({-40});
        const Outcome run = minimise(problem, square_about_minus_40, maxfn, 0, 1e-5);
        EXPECT_EQ(run.code, 2) << "maxfn " << maxfn;
        EXPECT_EQ(problem.b[1], -40) << "maxfn " << maxfn;
        EXPECT_EQ(run.value, 0) << "maxfn " << maxfn;
    }
    // With evaluations allowed the same start converges at the trial, as documented.
    Problem problem({-40});
    const Outcome run = minimise(problem, square_about_minus_40, 100, 0, 1e-5);
    EXPECT_EQ(run.code, 0);
    EXPECT_NEAR(problem.b[1], -40, 1e-5);
}

// (b1 - 1e12)^2: at this size b + h - h rounds by up to half a unit in the last place
// (6e-5), which is no reason to stop; the minimum is found to within two such units.
void far_square(int, double *b, double *f)
{
    evaluations++;
    const double u = b[1] - 1e12;
    *f = u * u;
}

TEST(Qnmin, RoundingOfLargeParametersInTheGradientIsNoReasonToStop)
{
    for (double start : {1e12 + 3, 1e12 + 0.3, 1e12 - 50}) {
        Problem problem({start});
        const Outcome run = minimise(problem, far_square, 1000, 0, 1e-4);
        EXPECT_EQ(run.code, 0) << "start 1e12 + " << start - 1e12;
        EXPECT_NEAR(problem.b[1], 1e12, 2.5e-4) << "start 1e12 + " << start - 1e12;
        EXPECT_LT(run.value, 1e-7) << "start 1e12 + " << start - 1e12;
    }
}

TEST(Qnmin, StartValueMinusInfinityHasNoGradient)
{
    Problem problem({0.5, -1.5});
    const Outcome run = minimise(problem, minus_infinite, 100, 0, 1e-4);
    EXPECT_EQ(run.code, 5);
    EXPECT_EQ(run.output, "qnmin: gradient not finite\n");
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(problem.b[1], 0.5);
    EXPECT_EQ(problem.b[2], -1.5);
    EXPECT_EQ(problem.hinv[1][1], -7) << "matrix must be untouched";
}

TEST(Qnmin, TraceOfTwoParameters)
{
    // f = b1^2 + 2 b2^2 from (1, 1), h = 0.5: f = 3, gradient (2.5, 5), first step
    // 0.5/|t| along t = -(2.5, 5): the trial point (1 - 1/(2 sqrt 5), 1 - 1/sqrt 5).
    Problem problem({1, 1});
    const Outcome run = minimise(problem, ellipse, 4, 1, 0.5);
    EXPECT_EQ(run.output,
              "curr val   3.0000 at    1.0000   1.0000\n"
              "grad vec:      2.5000      5.0000\n"
              "curr val   1.2139 at    0.7764   0.5528\n"
              "qnmin: too many function evaluations\n");
    EXPECT_EQ(problem.b[1], 1) << "the trial is not accepted: the start comes back";
    EXPECT_EQ(problem.b[2], 1);
}

TEST(Qnmin, TraceAndUpdateOfOneParameter)
{
    // f = b^2 from 1 with h = 0.5 (all steps exact in binary): gradient 2.5, first step
    // 0.2 to 0.5, gradient there 1.5, so y = -1, s*t = -0.5 and the BFGS update gives
    // H = 1 - (0.5 + 0.5 - 3 * 0.25) / 0.5 = 0.5; the next trial is the Newton step to 0.
    Problem problem({1});
    // Evaluations: start, gradient, trial (3), gradient (4), trial (5 = maxfn).
    const Outcome run = minimise(problem, square, 5, 1, 0.5);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(evaluations, 5);
    EXPECT_EQ(run.output,
              "curr val   1.0000 at    1.0000\n"
              "grad vec:      2.5000\n"
              "curr val   0.2500 at    0.5000\n"
              "grad vec:      1.5000\n"
              "curr val   0.0000 at    0.0000\n"
              "qnmin: too many function evaluations\n");
    EXPECT_EQ(problem.hinv[1][1], 0.5);
    EXPECT_EQ(run.value, 0.25) << "the trial that reached the limit is not accepted";
    EXPECT_EQ(problem.b[1], 0.5) << "the last accepted point, whose value is 0.25";
}

TEST(Qnmin, TraceOnlyForSwitchOne)
{
    for (int trace : {0, 2, -1}) {
        Problem problem({1});
        const Outcome run = minimise(problem, square, 5, trace, 0.5);
        EXPECT_EQ(run.output, "qnmin: too many function evaluations\n") << "trace " << trace;
    }
}

TEST(Qnmin, TrialValuesThatAreNotNumbersAreShortened)
{
    // The feasible minimum of b^2 on b >= 0.6 is at the edge of the hole.
    Problem problem({1});
    const Outcome run = minimise(problem, square_with_hole, 1000, 0, 1e-6);
    EXPECT_EQ(run.code, 0);
    EXPECT_NEAR(problem.b[1], 0.6, 1e-4);
    EXPECT_NEAR(run.value, 0.36, 1e-4);
    EXPECT_LT(evaluations, 1000);
}

TEST(Qnmin, GradientThatIsNotANumberEndsWithCodeFive)
{
    // The accepted points approach 1 until b + h lies beyond it, where the value is NaN.
    Problem problem({0});
    const Outcome run = minimise(problem, nan_gradient, 200, 1, 1e-3);
    EXPECT_EQ(run.code, 5);
    const std::string tail = "grad vec:         nan\nqnmin: gradient not finite\n";
    ASSERT_GE(run.output.size(), tail.size());
    EXPECT_EQ(run.output.substr(run.output.size() - tail.size()), tail);
    EXPECT_LE(evaluations, 200 + 1);
    EXPECT_GT(problem.b[1], 1 - 1e-3);
    EXPECT_LE(problem.b[1], 1);
    EXPECT_EQ(run.value, (problem.b[1] - 2) * (problem.b[1] - 2)) << "the value at b";
}

TEST(Grad, ForwardDifferences)
{
    // For b1^2 + 2 b2^2 the forward difference is 2 b1 + h, 4 b2 + 2 h exactly here.
    double b[] = {0, 1.5, -0.75};
    double gradient[] = {0, 0, 0};
    double f;
    ellipse(2, b, &f);
    evaluations = 0;
    grad(2, b, gradient, f, ellipse, 0.25);
    EXPECT_EQ(evaluations, 2);
    EXPECT_EQ(gradient[1], 2 * 1.5 + 0.25);
    EXPECT_EQ(gradient[2], 4 * -0.75 + 2 * 0.25);
    EXPECT_EQ(b[1], 1.5);
    EXPECT_EQ(b[2], -0.75);
}

TEST(Fint, TruncatesTowardZero)
{
    struct Row {
        double v, expected;
    };
    const Row rows[] = {{2.7, 2}, {-2.7, -2}, {0, 0}, {5, 5}, {-5, -5}, {-0.5, 0},
                        {0.999999, 0}, {1e300, 1e300}, {-4503599627370495.5, -4503599627370495}};
    for (const Row &row : rows)
        EXPECT_EQ(fint(row.v), row.expected) << "fint(" << row.v << ")";
    EXPECT_TRUE(std::isnan(fint(std::nan(""))));
}

} // namespace
