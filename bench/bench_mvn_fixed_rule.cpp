// Separation of variables on one fixed lattice rule in a given variable order, one call
// per iteration, single-threaded: unstructured-type correlations (the normalised Gram
// matrix of Gaussian rows with a common part) x one-sided probit-type bounds (-inf, b) or
// two-sided ordinal-type ones x n = 4, 6, 10, 19 x rules 4 (509 points), 7 (4093) and
// 10 (32749), each times kSovShifts shifts. The order is the adaptive method's for the
// rectangle, taken once outside the timing. Counters: integrand evaluations per second
// (items), the relative error figure and the probability. BM_FixedRuleGradient times the
// same calls with d log P in all bounds and correlations.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mvn/fixed_rule.h"
#include "random_correlation.h"

namespace mvn = velmor::engine::mvn;

namespace {

using velmor::bench::Generator;
using velmor::bench::gram_correlation;

struct Problem {
  int n;
  std::vector<double> lower, upper, correlation;
  std::vector<int> order;
};

Problem make_problem(int n, bool two_sided)
{
  Generator g{static_cast<std::uint64_t>(n) * 7919 + (two_sided ? 1 : 0)};
  Problem p{n, std::vector<double>(n), std::vector<double>(n), gram_correlation(n, n + 2, g), std::vector<int>(n)};
  for (int i = 0; i < n; ++i) {
    const double centre = g.gaussian() * 0.7;
    p.lower[i] = two_sided ? centre - 0.8 : -INFINITY;
    p.upper[i] = centre + (two_sided ? 0.8 : 0.3);
  }
  mvn::sov_variable_order(n, p.lower.data(), p.upper.data(), p.correlation.data(), p.order.data());
  return p;
}

void run(benchmark::State& state, bool with_gradient)
{
  const int n = static_cast<int>(state.range(0));
  const bool two_sided = state.range(1) != 0;
  const int rule = static_cast<int>(state.range(2));
  const Problem p = make_problem(n, two_sided);
  mvn::FixedRuleProbability result{};
  mvn::FixedRuleLogGradient gradient;
  for (auto _ : state) {
    result = mvn::fixed_rule_probability(n, p.lower.data(), p.upper.data(), p.correlation.data(), p.order.data(), rule,
                                         mvn::kSovDefaultSeed, with_gradient ? &gradient : nullptr);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(mvn::fixed_rule_points(rule)));
  state.counters["relative_error"] = result.relative_error;
  state.counters["probability"] = result.value;
}

void BM_FixedRule(benchmark::State& state) { run(state, false); }
void BM_FixedRuleGradient(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_FixedRule)
    ->ArgNames({"n", "two_sided", "rule"})
    ->ArgsProduct({{4, 6, 10, 19}, {0, 1}, {4, 7, 10}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FixedRuleGradient)
    ->ArgNames({"n", "two_sided", "rule"})
    ->ArgsProduct({{4, 6, 10, 19}, {0, 1}, {4, 7}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
