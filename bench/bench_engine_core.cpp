// Engine foundations: building and validating a data set of 100 000 clusters of four
// and grouping it into patterns; the thread pool's loop over 100 000 items of about a
// microsecond each on 1, 2, 4 and 8 threads (the scaling a likelihood evaluation can
// reach), and the cost of one loop over 32 tiny items (Ohio's patterns), which is the
// pool's overhead per evaluation.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "data.h"
#include "patterns.h"
#include "thread_pool.h"

namespace {

using namespace velmor::engine;

struct SimulatedData {
  std::vector<double> response, covariates;
  std::vector<std::int64_t> cluster;

  DataInput input() const {
    DataInput in;
    in.columns = 2;
    in.response = {response.data(), response.size()};
    in.covariates = {covariates.data(), covariates.size()};
    in.cluster = {cluster.data(), cluster.size()};
    return in;
  }
};

// Four visits per cluster, covariates age (-2..1) and a cluster-level binary one.
SimulatedData simulate(std::size_t clusters) {
  std::mt19937 random(7);
  SimulatedData data;
  for (std::size_t k = 0; k < clusters; ++k) {
    double group = static_cast<double>(random() % 2);
    for (int visit = 0; visit < 4; ++visit) {
      data.cluster.push_back(static_cast<std::int64_t>(k));
      data.response.push_back(static_cast<double>(random() % 2));
      data.covariates.push_back(visit - 2.0);
      data.covariates.push_back(group);
    }
  }
  return data;
}

void BM_BuildDatasetAndPatterns(benchmark::State& state) {
  SimulatedData simulated = simulate(static_cast<std::size_t>(state.range(0)));
  std::size_t patterns = 0;
  for (auto _ : state) {
    Dataset data;
    PatternSet set;
    if (!build_dataset(simulated.input(), &data).ok()) state.SkipWithError("data rejected");
    if (!find_patterns(data, Structure::exchangeable, &set).ok()) state.SkipWithError("patterns failed");
    patterns = set.patterns.size();
    benchmark::DoNotOptimize(set.patterns.data());
  }
  state.counters["patterns"] = static_cast<double>(patterns);
}
BENCHMARK(BM_BuildDatasetAndPatterns)->Arg(100000)->Unit(benchmark::kMillisecond);

double item_work(std::size_t index) {
  double sum = 0.0;
  for (int i = 1; i <= 40; ++i) sum += std::erfc(1e-3 * static_cast<double>(index % 97) + 0.01 * i);
  return sum;
}

void BM_ParallelForSum(benchmark::State& state) {
  unsigned threads = static_cast<unsigned>(state.range(0));
  std::size_t count = static_cast<std::size_t>(state.range(1));
  ThreadPool pool(threads);
  std::vector<double> slots(count);
  for (auto _ : state) {
    Status status = pool.parallel_for(count, [&](std::size_t index) {
      slots[index] = item_work(index);
      return ok_status();
    });
    double sum = 0.0;
    for (double slot : slots) sum += slot;
    if (!status.ok()) state.SkipWithError("loop failed");
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ParallelForSum)
    ->ArgsProduct({{1, 2, 4, 8}, {100000}})
    ->ArgsProduct({{1, 2, 4, 8}, {32}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
