// Degenerate-data diagnostics of the engine: the covariates' rank check (run by every
// velmor_model_set_data) and the separation certificate (run after every fit) on
// 100 000 clusters of four rows with 2, 8 and 32 covariates, next to building the data
// set they inspect; and velmor_predict's cost per row.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "data.h"
#include "diagnostics.h"
#include "prediction.h"
#include "rank.h"

namespace {

using namespace velmor::engine;

constexpr std::size_t kClusters = 100000;
constexpr int kVisits = 4;

struct Simulated {
  std::vector<double> response, covariates;
  std::vector<std::int64_t> cluster;
  std::vector<std::string> names;
  std::size_t columns = 0;

  DataInput input() const {
    DataInput in;
    in.columns = columns;
    in.response = {response.data(), response.size()};
    in.covariates = {covariates.data(), covariates.size()};
    in.cluster = {cluster.data(), cluster.size()};
    in.column_names = names;
    return in;
  }
};

// Normal covariates and responses from a probit of their sum, so that nothing is
// separated and every column is independent.
Simulated simulate(std::size_t columns) {
  std::mt19937 random(11);
  std::normal_distribution<double> normal;
  Simulated data;
  data.columns = columns;
  for (std::size_t j = 0; j < columns; ++j) data.names.push_back("x" + std::to_string(j + 1));
  for (std::size_t k = 0; k < kClusters; ++k) {
    for (int visit = 0; visit < kVisits; ++visit) {
      double sum = 0.0;
      for (std::size_t j = 0; j < columns; ++j) {
        const double x = normal(random);
        data.covariates.push_back(x);
        sum += x;
      }
      data.cluster.push_back(static_cast<std::int64_t>(k));
      data.response.push_back(0.3 * sum + normal(random) > 0 ? 1.0 : 0.0);
    }
  }
  return data;
}

void BM_BuildDataset(benchmark::State& state) {
  const Simulated raw = simulate(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Dataset data;
    benchmark::DoNotOptimize(build_dataset(raw.input(), &data));
  }
}
BENCHMARK(BM_BuildDataset)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_RankCheck(benchmark::State& state) {
  const Simulated raw = simulate(static_cast<std::size_t>(state.range(0)));
  Dataset data;
  build_dataset(raw.input(), &data);
  for (auto _ : state) benchmark::DoNotOptimize(check_covariate_rank(data));
}
BENCHMARK(BM_RankCheck)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_SeparationCheck(benchmark::State& state) {
  const std::size_t columns = static_cast<std::size_t>(state.range(0));
  const Simulated raw = simulate(columns);
  Dataset data;
  build_dataset(raw.input(), &data);
  std::vector<double> natural(1 + columns, 0.3);
  natural[0] = 0.0;
  for (auto _ : state) benchmark::DoNotOptimize(separation_message(data, natural));
}
BENCHMARK(BM_SeparationCheck)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

void BM_PredictRow(benchmark::State& state) {
  const std::vector<double> natural = {-0.5, 0.5, 1.0, 0.25, -0.125};  // ordinal, K = 4, two columns
  const double x[2] = {0.75, -1.5};
  double eta = 0.0, probability[4];
  for (auto _ : state) {
    predict_row(false, 4, 2, natural.data(), x, &eta, probability);
    benchmark::DoNotOptimize(probability);
    benchmark::DoNotOptimize(eta);
  }
}
BENCHMARK(BM_PredictRow);

}  // namespace

BENCHMARK_MAIN();
