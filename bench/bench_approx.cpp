// Speed of the approximation drivers mvn1 and mvn2 for m = 5, 7, 10, 15, 19: all orders
// (nsim = 0) up to m = 12, 2000 random orders beyond, on an AR(1) correlation matrix
// (rho = 0.5) and on a random two-factor correlation matrix; eps = 1e-6.
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr int W = 20;

struct Problem {
    int m;
    std::vector<double> a = std::vector<double>(W, 0.0);
    std::vector<double> b = std::vector<double>(W, 0.0);
    std::vector<double> r = std::vector<double>(W * W, 0.0);
};

// Bounds of a latent rectangle as a probit cluster would give them.
void set_bounds(Problem &problem)
{
    for (int i = 1; i <= problem.m; i++) {
        problem.a[i] = -1.5 + 0.1 * (i % 4);
        problem.b[i] = 0.8 + 0.15 * (i % 3);
    }
}

Problem ar1(int m)
{
    Problem problem{m};
    set_bounds(problem);
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] = std::pow(0.5, std::abs(i - j));
    return problem;
}

// r = D^-1/2 (L L' + 0.5 I) D^-1/2 with two factor loadings per variable drawn uniformly
// from [-0.8, 0.8] by a fixed linear congruential sequence.
Problem random_correlation(int m)
{
    Problem problem{m};
    set_bounds(problem);
    unsigned long long state = 20260101ULL + static_cast<unsigned long long>(m);
    auto uniform = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<double> first(W), second(W), scale(W);
    for (int i = 1; i <= m; i++) {
        first[i] = 1.6 * uniform() - 0.8;
        second[i] = 1.6 * uniform() - 0.8;
        scale[i] = std::sqrt(first[i] * first[i] + second[i] * second[i] + 0.5);
    }
    for (int i = 1; i <= m; i++)
        for (int j = 1; j <= m; j++)
            problem.r[W * i + j] =
                i == j ? 1.0
                       : (first[i] * first[j] + second[i] * second[j]) / (scale[i] * scale[j]);
    return problem;
}

template <void (*driver)(int, const double *, const double *, const double *, int, double,
                         double *, double *, int *)>
void run(benchmark::State &state, const Problem &problem)
{
    const int nsim = problem.m <= 12 ? 0 : 2000;
    double prob = 0, err = 0;
    int ifail = 0;
    std::srand(1);
    for (auto _ : state) {
        driver(problem.m, problem.a.data(), problem.b.data(), problem.r.data(), nsim, 1e-6,
               &prob, &err, &ifail);
        benchmark::DoNotOptimize(prob);
    }
    state.counters["prob"] = prob;
    state.counters["err"] = err;
    state.counters["ifail"] = ifail;
    state.counters["nsim"] = nsim;
}

void mvn1_ar1(benchmark::State &state) { run<mvn1>(state, ar1(static_cast<int>(state.range(0)))); }
void mvn1_random(benchmark::State &state)
{
    run<mvn1>(state, random_correlation(static_cast<int>(state.range(0))));
}
void mvn2_ar1(benchmark::State &state) { run<mvn2>(state, ar1(static_cast<int>(state.range(0)))); }
void mvn2_random(benchmark::State &state)
{
    run<mvn2>(state, random_correlation(static_cast<int>(state.range(0))));
}

// The long cases run once; the short ones as often as Google Benchmark needs.
void dimensions(benchmark::internal::Benchmark *bench)
{
    bench->Unit(benchmark::kMillisecond)->Arg(5)->Arg(7);
}
void long_dimensions(benchmark::internal::Benchmark *bench)
{
    bench->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(10)->Arg(15)->Arg(19);
}

} // namespace

BENCHMARK(mvn1_ar1)->Apply(dimensions);
BENCHMARK(mvn1_ar1)->Apply(long_dimensions);
BENCHMARK(mvn1_random)->Apply(dimensions);
BENCHMARK(mvn1_random)->Apply(long_dimensions);
BENCHMARK(mvn2_ar1)->Apply(dimensions);
BENCHMARK(mvn2_ar1)->Apply(long_dimensions);
BENCHMARK(mvn2_random)->Apply(dimensions);
BENCHMARK(mvn2_random)->Apply(long_dimensions);

BENCHMARK_MAIN();
