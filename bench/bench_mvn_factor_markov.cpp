// One-factor and Markov rectangle probabilities, n = 5, 10, 20, 50: exchangeable
// (rho = 0.5) and varied one-factor loadings; AR(1) with rho = 0.5, 0.9 and 0.99; each on
// probit-type one-sided bounds at a spread of thresholds. Then the exact AR(1)
// likelihood's cluster: probit bounds (-inf, eta) or (eta, inf), eta spread over
// [-2, 2], n = 4, 10, 50 and rho = 0.3, 0.6, 0.9, for the value with its error and the
// gradient of log P without and with the error.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "mvn/factor.h"
#include "mvn/markov.h"

namespace {

using namespace velmor::engine::mvn;

struct Bounds {
  std::vector<double> lower, upper;
};

Bounds probit_bounds(int n) {
  Bounds b{std::vector<double>(n, -INFINITY), std::vector<double>(n, INFINITY)};
  for (int i = 0; i < n; ++i) {
    const double eta = -1.0 + 2.0 * ((i * 7) % n) / n;
    if (i % 2 == 0) b.upper[i] = eta; else b.lower[i] = eta;
  }
  return b;
}

void BM_Exchangeable(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bounds b = probit_bounds(n);
  for (auto _ : state) {
    auto r = exchangeable_rectangle_probability(b.lower.data(), b.upper.data(), 0.5, n);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_Exchangeable)->Arg(5)->Arg(10)->Arg(20)->Arg(50);

void BM_OneFactor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bounds b = probit_bounds(n);
  std::vector<double> loadings(n);
  for (int i = 0; i < n; ++i) loadings[i] = 0.9 * std::sin(1.0 + 2.3 * i);
  int panels = 0;
  for (auto _ : state) {
    auto r = factor_rectangle_probability(b.lower.data(), b.upper.data(), loadings.data(), n);
    benchmark::DoNotOptimize(r.value);
    panels = r.panels;
  }
  state.counters["panels"] = panels;
}
BENCHMARK(BM_OneFactor)->Arg(5)->Arg(10)->Arg(20)->Arg(50);

void BM_Markov(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const double rho = state.range(1) / 100.0;
  const Bounds b = probit_bounds(n);
  const std::vector<double> neighbour(n - 1, rho);
  int nodes = 0;
  for (auto _ : state) {
    auto r = markov_rectangle_probability(b.lower.data(), b.upper.data(), neighbour.data(), n);
    benchmark::DoNotOptimize(r.value);
    nodes = r.nodes;
  }
  state.counters["nodes"] = nodes;
}
BENCHMARK(BM_Markov)->ArgsProduct({{5, 10, 20, 50}, {50, 90, 99}})->Unit(benchmark::kMicrosecond);

// A binary probit cluster: thresholds spread over [-2, 2] by the golden ratio, responses
// 1 (above) and 0 (below) in a pseudo-random pattern.
Bounds probit_cluster(int n) {
  Bounds b{std::vector<double>(n, -INFINITY), std::vector<double>(n, INFINITY)};
  for (int i = 0; i < n; ++i) {
    const double eta = -2.0 + 4.0 * std::fmod(0.6180339887498949 * (i + 1), 1.0);
    if ((i * 5 + 2) % 7 < 4) b.lower[i] = eta; else b.upper[i] = eta;
  }
  return b;
}

void BM_MarkovProbitValue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bounds b = probit_cluster(n);
  const std::vector<double> neighbour(n - 1, state.range(1) / 100.0);
  for (auto _ : state) {
    auto r = markov_rectangle_probability(b.lower.data(), b.upper.data(), neighbour.data(), n);
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_MarkovProbitValue)->ArgsProduct({{4, 10, 50}, {30, 60, 90}})->Unit(benchmark::kMicrosecond);

// range(2): 0 without the error (MarkovError::kSkip), 1 with it.
void BM_MarkovProbitGradient(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const Bounds b = probit_cluster(n);
  const std::vector<double> neighbour(n - 1, state.range(1) / 100.0);
  const MarkovError error = state.range(2) == 0 ? MarkovError::kSkip : MarkovError::kEstimate;
  std::vector<double> d_lower(n), d_upper(n), d_neighbour(n);
  for (auto _ : state) {
    auto r = markov_rectangle_gradient(b.lower.data(), b.upper.data(), neighbour.data(), n, error,
                                       d_lower.data(), d_upper.data(), d_neighbour.data());
    benchmark::DoNotOptimize(r.value);
  }
}
BENCHMARK(BM_MarkovProbitGradient)->ArgsProduct({{4, 10, 50}, {30, 60, 90}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
