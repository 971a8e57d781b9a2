// Bivariate and trivariate normal rectangle probabilities: one call for a rectangle of
// ordinary size at small, medium and near-one correlation (the three rules of the
// integral over the correlation), a small probability (the log-scaled conditional
// integral), and trivariate rectangles of ordinary and small probability. Bounds move a
// little between calls so that nothing is folded away.
#include <benchmark/benchmark.h>

#include <limits>

#include "mvn/bivariate.h"
#include "mvn/trivariate.h"

namespace {

using namespace velmor::engine::mvn;

constexpr double kInf = std::numeric_limits<double>::infinity();

void BM_Bivariate(benchmark::State& state, double a1, double b1, double a2, double b2, double r) {
  double lower[2] = {a1, a2}, upper[2] = {b1, b2};
  Probability p;
  double shift = 0.0;
  for (auto _ : state) {
    lower[0] = a1 + shift;
    shift = shift > 1e-3 ? 0.0 : shift + 1e-9;
    bivariate_rectangle(lower, upper, r, &p);
    benchmark::DoNotOptimize(p.value);
  }
}

void BM_Trivariate(benchmark::State& state, double a, double b, double r21, double r31, double r32) {
  double lower[3] = {a, a, a}, upper[3] = {b, b, b};
  const double correlations[3] = {r21, r31, r32};
  Probability p;
  double shift = 0.0;
  for (auto _ : state) {
    lower[0] = a + shift;
    shift = shift > 1e-3 ? 0.0 : shift + 1e-9;
    trivariate_rectangle(lower, upper, correlations, &p);
    benchmark::DoNotOptimize(p.value);
  }
}

BENCHMARK_CAPTURE(BM_Bivariate, orthant_r0_2, -kInf, 0.3, -kInf, -0.2, 0.2);
BENCHMARK_CAPTURE(BM_Bivariate, rectangle_r0_2, -1.0, 0.5, -2.0, 1.0, 0.2);
BENCHMARK_CAPTURE(BM_Bivariate, rectangle_r0_6, -1.0, 0.5, -2.0, 1.0, 0.6);
BENCHMARK_CAPTURE(BM_Bivariate, rectangle_r0_9, -1.0, 0.5, -2.0, 1.0, 0.9);
BENCHMARK_CAPTURE(BM_Bivariate, rectangle_r0_999999, -1.0, 0.5, -2.0, 1.0, 0.999999);
BENCHMARK_CAPTURE(BM_Bivariate, small_1e_25, 5.0, kInf, 5.0, kInf, -0.5);
BENCHMARK_CAPTURE(BM_Trivariate, orthant, -kInf, 0.0, 0.5, 0.3, 0.2);
BENCHMARK_CAPTURE(BM_Trivariate, rectangle, -1.0, 1.5, 0.5, 0.3, 0.2);
BENCHMARK_CAPTURE(BM_Trivariate, rectangle_near_one, -1.0, 1.5, 0.999, 0.3, 0.3);
BENCHMARK_CAPTURE(BM_Trivariate, small_2e_6, 3.0, kInf, 0.5, 0.3, 0.2);
BENCHMARK_CAPTURE(BM_Trivariate, small_8e_18, 6.0, kInf, 0.5, 0.3, 0.2);

}  // namespace

BENCHMARK_MAIN();
