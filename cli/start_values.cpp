// The parameter vector of a fit, in the drivers' order: intercept (binary) or cut-points
// 1..K-1 (ordinal), one coefficient per covariate, then rho, or for the unstructured model
// one correlation per pair of positions r12, r13, ..., r(d-1)d. Gives each its name, the
// default start, and checks a start given on the command line.
#include "start_values.h"

#include "velmor.h"

#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr double start_rho = 0.2;  // start of every correlation parameter

int correlation_count(const ModelData &data, const Options &options)
{
    if (options.structure != Structure::unstructured)
        return 1;
    return data.common_size * (data.common_size - 1) / 2;
}

// Start correlations the likelihood admits: rho in [0, 1) (exchangeable, ordinal AR(1)) or
// (-1, 1) (binary AR(1)); unstructured ones in (-1, 1) forming a positive definite matrix.
void check_start_correlations(const std::vector<double> &start, const ModelData &data,
                              const Options &options)
{
    const double rho = start.back();
    if (options.structure == Structure::exchangeable ||
        (options.structure == Structure::ar1 && options.ordinal)) {
        if (!(rho >= 0 && rho < 1))
            throw BadInput{"--start: rho must lie in [0, 1)"};
        return;
    }
    if (options.structure == Structure::ar1) {
        if (!(rho > -1 && rho < 1))
            throw BadInput{"--start: rho must lie in (-1, 1)"};
        return;
    }
    const int d = data.common_size;
    const size_t first = start.size() - correlation_count(data, options);
    constexpr int width = cluster_size_limit + 1;
    double r[width * width] = {}, factor[width * width] = {};
    size_t next = first;
    for (int i = 1; i <= d; i++) {
        r[width * i + i] = 1;
        for (int j = i + 1; j <= d; j++) {
            const double value = start[next++];
            if (!(value > -1 && value < 1))
                throw BadInput{"--start: the correlations must lie in (-1, 1)"};
            r[width * i + j] = r[width * j + i] = value;
        }
    }
    if (pdef(r, factor, d, 1e-10) != 1)
        throw BadInput{"--start: the correlations do not form a positive definite matrix"};
}

} // namespace

std::vector<std::string> parameter_names(const ModelData &data, const Options &options)
{
    std::vector<std::string> names;
    if (options.ordinal)
        for (int c = 1; c < data.categories; c++)
            names.push_back("cut-point " + std::to_string(c));
    else
        names.push_back("intercept");
    for (const std::string &name : options.covariates)
        names.push_back(name);
    if (options.structure != Structure::unstructured) {
        names.push_back("rho");
        return names;
    }
    // r12, r13, ..., r(d-1)d; with ten or more positions r1_2, ..., r1_10, ...
    const int d = data.common_size;
    const std::string separator = d >= 10 ? "_" : "";
    for (int i = 1; i <= d; i++)
        for (int j = i + 1; j <= d; j++)
            names.push_back("r" + std::to_string(i) + separator + std::to_string(j));
    return names;
}

// Zero coefficients, every correlation 0.2, and the intercept or cut-points of the
// marginal frequencies: Phi^-1 of the share of events, or of the cumulative shares.
std::vector<double> default_start(const ModelData &data, const Options &options)
{
    std::vector<double> start;
    int fault = 0;
    if (options.ordinal) {
        double cumulative = 0;
        for (int c = 1; c < data.categories; c++) {
            cumulative += data.category_share[c - 1];
            start.push_back(gauinv(cumulative, &fault));
        }
    } else {
        start.push_back(gauinv(data.category_share[0], &fault));
    }
    start.insert(start.end(), data.n_cov, 0.0);
    start.insert(start.end(), correlation_count(data, options), start_rho);
    return start;
}

void check_start(const std::vector<double> &start, const std::vector<std::string> &names,
                 const ModelData &data, const Options &options)
{
    if (start.size() != names.size())
        throw BadInput{"--start needs " + std::to_string(names.size()) + " values (" +
                       joined(names, ", ") + "), got " + std::to_string(start.size())};
    for (double v : start)
        if (!std::isfinite(v))
            throw BadInput{"--start: every value must be a finite number"};
    check_start_correlations(start, data, options);
    if (options.ordinal)
        for (int c = 2; c < data.categories; c++)
            if (!(start[c - 1] > start[c - 2]))
                throw BadInput{"--start: the cut-points must increase"};
}
