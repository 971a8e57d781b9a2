// Exchangeable probit models on the Ohio wheeze data (2148 observations, 537 clusters of
// 4; resp on age and smoke): one likelihood evaluation and one whole fit, for the binary
// model and for the ordinal one with two categories (category 1 = wheeze).
#include "velmor.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Ohio {
    std::vector<double> covariates;  // age, smoke; column-major
    std::vector<int> wheeze, category, ids;
    int n = 0;
    Ohio()
    {
        std::ifstream in(VELMOR_OHIO_DATA);
        std::string line;
        std::getline(in, line);  // id,age,smoke,resp
        std::vector<double> age, smoke;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, a, s, r;
            std::getline(fields, id, ',');
            std::getline(fields, a, ',');
            std::getline(fields, s, ',');
            std::getline(fields, r, ',');
            ids.push_back(std::stoi(id));
            age.push_back(std::stod(a));
            smoke.push_back(std::stod(s));
            wheeze.push_back(std::stoi(r));
            category.push_back(wheeze.back() == 1 ? 1 : 2);
        }
        n = static_cast<int>(ids.size());
        covariates = age;
        covariates.insert(covariates.end(), smoke.begin(), smoke.end());
    }
};

const Ohio &ohio()
{
    static const Ohio data;
    return data;
}

// The module variables as a driver sets them: clusters of 4 in file order.
struct ModuleState {
    std::vector<int> responses, sizes, starts;
    double **rows;
    explicit ModuleState(const std::vector<int> &response)
    {
        const Ohio &data = ohio();
        rows = dmatrix(data.n + 1, 3);
        responses.assign(data.n + 1, 0);
        for (int i = 1; i <= data.n; i++) {
            rows[i][1] = data.covariates[i - 1];
            rows[i][2] = data.covariates[i - 1 + data.n];
            responses[i] = response[i - 1];
        }
        const int clusters = data.n / 4;
        sizes.assign(clusters + 1, 4);
        starts.assign(clusters + 1, 1);
        for (int k = 1; k <= clusters; k++)
            starts[k] = 4 * (k - 1) + 1;
        nn = data.n;
        nc = 2;
        norc = 2;
        x = rows;
        y = responses.data();
        ncl = clusters;
        dvec = sizes.data();
        dstart = starts.data();
        dmax = 4;
    }
    ~ModuleState()
    {
        std::free(rows[0]);
        std::free(rows);
    }
};

void BM_nllkexch_ohio(benchmark::State &state)
{
    ModuleState module(ohio().wheeze);
    double b[] = {0, -1.11, -0.063, 0.138, 0.598}, result = 0;
    for (auto _ : state) {
        nllkexch(4, b, &result);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_nllkexch_ohio)->Unit(benchmark::kMillisecond);

void BM_nllkexchord_ohio(benchmark::State &state)
{
    ModuleState module(ohio().category);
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

} // namespace

BENCHMARK_MAIN();
