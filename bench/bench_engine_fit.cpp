// The fitting engine through its C interface: one likelihood evaluation (velmor_model_nll,
// without and with the gradient) and one whole fit of each model, next to the library's
// fitting driver from the same start (intercept or cut-points from the shares of the
// responses, coefficients 0, correlations 0.2). Binary models on the Ohio wheeze data
// (resp ~ age + smoke: 537 clusters of 4, 32 patterns), ordinal ones on the Koch ratings
// (y ~ day + trt: 72 clusters of 4). Evaluations run on one thread; fits under the exact
// and the approximate likelihood side by side, on one thread and on all cores, each
// reporting its nll, the estimated numerical error of that nll, its iterations and its
// evaluations. Then a simulated binary data set of 100 000 clusters of 4 with continuous
// covariates (one per observation, one per cluster), so that nearly every cluster is its
// own pattern, whose likelihood is evaluated on 1, 2, 4 and 8 threads (exchangeable and
// AR(1), both likelihoods); and a whole AR(1) fit of 100 000 simulated clusters of 10 on
// all cores, once per likelihood (BM_LargeFit: minutes). The exact unstructured rows take
// minutes too; --benchmark_filter='-Large|structure:3/(gradient:./)?likelihood:1' leaves
// out all the slow ones. Wall time throughout, and for the engine's fits the CPU time of
// all the process's threads beside it; nothing is asserted.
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
constexpr int cluster_size = 4;  // Ohio, Koch and the simulated likelihood's clusters
constexpr int large_cluster_size = 10;
constexpr int all_cores = 0;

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
velmor_model* make_model(benchmark::State& state, const Data& data, int structure, int likelihood,
                         int threads) {
  std::vector<const char*> names;
  for (const std::string& name : data.names) names.push_back(name.c_str());
  velmor_model* model = velmor_model_create();
  int code = velmor_model_set_data(model, data.ordinal ? VELMOR_ORDINAL : VELMOR_BINARY,
                                   data.ordinal ? data.categories : 0, data.rows, data.columns,
                                   data.response.data(), data.row_major.data(),
                                   names.empty() ? nullptr : names.data(), data.cluster.data(), nullptr, nullptr);
  if (code == 0) code = velmor_model_set_structure(model, structure);
  if (code == 0) code = velmor_model_set_likelihood(model, likelihood);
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

// Arguments: structure, gradient (0 or 1), likelihood; at the start values, one thread.
void nll_evaluation(benchmark::State& state, const Data& data) {
  const int structure = static_cast<int>(state.range(0));
  const bool with_gradient = state.range(1) != 0;
  const int likelihood = static_cast<int>(state.range(2));
  velmor_model* model = make_model(state, data, structure, likelihood, 1);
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
    ->ArgNames({"structure", "gradient", "likelihood"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED},
                   {0, 1},
                   {VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_EXACT}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineNll_Koch)
    ->ArgNames({"structure", "gradient", "likelihood"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED},
                   {0, 1},
                   {VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_EXACT}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- one whole fit: the engine under each likelihood, the driver ----

// The facts of the last fit as counters: the minimised nll and its estimated numerical
// error, iterations, evaluations (with gradient), convergence and the threads it ran on.
void fit_counters(benchmark::State& state, const velmor_fit* fit) {
  state.counters["nll"] = velmor_fit_real(fit, VELMOR_FIT_NLL);
  state.counters["nll_error"] = velmor_fit_real(fit, VELMOR_FIT_NLL_ERROR);
  state.counters["fit_iterations"] = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_ITERATIONS));
  state.counters["evaluations"] = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_EVALUATIONS));
  state.counters["converged"] = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_CONVERGED));
  state.counters["fit_threads"] = static_cast<double>(velmor_fit_integer(fit, VELMOR_FIT_THREADS));
}

// Runs the model's fit once per iteration; a fault skips the benchmark with its message.
void time_fits(benchmark::State& state, const velmor_model* model) {
  for (auto _ : state) {
    velmor_fit* fit = nullptr;
    const bool failed = velmor_fit_run(model, &fit) != 0;
    if (failed) state.SkipWithError(fit == nullptr ? "no memory for the fit" : velmor_fit_message(fit));
    else fit_counters(state, fit);
    velmor_fit_free(fit);
    if (failed) break;
  }
}

// Arguments: structure, likelihood, threads (0: all cores); from the drivers' start.
void engine_fit(benchmark::State& state, const Data& data) {
  const int structure = static_cast<int>(state.range(0));
  const int likelihood = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  velmor_model* model = make_model(state, data, structure, likelihood, threads);
  if (model == nullptr) return;
  const std::vector<double> start = start_values(data, structure);
  if (velmor_model_set_start(model, start.size(), start.data()) != 0)
    state.SkipWithError(velmor_model_message(model));
  else
    time_fits(state, model);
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
    ->ArgNames({"structure", "likelihood", "threads"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED},
                   {VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_EXACT},
                   {1, all_cores}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFit_Ohio)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineFit_Koch)
    ->ArgNames({"structure", "likelihood", "threads"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1, VELMOR_UNSTRUCTURED},
                   {VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_EXACT},
                   {1, all_cores}})
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DriverFit_Koch)
    ->ArgName("structure")
    ->DenseRange(VELMOR_EXCHANGEABLE, VELMOR_UNSTRUCTURED)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- 100 000 simulated clusters: the likelihood on 1 to 8 threads, a whole fit ----

constexpr double simulated_intercept = -0.3, simulated_x1 = 0.6, simulated_x2 = -0.5;
constexpr double simulated_exchangeable_rho = 0.4, simulated_ar1_rho = 0.6;

// Binary responses of the latent model: eta = -0.3 + 0.6 x1 - 0.5 x2, x1 standard normal
// per observation, x2 per cluster, standard normal or (binary_x2) 0 or 1 with chance 1/2;
// latent correlation exchangeable (rho = 0.4: Z_t = sqrt(rho) W + sqrt(1 - rho) e_t) or
// AR(1) (rho = 0.6: Z_1 = e_1, Z_t = rho Z_(t-1) + sqrt(1 - rho^2) e_t); y = 1 when
// Z_t <= eta_t. 100 000 clusters of size, from a fixed seed.
Data simulate(int structure, int size, bool binary_x2) {
  const double rho = structure == VELMOR_EXCHANGEABLE ? simulated_exchangeable_rho : simulated_ar1_rho;
  std::mt19937_64 random(20261222);
  std::normal_distribution<double> normal;
  std::bernoulli_distribution coin(0.5);
  Data data;
  data.columns = 2;
  data.names = {"x1", "x2"};
  for (int k = 0; k < simulated_clusters; ++k) {
    const double x2 = binary_x2 ? (coin(random) ? 1.0 : 0.0) : normal(random);
    const double shared = normal(random);
    double previous = 0;
    for (int t = 0; t < size; ++t) {
      const double x1 = normal(random), e = normal(random);
      double z = 0;
      if (structure == VELMOR_EXCHANGEABLE) {
        z = std::sqrt(rho) * shared + std::sqrt(1 - rho) * e;
      } else {
        z = t == 0 ? e : rho * previous + std::sqrt(1 - rho * rho) * e;
      }
      previous = z;
      const double eta = simulated_intercept + simulated_x1 * x1 + simulated_x2 * x2;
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
  static const Data exchangeable = simulate(VELMOR_EXCHANGEABLE, cluster_size, false);
  static const Data ar1 = simulate(VELMOR_AR1, cluster_size, false);
  return structure == VELMOR_EXCHANGEABLE ? exchangeable : ar1;
}

// Arguments: structure, threads, likelihood; the nll alone, at the simulating parameters.
void BM_EngineNll_Simulated(benchmark::State& state) {
  const int structure = static_cast<int>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  const int likelihood = static_cast<int>(state.range(2));
  velmor_model* model = make_model(state, simulated(structure), structure, likelihood, threads);
  if (model == nullptr) return;
  const double rho = structure == VELMOR_EXCHANGEABLE ? simulated_exchangeable_rho : simulated_ar1_rho;
  const std::vector<double> at = {simulated_intercept, simulated_x1, simulated_x2, rho};
  for (auto _ : state) {
    double nll = 0;
    if (velmor_model_nll(model, at.data(), &nll, nullptr) != 0) state.SkipWithError(velmor_model_message(model));
    benchmark::DoNotOptimize(nll);
  }
  velmor_model_free(model);
}
BENCHMARK(BM_EngineNll_Simulated)
    ->ArgNames({"structure", "threads", "likelihood"})
    ->ArgsProduct({{VELMOR_EXCHANGEABLE, VELMOR_AR1},
                   {1, 2, 4, 8},
                   {VELMOR_LIKELIHOOD_APPROX, VELMOR_LIKELIHOOD_EXACT}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Argument: likelihood. The AR(1) fit of 100 000 clusters of 10 (binary x2) on all cores,
// from the model's default start, once; the estimates and their model-based standard
// errors (se_...) are counters beside the fit's facts.
void BM_LargeFit_SimulatedAR1(benchmark::State& state) {
  static const Data data = simulate(VELMOR_AR1, large_cluster_size, true);
  const int likelihood = static_cast<int>(state.range(0));
  velmor_model* model = make_model(state, data, VELMOR_AR1, likelihood, all_cores);
  if (model == nullptr) return;
  velmor_fit* fit = nullptr;
  for (auto _ : state) {
    velmor_fit_free(fit);
    fit = nullptr;
    if (velmor_fit_run(model, &fit) != 0) {
      state.SkipWithError(fit == nullptr ? "no memory for the fit" : velmor_fit_message(fit));
      break;
    }
  }
  if (fit != nullptr && velmor_fit_code(fit) == 0) {
    fit_counters(state, fit);
    const std::size_t p = velmor_model_parameter_count(model);
    std::vector<double> estimates(p), se(p), z(p), p_value(p), lower(p), upper(p);
    const bool has_estimates = velmor_fit_estimates(fit, estimates.data()) == 0;
    const bool has_se = velmor_fit_wald(fit, 0, se.data(), z.data(), p_value.data(), lower.data(), upper.data()) == 0;
    for (std::size_t i = 0; i < p; ++i) {
      const std::string name = velmor_fit_parameter_name(fit, i);
      if (has_estimates) state.counters[name] = estimates[i];
      if (has_se) state.counters["se_" + name] = se[i];
    }
  }
  velmor_fit_free(fit);
  velmor_model_free(model);
}
BENCHMARK(BM_LargeFit_SimulatedAR1)
    ->ArgName("likelihood")
    ->Arg(VELMOR_LIKELIHOOD_APPROX)
    ->Arg(VELMOR_LIKELIHOOD_EXACT)
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
