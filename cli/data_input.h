// The data of a fit: a CSV file read and checked into the arrays the engine takes, or the
// bundled Ohio wheeze data when no file is named.
#pragma once

#include "fit_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The most observations an AR(1) or unstructured cluster may have: the exact likelihood's
// limit, and the first-order approximation's.
constexpr size_t exact_cluster_size_limit = 50;
constexpr size_t approx_cluster_size_limit = 19;

// A categorical covariate expanded to treatment contrasts: one 0/1 column per level but
// the reference (the first level in sorted order).
struct FactorColumns {
    std::string column;
    std::string reference;
    size_t levels = 0;
};

// The model data in the engine's layout.
struct ModelData {
    std::vector<std::string> column_names;  // of the covariate matrix (factors expanded)
    std::vector<FactorColumns> factors;
    std::vector<double> responses;   // 0/1, or categories 1..K
    std::vector<double> covariates;  // n x p, row-major
    std::vector<int64_t> clusters;   // the ids, or 1, 2, ... in the order they first appear
    std::vector<double> positions;   // per row with --position, else empty
    std::vector<double> weights;     // per row with --weights, else empty
    size_t n_obs = 0, n_clusters = 0, largest_cluster = 0;
    size_t rows_dropped = 0;  // rows of the file left out for a missing value
    int categories = 0;  // 2 for binary
};

// Without a data file: the bundled Ohio data, resp ~ age + smoke by id unless other
// columns are named. With one: throws BadInput unless a response and a cluster are named.
// A factor not among the covariates joins them, last.
void choose_data(Options &options);

// Reads options.data and checks it for options.structure; throws BadInput naming the
// file, line and column of the first fault.
ModelData read_model_data(const Options &options);
