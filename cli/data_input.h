// The data of a fit: a CSV file read and checked into the arrays the library's drivers
// take, or the bundled Ohio wheeze data when no file is named.
#pragma once

#include "fit_types.h"

#include <cstddef>
#include <string>
#include <vector>

// The most observations an AR(1) or unstructured cluster may have (the size of the
// library's correlation arrays).
constexpr int cluster_size_limit = 19;

// The model data in the drivers' layout.
struct ModelData {
    std::vector<double> covariates;  // n x p, column-major
    std::vector<int> responses;
    std::vector<int> clusters;       // cluster number 1..ncl of each observation
    int n_obs = 0, n_cov = 0, n_clusters = 0, largest_cluster = 0, categories = 0;
    std::vector<double> category_share;  // ordinal: share of each category 1..K; binary: of 1
    std::vector<int> cluster_sizes;          // observations of each cluster
    std::vector<size_t> cluster_first_row;   // its first row in the table
    int common_size = 0;                     // the size of every cluster (unstructured)
};

// Without a data file: the bundled Ohio data, resp ~ age + smoke by id unless other
// columns are named. With one: throws BadInput unless a response and a cluster are named.
void choose_data(Options &options);

// Reads options.data and checks it for options.structure; throws BadInput naming the
// file, line and column of the first fault.
ModelData read_model_data(const Options &options);
