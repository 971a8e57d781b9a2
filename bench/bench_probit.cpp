// Probit models: one likelihood evaluation and one whole fit of each. Exchangeable: the
// Ohio wheeze data (2148 observations, 537 clusters of 4; resp on age and smoke), binary
// and as an ordinal response with two categories (category 1 = wheeze). AR(1) and
// unstructured: the Ohio data (binary) and the Koch ratings (288 observations, 72
// clusters of 4, three categories; y on day and trt), near their estimates. One fit is
// also run from four threads at once, which the drivers' lock serialises.
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// A data set of four columns, id, two covariates and the response (header row first), as
// the drivers take it: covariates column-major.
struct ClusteredData {
    std::vector<double> covariates;
    std::vector<int> response, ids;
    int n = 0;
    explicit ClusteredData(const std::string &path)
    {
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        std::vector<double> first, second;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, u, v, r;
            std::getline(fields, id, ',');
            std::getline(fields, u, ',');
            std::getline(fields, v, ',');
            std::getline(fields, r, ',');
            ids.push_back(std::stoi(id));
            first.push_back(std::stod(u));
            second.push_back(std::stod(v));
            response.push_back(std::stoi(r));
        }
        n = static_cast<int>(ids.size());
        covariates = first;
        covariates.insert(covariates.end(), second.begin(), second.end());
    }
};

// The Ohio data (id, age, smoke, resp), with wheeze also as an ordinal response with two
// categories (category 1 = wheeze).
struct Ohio : ClusteredData {
    std::vector<int> &wheeze = response;
    std::vector<int> category;
    Ohio() : ClusteredData(VELMOR_OHIO_DATA)
    {
        for (int r : wheeze)
            category.push_back(r == 1 ? 1 : 2);
    }
};

// The Koch ratings (id, day, trt, y), next to the Ohio data.
struct Koch : ClusteredData {
    std::vector<int> &rating = response;
    Koch() : ClusteredData(koch_path()) {}
    static std::string koch_path()
    {
        const std::string ohio_path = VELMOR_OHIO_DATA;
        return ohio_path.substr(0, ohio_path.rfind('/') + 1) + "koch.csv";
    }
};

const Ohio &ohio()
{
    static const Ohio data;
    return data;
}

const Koch &koch()
{
    static const Koch data;
    return data;
}

// The module variables of a data set in clusters of 4, as a driver sets them (d = 4 for
// the unstructured models).
struct ClustersOfFour {
    std::vector<int> responses, sizes, starts;
    double **rows;
    ClustersOfFour(const std::vector<double> &covariates, const std::vector<int> &response,
                   int categories)
    {
        const int n = static_cast<int>(response.size());
        rows = dmatrix(n + 1, 3);
        responses.assign(n + 1, 0);
        for (int i = 1; i <= n; i++) {
            rows[i][1] = covariates[i - 1];
            rows[i][2] = covariates[i - 1 + n];
            responses[i] = response[i - 1];
        }
        const int clusters = n / 4;
        sizes.assign(clusters + 1, 4);
        starts.assign(clusters + 1, 1);
        for (int k = 1; k <= clusters; k++)
            starts[k] = 4 * (k - 1) + 1;
        nn = n;
        nc = 2;
        norc = categories;
        x = rows;
        y = responses.data();
        ncl = clusters;
        dvec = sizes.data();
        dstart = starts.data();
        dmax = 4;
        d = 4;
    }
    ~ClustersOfFour()
    {
        std::free(rows[0]);
        std::free(rows);
    }
};

void BM_nllkexch_ohio(benchmark::State &state)
{
    ClustersOfFour module(ohio().covariates, ohio().wheeze, 2);
    double b[] = {0, -1.11, -0.063, 0.138, 0.598}, result = 0;
    for (auto _ : state) {
        nllkexch(4, b, &result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_nllkexch_ohio)->Unit(benchmark::kMillisecond);

void BM_nllkexchord_ohio(benchmark::State &state)
{
    ClustersOfFour module(ohio().covariates, ohio().category, 2);
    double b[] = {0, -1.11, -0.063, 0.138, 0.598}, result = 0;
    for (auto _ : state) {
        nllkexchord(4, b, &result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_nllkexchord_ohio)->Unit(benchmark::kMillisecond);

void fit_ohio(benchmark::State &state, bool ordinal)
{
    const Ohio &data = ohio();
    const int n_cov = 2, categories = 2, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<double> b = {-1, 0, 0, 0.2}, covariance(16);
        double nllk = 0;
        if (ordinal)
            ordprobitexch(data.covariates.data(), data.category.data(), data.ids.data(), &data.n,
                          &n_cov, &categories, &data.n, &maxfn, &print, &h, b.data(), &nllk,
                          covariance.data());
        else
            velmorexch(data.covariates.data(), data.wheeze.data(), data.ids.data(), &data.n,
                       &n_cov, &data.n, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
        benchmark::DoNotOptimize(nllk);
    }
}

void BM_velmorexch_ohio(benchmark::State &state) { fit_ohio(state, false); }
BENCHMARK(BM_velmorexch_ohio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ordprobitexch_ohio(benchmark::State &state) { fit_ohio(state, true); }
BENCHMARK(BM_ordprobitexch_ohio)->Unit(benchmark::kMillisecond)->Iterations(3);

// Four threads fitting at once, each iteration the wall time of all four: the drivers'
// lock runs the fits one after another, so it is about four single fits.
void BM_velmorexch_ohio_four_threads(benchmark::State &state)
{
    const Ohio &data = ohio();
    const int n_cov = 2, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<std::thread> fits;
        for (int t = 0; t < 4; t++) {
            fits.emplace_back([&] {
                std::vector<double> b = {-1, 0, 0, 0.2}, covariance(16);
                double nllk = 0;
                velmorexch(data.covariates.data(), data.wheeze.data(), data.ids.data(),
                           &data.n, &n_cov, &data.n, &maxfn, &print, &h, b.data(), &nllk,
                           covariance.data());
                benchmark::DoNotOptimize(nllk);
            });
        }
        for (std::thread &fit : fits)
            fit.join();
    }
}
BENCHMARK(BM_velmorexch_ohio_four_threads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// ---- AR(1) and unstructured models ----

void evaluate(benchmark::State &state, void (*likelihood)(int, double *, double *), bool ordinal,
              std::vector<double> b1)
{
    ClustersOfFour module(ordinal ? koch().covariates : ohio().covariates,
                          ordinal ? koch().rating : ohio().wheeze, 3);
    std::vector<double> b(b1.size() + 1);
    for (size_t i = 0; i < b1.size(); i++)
        b[i + 1] = b1[i];
    double result = 0;
    for (auto _ : state) {
        likelihood(static_cast<int>(b1.size()), b.data(), &result);
        benchmark::DoNotOptimize(result);
    }
}

void BM_nllkar1_ohio(benchmark::State &state)
{
    evaluate(state, nllkar1, false, {-1.12, -0.065, 0.132, 0.672});
}
BENCHMARK(BM_nllkar1_ohio)->Unit(benchmark::kMillisecond);

void BM_nllkunstr_ohio(benchmark::State &state)
{
    evaluate(state, nllkunstr, false, {-1.11, -0.064, 0.133, 0.58, 0.52, 0.58, 0.68, 0.55, 0.63});
}
BENCHMARK(BM_nllkunstr_ohio)->Unit(benchmark::kMillisecond);

void BM_nllkarord_koch(benchmark::State &state)
{
    evaluate(state, nllkarord, true, {-2.11, -0.50, 0.12, 0.68, 0.45});
}
BENCHMARK(BM_nllkarord_koch)->Unit(benchmark::kMillisecond);

void BM_nllkunstrord_koch(benchmark::State &state)
{
    evaluate(state, nllkunstrord, true,
             {-2.05, -0.41, 0.113, 0.70, 0.38, 0.72, 0.22, 0.37, 0.49, 0.15});
}
BENCHMARK(BM_nllkunstrord_koch)->Unit(benchmark::kMillisecond);

// Whole fits from the default start of the command line: intercept or cut-points of the
// marginal frequencies, zero coefficients, correlations 0.2.
void BM_velmorar_ohio(benchmark::State &state)
{
    const Ohio &data = ohio();
    const int n_cov = 2, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<double> b = {-1, 0, 0, 0.2}, covariance(16);
        double nllk = 0;
        velmorar(data.covariates.data(), data.wheeze.data(), data.ids.data(), &data.n, &n_cov,
                 &data.n, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
        benchmark::DoNotOptimize(nllk);
    }
}
BENCHMARK(BM_velmorar_ohio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_velmorunstr_ohio(benchmark::State &state)
{
    const Ohio &data = ohio();
    const int n_cov = 2, size = 4, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<double> b = {-1, 0, 0, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}, covariance(81);
        double nllk = 0;
        velmorunstr(data.covariates.data(), data.wheeze.data(), data.ids.data(), &data.n, &n_cov,
                    &size, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
        benchmark::DoNotOptimize(nllk);
    }
}
BENCHMARK(BM_velmorunstr_ohio)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ordprobitar_koch(benchmark::State &state)
{
    const Koch &data = koch();
    const int n_cov = 2, categories = 3, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<double> b = {-0.6, 0.6, 0, 0, 0.2}, covariance(25);
        double nllk = 0;
        ordprobitar(data.covariates.data(), data.rating.data(), data.ids.data(), &data.n, &n_cov,
                    &categories, &data.n, &maxfn, &print, &h, b.data(), &nllk, covariance.data());
        benchmark::DoNotOptimize(nllk);
    }
}
BENCHMARK(BM_ordprobitar_koch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ordprobitunstr_koch(benchmark::State &state)
{
    const Koch &data = koch();
    const int n_cov = 2, categories = 3, size = 4, maxfn = 1000, print = 0;
    const double h = 1e-4;
    for (auto _ : state) {
        std::vector<double> b = {-0.6, 0.6, 0, 0, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2}, covariance(100);
        double nllk = 0;
        ordprobitunstr(data.covariates.data(), data.rating.data(), data.ids.data(), &data.n,
                       &n_cov, &categories, &size, &maxfn, &print, &h, b.data(), &nllk,
                       covariance.data());
        benchmark::DoNotOptimize(nllk);
    }
}
BENCHMARK(BM_ordprobitunstr_koch)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

BENCHMARK_MAIN();
