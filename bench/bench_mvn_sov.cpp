// Separation-of-variables rectangle probabilities on randomized lattice rules, one call
// per iteration, single-threaded: correlation structures (random, AR(1) with rho = 0.7,
// exchangeable with rho = 0.5, one-factor, near-singular) x one-sided probit-type bounds
// (-inf, b) or two-sided ones x n = 3, 5, 7, 10, 20, 50 x absolute tolerance 1e-4, 1e-6.
// Every matrix goes through the lattice method (no structure detection), so the rows
// measure where that method stands on each structure. Random: the normalised Gram
// matrix of Gaussian rows with a common part (correlations mostly positive, as in
// panels); near-singular: the same of rank (n + 1) / 2, off-diagonal entries scaled by
// 1 - 1e-6. Counters: integrand evaluations, error estimate, probability, whether the
// point cap stopped it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mvn/sov.h"
#include "random_correlation.h"

namespace mvn = velmor::engine::mvn;

namespace {

enum Structure : int { kRandom, kAr1, kExchangeable, kOneFactor, kNearSingular };

struct Problem {
  int n;
  std::vector<double> lower, upper, correlation;
};

using velmor::bench::Generator;
using velmor::bench::gram_correlation;

Problem make_problem(Structure structure, int n, bool two_sided)
{
  Generator g{static_cast<std::uint64_t>(n * 1000 + (two_sided ? 2 : 1))};
  Problem p{n, std::vector<double>(n), std::vector<double>(n), {}};
  switch (structure) {
    case kRandom: p.correlation = gram_correlation(n, n + 1, g); break;
    case kNearSingular:
      p.correlation = gram_correlation(n, (n + 1) / 2, g);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          if (i != j)
            p.correlation[i * n + j] *= 1 - 1e-6;
      break;
    case kAr1:
    case kExchangeable:
    case kOneFactor: {
      std::vector<double> loading(n);
      if (structure == kOneFactor)
        for (double& l : loading)
          l = 0.2 + 0.7 * g.uniform();
      p.correlation.resize(static_cast<std::size_t>(n) * n);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
          p.correlation[i * n + j] = i == j                        ? 1.0
                                     : structure == kAr1           ? std::pow(0.7, std::abs(i - j))
                                     : structure == kExchangeable ? 0.5
                                                                   : loading[i] * loading[j];
      break;
    }
  }
  for (int i = 0; i < n; ++i) {
    p.upper[i] = 2 * g.uniform();
    p.lower[i] = two_sided ? -2 * g.uniform() : -INFINITY;
    if (two_sided)
      p.upper[i] += 0.5;
  }
  return p;
}

void BM_SovProbability(benchmark::State& state)
{
  const Problem p = make_problem(static_cast<Structure>(state.range(0)), static_cast<int>(state.range(2)),
                                 state.range(1) == 2);
  mvn::SovOptions options;
  options.abseps = state.range(3) == 4 ? 1e-4 : 1e-6;
  mvn::SovResult result;
  for (auto _ : state) {
    result = mvn::sov_probability(p.n, p.lower.data(), p.upper.data(), p.correlation.data(), options);
    benchmark::DoNotOptimize(result);
  }
  state.counters["points"] = static_cast<double>(result.points);
  state.counters["error"] = result.error;
  state.counters["probability"] = result.value;
  state.counters["capped"] = result.status == mvn::SovStatus::kPointCap ? 1 : 0;
}

}  // namespace

// structure: 0 random, 1 AR(1), 2 exchangeable, 3 one-factor, 4 near-singular.
BENCHMARK(BM_SovProbability)
    ->ArgsProduct({{kRandom, kAr1, kExchangeable, kOneFactor, kNearSingular}, {1, 2}, {3, 5, 7, 10, 20, 50}, {4, 6}})
    ->ArgNames({"structure", "sides", "n", "eps_exp"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
