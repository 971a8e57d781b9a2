// Speed of the derivatives by conditioning r_mvndu, r_mvndrh (first order) and r_mvndu2,
// r_mvndrh2 (second order) for m = 5, 10, 19, on a random two-factor correlation matrix
// with the bounds of a probit cluster; eps = 1e-6. The derivative is taken in the upper
// bound of variable 1 and in r_12 (both moves of the pair). All orders while the
// conditional dimension is at most 12, 100 random orders beyond (m = 19).
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace {

constexpr int random_orders = 100;

struct Problem {
    int m;
    std::vector<double> a, b, r;  // 0-based bounds, m x m correlation matrix
};

// r = D^-1/2 (L L' + 0.5 I) D^-1/2 with two loadings per variable drawn uniformly from
// [-0.8, 0.8] by a fixed linear congruential sequence.
Problem make(int m)
{
    Problem p{m, std::vector<double>(m), std::vector<double>(m), std::vector<double>(m * m)};
    unsigned long long state = 20260101ULL + static_cast<unsigned long long>(m);
    auto uniform = [&state]() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    std::vector<double> first(m), second(m), scale(m);
    for (int i = 0; i < m; i++) {
        p.a[i] = -1.5 + 0.1 * ((i + 1) % 4);
        p.b[i] = 0.8 + 0.15 * ((i + 1) % 3);
        first[i] = 1.6 * uniform() - 0.8;
        second[i] = 1.6 * uniform() - 0.8;
        scale[i] = std::sqrt(first[i] * first[i] + second[i] * second[i] + 0.5);
    }
    for (int i = 0; i < m; i++)
        for (int c = 0; c < m; c++)
            p.r[i * m + c] = i == c ? 1.0
                                    : (first[i] * first[c] + second[i] * second[c]) /
                                          (scale[i] * scale[c]);
    return p;
}

int orders_for(int conditional_dimension) { return conditional_dimension <= 12 ? 0 : random_orders; }

template <void (*entry)(const int *, const double *, const double *, const double *, const int *,
                        const int *, const double *, int *, double *)>
void bound(benchmark::State &state)
{
    const Problem p = make(static_cast<int>(state.range(0)));
    const int k = 1;
    const int nsim = orders_for(p.m - 1);
    const double eps = 1e-6;
    double deriv = 0;
    int ifail = 0;
    std::srand(1);
    for (auto _ : state) {
        entry(&p.m, p.a.data(), p.b.data(), p.r.data(), &k, &nsim, &eps, &ifail, &deriv);
        benchmark::DoNotOptimize(deriv);
    }
    state.counters["deriv"] = deriv;
    state.counters["ifail"] = ifail;
    state.counters["nsim"] = nsim;
}

template <void (*entry)(const int *, const double *, const double *, const double *, const int *,
                        const int *, const int *, const double *, int *, double *)>
void correlation(benchmark::State &state)
{
    const Problem p = make(static_cast<int>(state.range(0)));
    const int j = 1, k = 2;
    const int nsim = orders_for(p.m - 2);
    const double eps = 1e-6;
    double deriv = 0;
    int ifail = 0;
    std::srand(1);
    for (auto _ : state) {
        entry(&p.m, p.a.data(), p.b.data(), p.r.data(), &j, &k, &nsim, &eps, &ifail, &deriv);
        benchmark::DoNotOptimize(deriv);
    }
    state.counters["deriv"] = deriv;
    state.counters["ifail"] = ifail;
    state.counters["nsim"] = nsim;
}

void r_mvndu_bench(benchmark::State &state) { bound<r_mvndu>(state); }
void r_mvndu2_bench(benchmark::State &state) { bound<r_mvndu2>(state); }
void r_mvndrh_bench(benchmark::State &state) { correlation<r_mvndrh>(state); }
void r_mvndrh2_bench(benchmark::State &state) { correlation<r_mvndrh2>(state); }

// m = 5 as often as Google Benchmark needs; the long cases once.
void dimensions(benchmark::internal::Benchmark *bench)
{
    bench->Unit(benchmark::kMillisecond)->Arg(5);
}
void long_dimensions(benchmark::internal::Benchmark *bench)
{
    bench->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(10)->Arg(19);
}

} // namespace

BENCHMARK(r_mvndu_bench)->Name("r_mvndu")->Apply(dimensions);
BENCHMARK(r_mvndu_bench)->Name("r_mvndu")->Apply(long_dimensions);
BENCHMARK(r_mvndrh_bench)->Name("r_mvndrh")->Apply(dimensions);
BENCHMARK(r_mvndrh_bench)->Name("r_mvndrh")->Apply(long_dimensions);
BENCHMARK(r_mvndu2_bench)->Name("r_mvndu2")->Apply(dimensions);
BENCHMARK(r_mvndu2_bench)->Name("r_mvndu2")->Apply(long_dimensions);
BENCHMARK(r_mvndrh2_bench)->Name("r_mvndrh2")->Apply(dimensions);
BENCHMARK(r_mvndrh2_bench)->Name("r_mvndrh2")->Apply(long_dimensions);

BENCHMARK_MAIN();
