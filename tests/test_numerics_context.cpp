// The context-taking cores the fitting engine calls, linked from the object library
// (not through libvelmor.so): the Romberg core on callables that carry their own state,
// the exchangeable integral and its derivatives on a Problem, and the probit likelihoods
// on a ProbitData, against closed forms (orthant probabilities, the bivariate density,
// normal probabilities by erfc); their faults; concurrent calls on distinct data against
// sequential ones; random orders from a seeded source; and the report of a rejected
// cluster in place of a print.
#include "exchangeable/integral.h"
#include "exchangeable/romberg.h"
#include "probit/likelihood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double pi = std::acos(-1.0);
constexpr double tight_eps = 1e-10;
constexpr double truncation = 2e-9;  // mass of the common factor beyond +-6, and Phi(-6) ~ 1e-9

double normal_cdf(double v) { return 0.5 * std::erfc(-v / std::sqrt(2.0)); }
double normal_density(double v) { return std::exp(-0.5 * v * v) / std::sqrt(2 * pi); }

// Bivariate standard normal density at (a, b) with correlation r.
double bivariate_density(double a, double b, double r)
{
    const double s = 1 - r * r;
    return std::exp(-(a * a - 2 * r * a * b + b * b) / (2 * s)) / (2 * pi * std::sqrt(s));
}

// ---- Romberg core on callables ------------------------------------------------------

TEST(RombergCore, CallableWithItsOwnState)
{
    struct Row {
        const char *what;
        double rate, a, b;
    };
    const Row table[] = {
        {"exp(t) on [0, 1]", 1, 0, 1},
        {"exp(-2t) on [-1, 3]", -2, -1, 3},
        {"exp(0.5t) on [-6, 6]", 0.5, -6, 6},
    };
    for (const Row &row : table) {
        const double rate = row.rate;
        int evaluations = 0;
        const double value = velmor::exchangeable::romberg_integral(
            [rate, &evaluations](double t) { return ++evaluations, std::exp(rate * t); }, row.a,
            row.b, 1e-12);
        const double reference = (std::exp(rate * row.b) - std::exp(rate * row.a)) / rate;
        EXPECT_NEAR(value, reference, 1e-10 * std::fabs(reference)) << row.what;
        EXPECT_LE(evaluations, 2049) << row.what;
        EXPECT_GE(evaluations, 5) << row.what;  // at least two levels
    }
}

// ---- Exchangeable integral on a Problem ---------------------------------------------

using velmor::exchangeable::Problem;

// A rectangle held 0-based; problem(base) points into a copy with base leading elements.
struct Box {
    std::vector<double> lower, upper;
    std::vector<double> lower1, upper1;
    Box(std::vector<double> l, std::vector<double> u) : lower(l), upper(u)
    {
        lower1.assign(1, 0.0);
        lower1.insert(lower1.end(), l.begin(), l.end());
        upper1.assign(1, 0.0);
        upper1.insert(upper1.end(), u.begin(), u.end());
    }
    Problem problem(double rho, int base) const
    {
        const int m = static_cast<int>(lower.size());
        return base == 0 ? Problem{m, 0, lower.data(), upper.data(), rho}
                         : Problem{m, 1, lower1.data(), upper1.data(), rho};
    }
};

TEST(ExchangeableProblem, ProbabilitiesAgainstClosedForms)
{
    // Orthants at common correlation rho: two variables 1/4 + asin(rho)/(2 pi), three
    // 1/8 + 3 asin(rho)/(4 pi); one variable Phi(b) - Phi(a) (rho does not enter).
    struct Row {
        const char *what;
        Box box;
        double rho, reference;
    };
    const Row table[] = {
        {"orthant of 2, rho 0.5", {{-inf, -inf}, {0, 0}}, 0.5, 0.25 + std::asin(0.5) / (2 * pi)},
        {"orthant of 2, rho 0.1", {{-inf, -inf}, {0, 0}}, 0.1, 0.25 + std::asin(0.1) / (2 * pi)},
        {"orthant of 3, rho 0.3", {{-inf, -inf, -inf}, {0, 0, 0}}, 0.3,
         0.125 + 3 * std::asin(0.3) / (4 * pi)},
        {"upper orthant of 3, rho 0.8", {{0, 0, 0}, {inf, inf, inf}}, 0.8,
         0.125 + 3 * std::asin(0.8) / (4 * pi)},
        {"one interval", {{-0.4}, {1.3}}, 0.6, normal_cdf(1.3) - normal_cdf(-0.4)},
        {"independent pair", {{-1, 0.2}, {0.5, 2}}, 0,
         (normal_cdf(0.5) - normal_cdf(-1)) * (normal_cdf(2) - normal_cdf(0.2))},
    };
    for (const Row &row : table) {
        for (int base : {0, 1}) {
            const Problem problem = row.box.problem(row.rho, base);
            const double p = velmor::exchangeable::probability(problem, tight_eps);
            EXPECT_NEAR(p, row.reference, truncation) << row.what << ", base " << base;
            EXPECT_EQ(velmor::exchangeable::signed_integral(problem, tight_eps), p)
                << row.what << ", base " << base;
        }
    }
}

TEST(ExchangeableProblem, EmptyRectangleIsNegativeUnclampedAndZeroClamped)
{
    // One variable with its bounds reversed integrates to -(Phi(1) - Phi(-0.5)).
    const Box reversed{{1}, {-0.5}};
    const Problem problem = reversed.problem(0.4, 0);
    EXPECT_NEAR(velmor::exchangeable::signed_integral(problem, tight_eps),
                -(normal_cdf(1) - normal_cdf(-0.5)), truncation);
    EXPECT_EQ(velmor::exchangeable::probability(problem, tight_eps), 0.0);
}

TEST(ExchangeableProblem, DerivativesAgainstClosedForms)
{
    // Two variables, lower bounds -inf: dP/db_1 = phi(b_1) Phi((b_2 - rho b_1)/s) with
    // s = sqrt(1 - rho^2), and dP/drho is the bivariate density at the corner.
    struct Row {
        const char *what;
        double b1, b2, rho;
    };
    const Row table[] = {
        {"corner (0.3, -0.4), rho 0.35", 0.3, -0.4, 0.35},
        {"corner (0, 0), rho 0.5", 0, 0, 0.5},
        {"corner (1.2, 0.7), rho 0.9", 1.2, 0.7, 0.9},
    };
    for (const Row &row : table) {
        const Box box{{-inf, -inf}, {row.b1, row.b2}};
        const double s = std::sqrt(1 - row.rho * row.rho);
        const double bound_reference = normal_density(row.b1) * normal_cdf((row.b2 - row.rho * row.b1) / s);
        const double rho_reference = bivariate_density(row.b1, row.b2, row.rho);
        for (int base : {0, 1}) {
            const Problem problem = box.problem(row.rho, base);
            EXPECT_NEAR(velmor::exchangeable::bound_derivative(problem, 1, +1, tight_eps),
                        bound_reference, 1e-8)
                << row.what << ", base " << base;
            EXPECT_EQ(velmor::exchangeable::bound_derivative(problem, 1, -1, tight_eps), 0.0)
                << row.what << ": an infinite lower bound, base " << base;
            EXPECT_NEAR(velmor::exchangeable::rho_derivative(problem, tight_eps), rho_reference,
                        1e-8)
                << row.what << ", base " << base;
        }
    }
    // At rho = 0 the limit phi(b_1) phi(b_2), the bivariate density at correlation 0.
    const Box corner{{-inf, -inf}, {0.3, -0.4}};
    EXPECT_NEAR(velmor::exchangeable::rho_derivative(corner.problem(0, 1), tight_eps),
                normal_density(0.3) * normal_density(-0.4), 1e-15);
}

TEST(ExchangeableProblem, Faults)
{
    const Box box{{-1, -1}, {1, 1}};
    const Problem good = box.problem(0.3, 1);
    const Problem negative_m{-2, 1, box.lower1.data(), box.upper1.data(), 0.3};
    struct Row {
        const char *what;
        double value;
    };
    const Row table[] = {
        {"probability, eps 0", velmor::exchangeable::probability(good, 0)},
        {"probability, eps inf", velmor::exchangeable::probability(good, inf)},
        {"probability, m < 0", velmor::exchangeable::probability(negative_m, tight_eps)},
        {"signed integral, m < 0", velmor::exchangeable::signed_integral(negative_m, tight_eps)},
        {"bound derivative, k 0", velmor::exchangeable::bound_derivative(good, 0, 1, tight_eps)},
        {"bound derivative, k 3 of 2", velmor::exchangeable::bound_derivative(good, 3, 1, tight_eps)},
        {"bound derivative, eps -1", velmor::exchangeable::bound_derivative(good, 1, 1, -1)},
        {"rho derivative, rho -0.1",
         velmor::exchangeable::rho_derivative(box.problem(-0.1, 1), tight_eps)},
        {"rho derivative, m < 0", velmor::exchangeable::rho_derivative(negative_m, tight_eps)},
        {"probability, rho NaN", velmor::exchangeable::probability(box.problem(NAN, 1), tight_eps)},
    };
    for (const Row &row : table)
        EXPECT_TRUE(std::isnan(row.value)) << row.what << ": " << row.value;
}

TEST(ExchangeableProblem, EightThreadsOnTheirOwnProblemsGiveTheSequentialResults)
{
    std::vector<Box> boxes;
    for (int i = 0; i < 8; i++)
        boxes.push_back(Box{{-1.0 - 0.1 * i, -inf, 0.05 * i}, {0.5 + 0.2 * i, 0.3, inf}});
    auto evaluate = [&boxes](int i) {
        const Problem problem = boxes[i].problem(0.1 + 0.1 * i, i % 2);
        return std::vector<double>{velmor::exchangeable::probability(problem, tight_eps),
                                   velmor::exchangeable::bound_derivative(problem, 1, +1, tight_eps),
                                   velmor::exchangeable::bound_derivative(problem, 3, -1, tight_eps),
                                   velmor::exchangeable::rho_derivative(problem, tight_eps)};
    };
    std::vector<std::vector<double>> sequential;
    for (int i = 0; i < 8; i++)
        sequential.push_back(evaluate(i));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++)
        threads.emplace_back([i, &evaluate, &sequential, &mismatches] {
            for (int repeat = 0; repeat < 30; repeat++)
                if (evaluate(i) != sequential[i])
                    mismatches[i]++;
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

// ---- Probit likelihoods on a ProbitData ---------------------------------------------

using velmor::probit::ProbitData;

// A data set in consecutive clusters, held 1-based as the likelihoods read it.
struct DataSet {
    std::vector<std::vector<double>> rows;  // rows[i][j], i, j from 1
    std::vector<const double *> row_pointers;
    std::vector<int> y, dvec, dstart;
    ProbitData data{};

    DataSet(const std::vector<std::vector<double>> &covariates, const std::vector<int> &responses,
            const std::vector<int> &sizes, int categories)
    {
        const int n = static_cast<int>(responses.size());
        const int nc = covariates.empty() ? 0 : static_cast<int>(covariates[0].size());
        rows.assign(n + 1, std::vector<double>(nc + 1, 0.0));
        row_pointers.assign(n + 1, nullptr);
        y.assign(n + 1, 0);
        for (int i = 1; i <= n; i++) {
            for (int j = 1; j <= nc; j++)
                rows[i][j] = covariates[i - 1][j - 1];
            row_pointers[i] = rows[i].data();
            y[i] = responses[i - 1];
        }
        dvec.assign(1, 0);
        dstart.assign(1, 0);
        int first = 1, largest = 0;
        for (int size : sizes) {
            dvec.push_back(size);
            dstart.push_back(first);
            first += size;
            largest = size > largest ? size : largest;
        }
        data = ProbitData{n, nc, categories, row_pointers.data(), y.data(),
                          static_cast<int>(sizes.size()), dvec.data(), dstart.data(), largest,
                          sizes.empty() ? 0 : sizes[0]};
    }
};

// The orthant P(Z1 <= 0, Z2 <= 0) at correlation r, as the likelihoods see it with the
// open ends at -6 (short by at most 2 Phi(-6)).
double orthant(double r) { return 0.25 + std::asin(r) / (2 * pi); }

using Likelihood = double (*)(const ProbitData &, int, const double *,
                              const velmor::probit::LikelihoodContext &);

// No messages, no random orders, no report: enough for clusters of up to 7.
const velmor::probit::LikelihoodContext quiet{};

TEST(ProbitData, LikelihoodsAgainstClosedForms)
{
    // One covariate whose value makes eta = 0 where it matters: binary pairs of events
    // at eta = 0 give orthants, singletons Phi(eta); ordinal singletons a difference of
    // Phi at the cut-points.
    const DataSet pairs{{{1}, {1}, {1}, {1}, {2}}, {1, 1, 1, 1, 1}, {2, 2, 1}, 2};
    const DataSet unstructured_pairs{{{1}, {1}, {1}, {1}}, {1, 1, 1, 1}, {2, 2}, 2};
    const DataSet ordinal{{{0.5}, {-1}, {2}}, {1, 2, 3}, {1, 1, 1}, 3};
    // b: intercept -0.4, slope 0.4, so eta = 0 at x = 1 and 0.4 at x = 2; then rho.
    const double binary_b[] = {0, -0.4, 0.4, 0.3};
    // b: cut-points -0.2, 0.9, slope 0.6, rho 0.5 (clusters of one: rho does not enter).
    const double ordinal_b[] = {0, -0.2, 0.9, 0.6, 0.5};
    const double eta2 = 0.4;
    const double pair_reference = -2 * std::log(orthant(0.3)) - std::log(normal_cdf(eta2));
    // The outer categories end at -6 and 6, which matters at the 1e-7 level for the
    // small probability of the third.
    const double ordinal_reference = -std::log(normal_cdf(-0.2 + 0.3) - normal_cdf(-6)) -
                                     std::log(normal_cdf(0.9 - 0.6) - normal_cdf(-0.2 - 0.6)) -
                                     std::log(normal_cdf(6) - normal_cdf(0.9 + 1.2));
    // The exchangeable integral meets its 1e-6 tolerance far more closely than mvn1, whose
    // bivariate probabilities are held to about 1e-6: 1e-5 allows for two clusters of 0.3.
    const double integral_tolerance = 1e-7, approximation_tolerance = 1e-5;
    struct Row {
        const char *what;
        Likelihood likelihood;
        const DataSet &set;
        int np;
        const double *b;
        double reference, tolerance;
    };
    const Row table[] = {
        {"exchangeable binary", velmor::probit::exchangeable_binary, pairs, 3, binary_b,
         pair_reference, integral_tolerance},
        {"AR(1) binary", velmor::probit::ar1_binary, pairs, 3, binary_b, pair_reference,
         approximation_tolerance},
        {"unstructured binary", velmor::probit::unstructured_binary, unstructured_pairs, 3,
         binary_b, -2 * std::log(orthant(0.3)), approximation_tolerance},
        {"exchangeable ordinal", velmor::probit::exchangeable_ordinal, ordinal, 4, ordinal_b,
         ordinal_reference, 1e-12},
        {"AR(1) ordinal", velmor::probit::ar1_ordinal, ordinal, 4, ordinal_b, ordinal_reference,
         1e-12},
    };
    for (const Row &row : table)
        EXPECT_NEAR(row.likelihood(row.set.data, row.np, row.b, quiet), row.reference,
                    row.tolerance)
            << row.what;

    // Unstructured ordinal, clusters of one (d = 1): the parameters are the cut-points
    // and the slope only.
    const DataSet singletons{{{0.5}, {-1}, {2}}, {1, 2, 3}, {1, 1, 1}, 3};
    EXPECT_NEAR(velmor::probit::unstructured_ordinal(singletons.data, 3, ordinal_b, quiet),
                ordinal_reference, 1e-12);
}

TEST(ProbitData, RandomOrdersFromTheContext)
{
    // A cluster of nine beyond the enumerated orders: at rho = 0 the AR(1) matrix is the
    // identity and every order gives the product of the margins, -log of which is
    // sum_i -log(Phi(eta_i) - Phi(-6)), eta_i = 0.1 i - 0.5.
    std::vector<std::vector<double>> covariates;
    double reference = 0;
    for (int i = 1; i <= 9; i++) {
        covariates.push_back({0.1 * i});
        reference -= std::log(normal_cdf(0.1 * i - 0.5) - normal_cdf(-6));
    }
    const DataSet nine{covariates, std::vector<int>(9, 1), {9}, 2};
    const double b[] = {0, -0.5, 1.0, 0.0};

    velmor::approx::SeededDraws first_draws(2024), second_draws(2024);
    velmor::probit::LikelihoodContext first{}, second{};
    first.approximation.draws = first_draws.source();
    second.approximation.draws = second_draws.source();
    const double value = velmor::probit::ar1_binary(nine.data, 3, b, first);
    EXPECT_NEAR(value, reference, 1e-6);
    EXPECT_EQ(velmor::probit::ar1_binary(nine.data, 3, b, second), value)
        << "the same seed gives the same bits";
    // No source of draws: the approximation cannot have its orders, the point is rejected.
    EXPECT_EQ(velmor::probit::ar1_binary(nine.data, 3, b, quiet), 1e9);
}

std::vector<std::vector<double>> reported_clusters;  // lower then upper bounds, from 1

void record_cluster(int m, const double *lower, const double *upper)
{
    reported_clusters.push_back(std::vector<double>(lower + 1, lower + m + 1));
    reported_clusters.push_back(std::vector<double>(upper + 1, upper + m + 1));
}

TEST(ProbitData, PenaltiesAndTheReportOfARejectedCluster)
{
    // Cut-points out of order (1.5 then -1.5) make the middle category's rectangle empty:
    // for a cluster of three its integral is a product of three factors near
    // -(Phi(1.5) - Phi(-1.5)) = -0.87, far below -0.1, so the point is rejected with 1e9
    // and that cluster's bounds are reported, once.
    const DataSet triple{{{0}, {0}, {0}}, {2, 2, 2}, {3}, 3};
    const double out_of_order[] = {0, 1.5, -1.5, 0.0, 0.3};
    reported_clusters.clear();
    velmor::probit::LikelihoodContext reporting{};
    reporting.report = record_cluster;
    EXPECT_EQ(velmor::probit::exchangeable_ordinal(triple.data, 4, out_of_order, reporting), 1e9);
    ASSERT_EQ(reported_clusters.size(), 2u);
    EXPECT_EQ(reported_clusters[0], (std::vector<double>{1.5, 1.5, 1.5}));
    EXPECT_EQ(reported_clusters[1], (std::vector<double>{-1.5, -1.5, -1.5}));
    // Without a report the result is the same.
    EXPECT_EQ(velmor::probit::exchangeable_ordinal(triple.data, 4, out_of_order, quiet), 1e9);

    const DataSet binary{{{1}, {1}}, {1, 0}, {2}, 2};
    struct Row {
        const char *what;
        Likelihood likelihood;
        const double *b;
        double reference;
    };
    const double rho_one[] = {0, 0.1, 0.2, 1.0};
    const double rho_negative[] = {0, 0.1, 0.2, -0.3};
    const Row table[] = {
        {"exchangeable, rho 1", velmor::probit::exchangeable_binary, rho_one, 1e10},
        {"exchangeable, rho -0.3", velmor::probit::exchangeable_binary, rho_negative, 1e10},
        {"AR(1), rho 1", velmor::probit::ar1_binary, rho_one, 1e9},
        {"unstructured, r12 1", velmor::probit::unstructured_binary, rho_one, 1e9},
    };
    for (const Row &row : table)
        EXPECT_EQ(row.likelihood(binary.data, 3, row.b, quiet), row.reference) << row.what;
}

TEST(ProbitData, ThreadsOnTheirOwnDataGiveTheSequentialResults)
{
    // Eight data sets of clusters up to 4 (no random orders), each evaluated by its own
    // thread while the others run.
    std::vector<DataSet> sets;
    for (int s = 0; s < 8; s++) {
        std::vector<std::vector<double>> covariates;
        std::vector<int> responses;
        for (int i = 0; i < 24; i++) {
            covariates.push_back({std::sin(1.0 + i + s), std::cos(0.5 * i - s)});
            responses.push_back((i * 7 + s) % 3 == 0 ? 1 : 0);
        }
        sets.emplace_back(covariates, responses, std::vector<int>{4, 3, 1, 4, 2, 4, 3, 3}, 2);
    }
    const double b[] = {0, 0.2, -0.5, 0.7, 0.4};
    auto evaluate = [&sets, &b](int s) {
        return std::vector<double>{velmor::probit::exchangeable_binary(sets[s].data, 4, b, quiet),
                                   velmor::probit::ar1_binary(sets[s].data, 4, b, quiet)};
    };
    std::vector<std::vector<double>> sequential;
    for (int s = 0; s < 8; s++)
        sequential.push_back(evaluate(s));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int s = 0; s < 8; s++)
        threads.emplace_back([s, &evaluate, &sequential, &mismatches] {
            for (int repeat = 0; repeat < 20; repeat++)
                if (evaluate(s) != sequential[s])
                    mismatches[s]++;
        });
    for (std::thread &thread : threads)
        thread.join();
    for (int s = 0; s < 8; s++) {
        EXPECT_EQ(mismatches[s], 0) << "data set " << s;
        EXPECT_TRUE(std::isfinite(sequential[s][0]) && sequential[s][0] > 0) << "data set " << s;
    }
}

} // namespace
