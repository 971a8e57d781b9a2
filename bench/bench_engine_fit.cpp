// The fitting engine through its C interface: one likelihood evaluation (velmor_model_nll,
// without and with the gradient) and one whole fit of each model, on one thread, next to
// the library's fitting driver from the same start (intercept or cut-points from the
// shares of the responses, coefficients 0, correlations 0.2). Binary models on the Ohio
// wheeze data (resp ~ age + smoke: 537 clusters of 4, 32 patterns), ordinal ones on the
// Koch ratings (y ~ day + trt: 72 clusters of 4). Then a simulated binary data set of
// 100 000 clusters of 4 with continuous covariates (one per observation, one per cluster),
// so that nearly every cluster is its own pattern, whose likelihood is evaluated on 1, 2,
// 4 and 8 threads (exchangeable and AR(1)). Wall time throughout; nothing is asserted.
#include "velmor.h"
#include "velmor_engine.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr double start_correlation = 0.2;
constexpr int driver_evaluations = 1000;
constexpr double driver_step = 1e-4;
constexpr int simulated_clusters = 100000;
constexpr int cluster_size = 4;  // every data set here has clusters of 4

// A clustered data set: the response, the covariates (row-major for the engine,
// column-major for the drivers) and the cluster ids.
struct Data {
  int rows = 0, columns = 0, categories = 2;
  bool ordinal = false;
  std::vector<double> response, row_major, column_major;
  std::vector<int> response_codes, ids;
  std::vector<std::int64_t> cluster;
  std::vector<std::string> names;
};

// A CSV file with the columns id, two covariates and the response, in that order.
Data read_csv(const std::string& path, bool ordinal) {
  Data data;
  data.ordinal = ordinal;
  data.columns = 2;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::stringstream header(line);
  std::string name;
  std::getline(header, name, ',');
  for (int j = 0; j < 2 && std::getline(header, name, ','); ++j) data.names.push_back(name);
  std::vector<double> first, second;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, u, v, r;
    std::getline(fields, id, ',');
    std::getline(fields, u, ',');
    std::getline(fields, v, ',');
    std::getline(fields, r, ',');
    data.ids.push_back(std::stoi(id));
    data.cluster.push_back(std::stoll(id));
    first.push_back(std::stod(u));
    second.push_back(std::stod(v));
    data.row_major.push_back(first.back());
    data.row_major.push_back(second.back());
    data.response_codes.push_back(std::stoi(r));
    data.response.push_back(std::stod(r));
    if (ordinal && data.response_codes.back() > data.categories) data.categories = data.response_codes.back();
  }
  data.rows = static_cast<int>(data.ids.size());
  data.column_major = first;
  data.column_major.insert(data.column_major.end(), second.begin(), second.end());
  return data;
}

const Data& ohio() {
  static const Data data = read_csv(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/ohio.csv", false);
  return data;
}

const Data& koch() {
  static const Data data = read_csv(std::string(VELMOR_EXAMPLE_DATA_DIR) + "/koch.csv", true);
  return data;
}

double normal_cdf(double t) { return 0.5 * std::erfc(-t / std::sqrt(2.0)); }

double normal_quantile(double probability) {
  double low = -10, high = 10;
  for (int step = 0; step < 200; ++step) {
    const double middle = 0.5 * (low + high);
    (normal_cdf(middle) < probability ? low : high) = middle;
  }
  return 0.5 * (low + high);
}

int correlation_count(int structure) {
  return structure == VELMOR_UNSTRUCTURED ? cluster_size * (cluster_size - 1) / 2 : 1;
}

// The common start of the engine and the driver.
std::vector<double> start_values(const Data& data, int structure) {
  std::vector<double> start;
  const int thresholds = data.ordinal ? data.categories - 1 : 1;
  for (int c = 1; c <= thresholds; ++c) {
    int count = 0;
    for (int code : data.response_codes) count += (data.ordinal ? code <= c : code == 1) ? 1 : 0;
    start.push_back(normal_quantile(static_cast<double>(count) / data.rows));
  }
  start.insert(start.end(), data.columns, 0.0);
  start.insert(start.end(), correlation_count(structure), start_correlation);
  return start;
}

// An engine model of the data; nullptr (and the benchmark skipped) if it is refused.
velmor_model* make_model(benchmark::State& state, const Data& data, int structure, int threads) {
  std::vector<const char*> names;
  for (const std::string& name : data.names) names.push_back(name.c_str());
  velmor_model* model = velmor_model_create();
  int code = velmor_model_set_data(model, data.ordinal ? VELMOR_ORDINAL : VELMOR_BINARY,
                                   data.ordinal ? data.categories : 0, data.rows, data.columns,
                                   data.response.data(), data.row_major.data(),
                                   names.empty() ? nullptr : names.data(), data.cluster.data(), nullptr, nullptr);
  if (code == 0) code = velmor_model_set_structure(model, structure);
  if (code == 0) code = velmor_model_set_threads(model, threads);
  if (code != 0) {
    state.SkipWithError(velmor_model_message(model));
    velmor_model_free(model);
    return nullptr;
  }
  state.counters["patterns"] = static_cast<double>(velmor_model_pattern_count(model));
  return model;
}

// ---- one likelihood evaluation ----

// Arguments: structure, gradient (0 or 1); at the start values, one thread.
void nll_evaluation(benchmark::State& state, const Data& data) {
  const int structure = static_cast<int>(state.range(0));
  const bool with_gradient = state.range(1) != 0;
  velmor_model* model = make_model(state, data, structure, 1);
  if (model == nullptr) return;
  const std::vector<double> at = start_values(data, structure);
  std::vector<double> gradient(at.size());
  for (auto _ : state) {
    double nll = 0;
    if (velmor_model_nll(model, at.data(), &nll, with_gradient ? gradient.data() : nullptr) != 0)
      state.SkipWithError(velmor_model_message(model));
    benchmark::DoNotOptimize(nll);
  }
  velmor_model_free(model);
}

void BM_EngineNll_Ohio(benchmark::State& state) { nll_evaluation(state, ohio()); }
void BM_EngineNll_Koch(benchmark::State& state) { nll_evaluation(state, koch()); }
BENCHMARK(BM_EngineNll_Ohio)
    ->ArgNames({"structure", "gradient"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNll_Koch)
    ->ArgNames({"structure", "gradient"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- one whole fit: the engine on one thread, the driver ----

void engine_fit(benchmark::State& state, const Data& data) {
  const int structure = static_cast<int>(state.range(0));
  velmor_model* model = make_model(state, data, structure, 1);
  if (model == nullptr) return;
  const std::vector<double> start = start_values(data, structure);
  velmor_model_set_start(model, start.size(), start.data());
  double nll = 0, evaluations = 0;
  for (auto _ : state) {
    velmor_fit* fit = nullptr;
    if (velmor_fit_run(model, &fit) != 0) state.SkipWithError(velmor_fit_message(fit));
    nll = velmor_fit_real(fit, VELMOR_FIT_NLL);
    evaluations = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_EVALUATIONS));
    velmor_fit_free(fit);
  }
  state.counters["nll"] = nll;
  state.counters["evaluations"] = evaluations;
  velmor_model_free(model);
}

void driver_fit(benchmark::State& state, const Data& data) {
  const int structure = static_cast<int>(state.range(0));
  const int maxfn = driver_evaluations, print = 0, size = cluster_size;
  const double h = driver_step;
  const std::vector<double> start = start_values(data, structure);
  const int np = static_cast<int>(start.size());
  const int bound = structure == VELMOR_UNSTRUCTURED ? size : data.rows;
  double nll = 0;
  for (auto _ : state) {
    std::vector<double> b = start, covariance(static_cast<std::size_t>(np) * np);
    const double* cov = data.column_major.data();
    const int* resp = data.response_codes.data();
    const int* ids = data.ids.data();
    if (data.ordinal) {
      auto driver = structure == VELMOR_EXCHANGEABLE ? ordprobitexch
                    : structure == VELMOR_AR1        ? ordprobitar
                                                     : ordprobitunstr;
      driver(cov, resp, ids, &data.rows, &data.columns, &data.categories, &bound, &maxfn, &print, &h, b.data(),
             &nll, covariance.data());
    } else {
      auto driver = structure == VELMOR_EXCHANGEABLE ? velmorexch
                    : structure == VELMOR_AR1        ? velmorar
                                                     : velmorunstr;
      driver(cov, resp, ids, &data.rows, &data.columns, &bound, &maxfn, &print, &h, b.data(), &nll,
             covariance.data());
    }
    benchmark::DoNotOptimize(nll);
  }
  state.counters["nll"] = nll;
}

void BM_EngineFit_Ohio(benchmark::State& state) { engine_fit(state, ohio()); }
void BM_DriverFit_Ohio(benchmark::State& state) { driver_fit(state, ohio()); }
void BM_EngineFit_Koch(benchmark::State& state) { engine_fit(state, koch()); }
void BM_DriverFit_Koch(benchmark::State& state) { driver_fit(state, koch()); }
BENCHMARK(BM_EngineFit_Ohio)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFit_Ohio)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFit_Koch)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFit_Koch)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- 100 000 simulated clusters on 1 to 8 threads ----

// Binary responses of the latent model: eta = -0.3 + 0.6 x1 - 0.5 x2, x1 standard normal
// per observation, x2 standard normal per cluster; latent correlation exchangeable
// (rho = 0.4: Z_t = sqrt(rho) W + sqrt(1 - rho) e_t) or AR(1) (rho = 0.6: Z_1 = e_1,
// Z_t = rho Z_(t-1) + sqrt(1 - rho^2) e_t); y = 1 when Z_t <= eta_t. Fixed seed.
Data simulate(int structure) {
  const double rho = structure == VELMOR_EXCHANGEABLE ? 0.4 : 0.6;
  std::mt19937_64 random(20261222);
  std::normal_distribution<double> normal;
  Data data;
  data.columns = 2;
  data.names = {"x1", "x2"};
  for (int k = 0; k < simulated_clusters; ++k) {
    const double x2 = normal(random), shared = normal(random);
    double previous = 0;
    for (int t = 0; t < cluster_size; ++t) {
      const double x1 = normal(random), e = normal(random);
      double z = 0;
      if (structure == VELMOR_EXCHANGEABLE) {
        z = std::sqrt(rho) * shared + std::sqrt(1 - rho) * e;
      } else {
        z = t == 0 ? e : rho * previous + std::sqrt(1 - rho * rho) * e;
      }
      previous = z;
      const double eta = -0.3 + 0.6 * x1 - 0.5 * x2;
      const int y = z <= eta ? 1 : 0;
      data.cluster.push_back(k);
      data.ids.push_back(k);
      data.row_major.push_back(x1);
      data.row_major.push_back(x2);
      data.response.push_back(y);
      data.response_codes.push_back(y);
    }
  }
  data.rows = static_cast<int>(data.cluster.size());
  return data;
}

const Data& simulated(int structure) {
  static const Data exchangeable = simulate(VELMOR_EXCHANGEABLE);
  static const Data ar1 = simulate(VELMOR_AR1);
  return structure == VELMOR_EXCHANGEABLE ? exchangeable : ar1;
}

// Arguments: structure, threads; the nll alone, at the simulating parameters.
void BM_EngineNll_Simulated(benchmark::State& state) {
  const int structure = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  velmor_model* model = make_model(state, simulated(structure), structure, threads);
  if (model == nullptr) return;
  const double rho = structure == VELMOR_EXCHANGEABLE ? 0.4 : 0.6;
  const std::vector<double> at = {-0.3, 0.6, -0.5, rho};
  for (auto _ : state) {
    double nll = 0;
    if (velmor_model_nll(model, at.data(), &nll, nullptr) != 0) state.SkipWithError(velmor_model_message(model));
    benchmark::DoNotOptimize(nll);
  }
  velmor_model_free(model);
}
BENCHMARK(BM_EngineNll_Simulated)
    ->ArgNames({"structure", "threads"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1}, {1, 2, 4, 8}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
