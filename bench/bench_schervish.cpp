// Bivariate orthant probabilities and Schervish-type rectangle probabilities with error
// bound, for n = 2..7 at eps 1e-3, 1e-5 and 1e-6, on a fixed set of random correlation
// matrices (one common factor with loadings in [-0.9, 0.9]) and rectangles (mixed interval
// codes). One iteration computes all problems of a dimension; the counters give the time
// per call, the mean returned bound and the number of calls that failed (any fault,
// including 7, the work cap).
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// A small deterministic generator, so every run sees the same problems.
struct Lcg {
    std::uint64_t state;
    double uniform(double lo, double hi)
    {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return lo + (hi - lo) * static_cast<double>(state >> 11) / 9007199254740992.0;
    }
};

struct Problem {
    std::vector<double> lower, upper, corr;
    std::vector<int> codes;
};

constexpr int problems_per_dimension = 4;

std::vector<Problem> make_problems(int n)
{
    Lcg rng{0x5eed0000ULL + static_cast<std::uint64_t>(n)};
    std::vector<Problem> problems;
    for (int k = 0; k < problems_per_dimension; k++) {
        Problem p;
        std::vector<double> loading(n);
        for (double &l : loading)
            l = rng.uniform(-0.9, 0.9);
        for (int i = 1; i < n; i++)
            for (int j = 0; j < i; j++)
                p.corr.push_back(loading[i] * loading[j]);
        for (int i = 0; i < n; i++) {
            const int code = static_cast<int>(rng.uniform(0, 3));
            const double a = rng.uniform(-2.0, 1.0);
            p.codes.push_back(code);
            p.lower.push_back(a);
            p.upper.push_back(a + rng.uniform(0.3, 2.5));
        }
        problems.push_back(p);
    }
    return problems;
}

void BM_bivnor(benchmark::State &state)
{
    double a = -3, sum = 0;
    for (auto _ : state) {
        sum += bivnor(a, 0.4 - 0.3 * a, 0.6);
        a = a > 3 ? -3 : a + 0.037;
    }
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_bivnor);

// One iteration computes the probabilities of all problems of the dimension.
void BM_mulnor(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    const double eps = state.range(1) == 3 ? 1e-3 : state.range(1) == 5 ? 1e-5 : 1e-6;
    const std::vector<Problem> problems = make_problems(n);
    double bound_sum = 0;
    int failures = 0, calls = 0;
    for (auto _ : state) {
        for (const Problem &p : problems) {
            double prob = 0, bound = 0;
            int fault = 0;
            mulnor(p.upper.data(), p.lower.data(), p.corr.data(), eps, n, p.codes.data(), &prob, &bound, &fault);
            benchmark::DoNotOptimize(prob);
            bound_sum += bound;
            failures += fault != 0;
            calls++;
        }
    }
    state.counters["sec_per_call"] =
        benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["mean_bound"] = bound_sum / calls;
    state.counters["failures"] = failures;
}
BENCHMARK(BM_mulnor)->ArgsProduct({{2, 3, 4, 5}, {3, 5, 6}})->Unit(benchmark::kMillisecond)->MinTime(0.5);
// Six and seven variables cost seconds to minutes per call at the finer accuracies: the
// work grows as (points per level)^(n-2), and n = 7 at 1e-6 takes up to 2.3e8 pair
// evaluations (about three minutes) on these problems, under mulnor's cap of 3e8.
BENCHMARK(BM_mulnor)->ArgsProduct({{6, 7}, {3, 5, 6}})->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
