// The engine's fit over partitions against its fit on one machine, through the C
// interface: 5 000 simulated binary AR(1) clusters of 5 (intercept -0.3, x1 ~ N(0, 1)
// with 0.6, x2 ~ Bernoulli(0.5) with -0.5, rho 0.6; fixed seed) under the exact
// likelihood, split into 1, 4 and 16 partitions of consecutive clusters evaluated in
// turn in this process on one thread each. Rows: one gradient request summed over the
// partitions (the cost a driver pays per evaluation before any network), and the whole
// fit over partitions, next to velmor_model_nll and velmor_fit_run on one thread. The
// difference is the per-partition overhead: patterns deduplicated per partition, one
// pool loop per partition, the sums.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "velmor_engine.h"

namespace {

constexpr std::size_t kClusters = 5000;
constexpr int kVisits = 5;
constexpr double kIntercept = -0.3, kSlopeX1 = 0.6, kSlopeX2 = -0.5, kRho = 0.6;
constexpr std::uint64_t kSeed = 20261222;

// One entry per visit, in cluster order, with covariates row-major at two per visit. Clusters are
// consecutive and all have kVisits rows, so a range of clusters is a contiguous slice of every
// array.
struct Data {
  std::vector<double> response, covariates, position;
  std::vector<std::int64_t> cluster;
};

// Latent z_t = rho z_(t-1) + sqrt(1 - rho^2) e_t, y = 1 when z_t < eta_t.
const Data& simulated() {
  // Drawn once, on the first call, and shared by every model, so whole and partitioned runs see
  // the same rows.
  static const Data data = [] {
    Data out;
    std::mt19937_64 random(kSeed);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::bernoulli_distribution coin(0.5);
    for (std::size_t k = 0; k < kClusters; ++k) {
      // The first latent value comes from N(0, 1), the stationary distribution, so every z_t has
      // unit variance: 0.36 + 0.64 = 1 at rho 0.6.
      double z = normal(random);
      for (int t = 0; t < kVisits; ++t) {
        if (t > 0) z = kRho * z + std::sqrt(1.0 - kRho * kRho) * normal(random);
        // The order of the draws is part of the data: swapping x1 and x2, or adding a draw,
        // changes every later value under the same seed.
        const double x1 = normal(random), x2 = coin(random) ? 1.0 : 0.0;
        const double eta = kIntercept + kSlopeX1 * x1 + kSlopeX2 * x2;
        // With z standard normal this gives P(y = 1) = Phi(eta), a probit margin; at x1 = x2 = 0
        // it is Phi(-0.3), about 0.38.
        out.response.push_back(z < eta ? 1.0 : 0.0);
        out.covariates.push_back(x1);
        out.covariates.push_back(x2);
        out.position.push_back(t + 1);
        out.cluster.push_back(static_cast<std::int64_t>(k));
      }
    }
    return out;
  }();
  return data;
}

const char* const kNames[] = {"x1", "x2"};
// Must match the positions t + 1 written by simulated(), and hold kVisits values.
const double kPositions[kVisits] = {1, 2, 3, 4, 5};

// A model of clusters [first, last) of the data; a partition when partition is true.
velmor_model* make_model(std::size_t first, std::size_t last, bool partition) {
  const Data& data = simulated();
  // Clusters [1250, 2500) start at row 6250 and cover 6250 rows; their covariates start at element
  // 12500.
  const std::size_t begin = first * kVisits, rows = (last - first) * kVisits;
  velmor_model* model = velmor_model_create();
  if (partition) velmor_model_set_partition(model, kVisits, kPositions);
  velmor_model_set_data(model, VELMOR_BINARY, 0, rows, 2, &data.response[begin], &data.covariates[2 * begin], kNames,
                        &data.cluster[begin], &data.position[begin], nullptr);
  velmor_model_set_structure(model, VELMOR_AR1);
  velmor_model_set_likelihood(model, VELMOR_LIKELIHOOD_EXACT);
  velmor_model_set_threads(model, 1);
  return model;
}

// Owns its models and frees them on destruction, so it is handed on by address and must not be
// copied.
struct Partitions {
  std::vector<velmor_model*> models;
  explicit Partitions(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) {
      // Integer division makes each end the next start, so no cluster is lost or repeated even
      // when count does not divide 5000: 16 partitions get 312 or 313 clusters each.
      models.push_back(make_model(k * kClusters / count, (k + 1) * kClusters / count, true));
    }
  }
  ~Partitions() {
    for (velmor_model* model : models) velmor_model_free(model);
  }
};

// Evaluates the partitions in turn at the same parameters and adds up their results. It serves
// both as the callback of the partitioned fit and as a direct call in the gradient benchmark. user
// points to a Partitions; every output but nll may be null and is then skipped.
int sum_partitions(void* user, int request, size_t count, const double* parameters, double target, double* nll,
                   double* gradient, double* score_outer, double* nll_error_linear, double* nll_error_squares,
                   int* changed, char*, size_t) {
  const Partitions& partitions = *static_cast<const Partitions*>(user);
  double part_nll = 0, part_linear = 0, part_squares = 0;
  int part_changed = 0;
  // Scratch for one partition's results, allocated on every call and so part of the measured time;
  // with 4 parameters it is 4 and 16 doubles.
  std::vector<double> part_gradient(count), part_outer(count * count);
  *nll = 0;
  if (gradient) std::fill(gradient, gradient + count, 0.0);
  if (score_outer) std::fill(score_outer, score_outer + count * count, 0.0);
  if (nll_error_linear) *nll_error_linear = 0;
  if (nll_error_squares) *nll_error_squares = 0;
  if (changed) *changed = 0;
  for (velmor_model* model : partitions.models) {
    const int code = velmor_partition_evaluate(model, request, count, parameters, target, &part_nll,
                                               gradient ? part_gradient.data() : nullptr,
                                               score_outer ? part_outer.data() : nullptr, &part_linear, &part_squares,
                                               &part_changed);
    // The first failing partition ends the sum, leaving partial totals in the outputs, so they
    // mean something only when the return value is 0.
    if (code != 0) return code;
    *nll += part_nll;
    for (size_t i = 0; gradient && i < count; ++i) gradient[i] += part_gradient[i];
    for (size_t i = 0; score_outer && i < count * count; ++i) score_outer[i] += part_outer[i];
    if (nll_error_linear) *nll_error_linear += part_linear;
    if (nll_error_squares) *nll_error_squares += part_squares;
    // A flag rather than a sum: set when at least one partition reports a change.
    if (changed && part_changed) *changed = 1;
  }
  return 0;
}

// The values the data were simulated with, ordered intercept, slopes, rho; the length matches the
// gradient arrays and the count of 4 passed below.
const double kParameters[4] = {kIntercept, kSlopeX1, kSlopeX2, kRho};

void BM_WholeGradient(benchmark::State& state) {
  velmor_model* model = make_model(0, kClusters, false);
  double nll = 0, gradient[4];
  for (auto _ : state) {
    velmor_model_nll(model, kParameters, &nll, gradient);
    benchmark::DoNotOptimize(gradient);
  }
  velmor_model_free(model);
}
BENCHMARK(BM_WholeGradient)->Unit(benchmark::kMillisecond);

// Argument: partitions.
void BM_PartitionedGradient(benchmark::State& state) {
  // Built before the timed loop, so the cost of making the models is not measured.
  Partitions partitions(static_cast<std::size_t>(state.range(0)));
  double nll = 0, gradient[4];
  for (auto _ : state) {
    sum_partitions(&partitions, VELMOR_PARTITION_GRADIENT, 4, kParameters, 0.0, &nll, gradient, nullptr, nullptr,
                   nullptr, nullptr, nullptr, 0);
    benchmark::DoNotOptimize(gradient);
  }
}
BENCHMARK(BM_PartitionedGradient)->ArgName("partitions")->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

void fit_counters(benchmark::State& state, const velmor_fit* fit) {
  state.counters["evaluations"] = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_EVALUATIONS));
  state.counters["nll"] = velmor_fit_real(fit, VELMOR_FIT_NLL);
}

void BM_WholeFit(benchmark::State& state) {
  velmor_model* model = make_model(0, kClusters, false);
  velmor_fit* fit = nullptr;
  for (auto _ : state) {
    // Releases the previous iteration's fit before its pointer is overwritten; the last one
    // survives the loop so that its counters can be read.
    velmor_fit_free(fit);
    fit = nullptr;
    if (velmor_fit_run(model, &fit) != 0) state.SkipWithError(velmor_fit_message(fit));
  }
  if (fit != nullptr && velmor_fit_code(fit) == 0) fit_counters(state, fit);
  velmor_fit_free(fit);
  velmor_model_free(model);
}
BENCHMARK(BM_WholeFit)->Iterations(1)->Unit(benchmark::kSecond);

// Argument: partitions.
void BM_PartitionedFit(benchmark::State& state) {
  Partitions partitions(static_cast<std::size_t>(state.range(0)));
  // The first partition's count sizes the buffers for all of them, so every partition must yield
  // the same number of statistics.
  const size_t count = velmor_partition_statistic_count(partitions.models.front());
  std::vector<double> statistics(count, 0.0), part(count);
  for (velmor_model* model : partitions.models) {
    velmor_partition_statistics(model, part.data());
    // The statistics are summed element by element before the timed loop, so the reported time
    // covers the fit alone.
    for (size_t i = 0; i < count; ++i) statistics[i] += part[i];
  }
  velmor_fit* fit = nullptr;
  for (auto _ : state) {
    velmor_fit_free(fit);
    fit = nullptr;
    // The first model is passed in directly and is also evaluated through the callback as one of
    // the partitions, so partitions has to outlive the call.
    if (velmor_partitioned_fit_run(partitions.models.front(), count, statistics.data(), sum_partitions, &partitions,
                                   &fit) != 0) {
      state.SkipWithError(velmor_fit_message(fit));
    }
  }
  if (fit != nullptr && velmor_fit_code(fit) == 0) fit_counters(state, fit);
  velmor_fit_free(fit);
}
BENCHMARK(BM_PartitionedFit)->ArgName("partitions")->Arg(1)->Arg(4)->Arg(16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
