// Normal distribution function and exact exchangeable probabilities and derivatives,
// on one thread and on eight at once.
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// A fixed rectangle of m variables, value-style (element 0 unused), as a likelihood builds
// them: alternating finite and open (written +-6) ends.
struct Rectangle {
    std::vector<double> lower, upper;
    explicit Rectangle(int m) : lower(m + 1, 0.0), upper(m + 1, 0.0)
    {
        for (int j = 1; j <= m; j++) {
            const double eta = -0.8 + 1.6 * j / m;
            lower[j] = j % 2 ? -6 : eta;
            upper[j] = j % 2 ? eta : 6;
        }
    }
};

void BM_pnorms(benchmark::State &state)
{
    double x = -7, sum = 0;
    for (auto _ : state) {
        sum += pnorms(x);
        x = x > 7 ? -7 : x + 0.013;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_pnorms);

void BM_exchmvn(benchmark::State &state)
{
    const int m = static_cast<int>(state.range(0));
    const Rectangle box(m);
    for (auto _ : state)
        benchmark::DoNotOptimize(exchmvn(m, box.lower.data(), box.upper.data(), 0.4, 1e-6));
}
BENCHMARK(BM_exchmvn)->Arg(2)->Arg(5)->Arg(10)->Arg(20);
// Eight threads at once: the entries share no state, so the wall time per call falls
// with the number of cores.
BENCHMARK(BM_exchmvn)->Arg(5)->Threads(8)->UseRealTime();

void BM_emvnd(benchmark::State &state)
{
    const int m = static_cast<int>(state.range(0));
    const Rectangle box(m);
    for (auto _ : state)
        benchmark::DoNotOptimize(emvnd(m, box.lower.data(), box.upper.data(), 0.4, 1, 1, 1e-6));
}
BENCHMARK(BM_emvnd)->Arg(2)->Arg(5)->Arg(10)->Arg(20);

void BM_emvndrh(benchmark::State &state)
{
    const int m = static_cast<int>(state.range(0));
    const Rectangle box(m);
    for (auto _ : state)
        benchmark::DoNotOptimize(emvndrh(m, box.lower.data(), box.upper.data(), 0.4, 1e-6));
}
BENCHMARK(BM_emvndrh)->Arg(2)->Arg(5)->Arg(10)->Arg(20);

} // namespace

BENCHMARK_MAIN();
