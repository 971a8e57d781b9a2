// Small rectangle probabilities by the lattice method to a relative tolerance of 1e-3
// (abseps 0), where it runs the exponentially tilted integrand: one call per iteration for
// exchangeable (0.5), one-factor (loadings 0.3..0.9) and AR(1) (0.7) correlations at
// n = 5, 10, 15, 20 and P near 1e-10, 1e-30, 1e-60, 1e-100 (X > t, or X < -t for the
// one-factor rows). Counters: integrand evaluations, the estimated relative error, and the
// actual one against the factor integral or the AR(1) forward recursion. For comparison,
// some of the rows on the untilted integrand, capped at 2^22 evaluations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "mvn/factor.h"
#include "mvn/lattice.h"
#include "mvn/markov.h"
#include "mvn/sov.h"

namespace mvn = velmor::engine::mvn;

namespace {

enum Structure { kExchangeable = 0, kOneFactor = 1, kAr1 = 2 };

// Bounds t giving P near 1e-10, 1e-30, 1e-60, 1e-100, by structure and n = 5, 10, 15, 20.
constexpr double kBounds[3][4][4] = {
    {{4.4, 8.5, 12.3, 16.2}, {3.9, 7.9, 11.6, 15.3}, {3.7, 7.6, 11.3, 14.9}, {3.6, 7.4, 11.1, 14.7}},
    {{3.7, 7.2, 10.6, 13.8}, {3.0, 6.1, 9.1, 12.0}, {2.6, 5.6, 8.3, 11.0}, {2.4, 5.2, 7.9, 10.4}},
    {{4.4, 8.4, 12.2, 16.0}, {3.2, 6.6, 9.7, 12.8}, {2.6, 5.5, 8.2, 10.9}, {2.1, 4.7, 7.2, 9.6}},
};

struct Problem {
  int n;
  std::vector<double> lower, upper, correlation;
  double log_reference;
};

Problem make_problem(int structure, int size_index, int decade_index)
{
  const int n = 5 * (size_index + 1);
  const double t = kBounds[structure][size_index][decade_index];
  Problem p{n, std::vector<double>(n, t), std::vector<double>(n, INFINITY), std::vector<double>(n * n), 0};
  std::vector<double> loading(n);
  for (int i = 0; i < n; ++i)
    loading[i] = structure == kExchangeable ? std::sqrt(0.5) : 0.3 + 0.6 * i / (n - 1);
  if (structure == kOneFactor) {
    p.lower.assign(n, -INFINITY);
    p.upper.assign(n, -t);
  }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      p.correlation[i * n + j] = i == j ? 1.0 : structure == kAr1 ? std::pow(0.7, std::abs(i - j)) : loading[i] * loading[j];
  if (structure == kAr1) {
    std::vector<double> positions(n), neighbour(n);
    for (int i = 0; i < n; ++i)
      positions[i] = i;
    mvn::ar1_neighbour_correlations(0.7, positions.data(), n, neighbour.data());
    p.log_reference = mvn::markov_rectangle_probability(p.lower.data(), p.upper.data(), neighbour.data(), n).log_value;
  } else {
    p.log_reference = mvn::factor_rectangle_probability(p.lower.data(), p.upper.data(), loading.data(), n).log_value;
  }
  return p;
}

void BM_TiltedSovProbability(benchmark::State& state)
{
  const Problem p = make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)) / 5 - 1,
                                 static_cast<int>(state.range(2)));
  mvn::SovOptions options;
  options.abseps = 0;
  options.releps = 1e-3;
  mvn::SovResult result;
  for (auto _ : state) {
    result = mvn::sov_probability(p.n, p.lower.data(), p.upper.data(), p.correlation.data(), options);
    benchmark::DoNotOptimize(result);
  }
  state.counters["points"] = static_cast<double>(result.points);
  state.counters["log10_P"] = p.log_reference / std::log(10.0);
  state.counters["est_rel_error"] = result.error / result.value;
  state.counters["rel_error"] = std::fabs(std::expm1(result.log_value - p.log_reference));
  state.counters["tilted"] = result.tilted ? 1 : 0;
}

// The same rectangles on the untilted integrand (same rules and shifts), for comparison,
// capped at 2^22 evaluations.
void BM_UntiltedSovProbability(benchmark::State& state)
{
  const Problem p = make_problem(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)) / 5 - 1,
                                 static_cast<int>(state.range(2)));
  mvn::SovProblem problem;
  mvn::prepare_sov(p.n, p.lower.data(), p.upper.data(), p.correlation.data(), problem);
  mvn::LatticeOptions options;
  options.abseps = 0;
  options.releps = 1e-3;
  options.seed = mvn::kSovDefaultSeed;
  options.max_points = std::size_t{1} << 22;
  std::vector<double> y(p.n);
  mvn::LatticeIntegral result;
  for (auto _ : state) {
    result = mvn::lattice_integral(
        p.n - 1, [&](const double* w) { return mvn::sov_integrand(problem, w, y.data()); }, options);
    benchmark::DoNotOptimize(result);
  }
  state.counters["points"] = static_cast<double>(result.points);
  state.counters["log10_P"] = p.log_reference / std::log(10.0);
  state.counters["est_rel_error"] = result.error / result.value;
  state.counters["rel_error"] = std::fabs(result.value / std::exp(p.log_reference) - 1);
  state.counters["met"] = result.met ? 1 : 0;
}

}  // namespace

// structure: 0 exchangeable, 1 one-factor, 2 AR(1); decade: P near 1e-10, 1e-30, 1e-60, 1e-100.
BENCHMARK(BM_TiltedSovProbability)
    ->ArgsProduct({{0, 1, 2}, {5, 10, 15, 20}, {0, 1, 2, 3}})
    ->ArgNames({"structure", "n", "decade"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UntiltedSovProbability)
    ->ArgsProduct({{0, 1, 2}, {5, 10}, {0, 1}})
    ->ArgNames({"structure", "n", "decade"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
