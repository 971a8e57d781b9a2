// Separation-of-variables rectangle probabilities on randomized lattice rules: one call
// per iteration for n = 5, 10, 20, 50 at absolute tolerance 1e-4 and 1e-6, on a fixed
// random correlation matrix (normalised Gram matrix of Gaussian rows with a common part)
// with probit-type one-sided bounds. Counters: integrand evaluations, error estimate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mvn/sov.h"

namespace mvn = velmor::engine::mvn;

namespace {

struct Problem {
  int n;
  std::vector<double> lower, upper, correlation;
};

Problem random_problem(int n)
{
  std::uint64_t state = 2026;
  auto uniform = [&]() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (static_cast<double>(state >> 11) + 0.5) * 0x1.0p-53;
  };
  auto gaussian = [&]() { return std::sqrt(-2 * std::log(uniform())) * std::cos(6.283185307179586 * uniform()); };
  const int columns = n + 1;
  std::vector<double> rows(static_cast<std::size_t>(n) * columns);
  for (int i = 0; i < n; ++i) {
    rows[i * columns] = 1.5;  // a common part: correlations mostly positive, as in panels
    for (int k = 1; k < columns; ++k)
      rows[i * columns + k] = gaussian();
  }
  Problem p{n, std::vector<double>(n, -INFINITY), std::vector<double>(n), std::vector<double>(n * n)};
  for (int i = 0; i < n; ++i) {
    p.upper[i] = 2 * uniform();
    for (int j = 0; j < n; ++j) {
      double dot = 0, ii = 0, jj = 0;
      for (int k = 0; k < columns; ++k) {
        dot += rows[i * columns + k] * rows[j * columns + k];
        ii += rows[i * columns + k] * rows[i * columns + k];
        jj += rows[j * columns + k] * rows[j * columns + k];
      }
      p.correlation[i * n + j] = i == j ? 1.0 : dot / std::sqrt(ii * jj);
    }
  }
  return p;
}

void BM_SovProbability(benchmark::State& state)
{
  const Problem p = random_problem(static_cast<int>(state.range(0)));
  mvn::SovOptions options;
  options.abseps = state.range(1) == 4 ? 1e-4 : 1e-6;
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

BENCHMARK(BM_SovProbability)
    ->ArgsProduct({{5, 10, 20, 50}, {4, 6}})
    ->ArgNames({"n", "eps_exp"})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
