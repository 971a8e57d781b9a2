// The data of a fit (see data_input.h). A CSV file becomes the drivers' arrays: the
// response as 0/1 or categories 1..K (every category present, both values for a binary
// response), covariates as finite numbers in a column-major matrix, clusters as runs of
// equal ids (compared as text) numbered 1, 2, ... An id that comes back after another is
// refused, as are AR(1) clusters of more than 19 observations and, for the unstructured
// model, clusters not all of one size or larger than 19. Every refusal names the file,
// and where it can the line and column.
#include "data_input.h"

#include "csv_table.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int largest_category = 1000;  // an ordinal response above this is not a category

std::string executable_dir()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    path[length] = '\0';
    std::string text(path);
    return text.substr(0, text.rfind('/'));
}

bool readable(const std::string &path)
{
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

// The bundled Ohio data: beside the executable, else in the source tree it was built from.
std::string bundled_data()
{
    const std::string beside = executable_dir() + "/data/ohio.csv";
    if (readable(beside))
        return beside;
    return VELMOR_OHIO_DATA;
}

size_t column_index(const CsvTable &table, const std::string &path, const std::string &name)
{
    size_t found = table.header.size(), count = 0;
    for (size_t c = 0; c < table.header.size(); c++)
        if (table.header[c] == name) {
            if (count++ == 0)
                found = c;
        }
    if (count == 1)
        return found;
    if (count > 1)
        throw BadInput{path + ":1: the column name '" + name + "' occurs " +
                       std::to_string(count) + " times in the header"};
    throw BadInput{path + ":1: no column named '" + name + "' (the columns are: " +
                   joined(table.header, ", ") + ")"};
}

std::string place(const std::string &path, const CsvTable &table, size_t row, size_t column)
{
    return path + ":" + std::to_string(table.lines[row]) + ": column " + std::to_string(column + 1) +
           " (" + table.header[column] + "): ";
}

double number(const std::string &path, const CsvTable &table, size_t row, size_t column)
{
    const std::string &text = table.rows[row][column];
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    while (end && (*end == ' ' || *end == '\t'))
        end++;
    if (text.empty() || end == begin || *end != '\0')
        throw BadInput{place(path, table, row, column) + "'" + text + "' is not a number"};
    if (!std::isfinite(value))
        throw BadInput{place(path, table, row, column) + "'" + text + "' is not a finite number"};
    return value;
}

// "<place>: cluster '<id>' has <m> observations", at the first row of cluster k.
std::string cluster_has(const ModelData &data, const CsvTable &table, const std::string &path,
                        size_t cluster, size_t k)
{
    const size_t row = data.cluster_first_row[k];
    return place(path, table, row, cluster) + "cluster '" + table.rows[row][cluster] + "' has " +
           std::to_string(data.cluster_sizes[k]) + " observations";
}

// AR(1): no cluster above 19 observations. Unstructured: every cluster of the size of the
// first (the library would fit the data as consecutive blocks of that size), at most 19.
void check_cluster_sizes(ModelData &data, const CsvTable &table, const std::string &path,
                         size_t cluster, const Options &options)
{
    if (options.structure == Structure::ar1) {
        for (size_t k = 0; k < data.cluster_sizes.size(); k++)
            if (data.cluster_sizes[k] > cluster_size_limit)
                throw BadInput{cluster_has(data, table, path, cluster, k) +
                               "; an AR(1) model allows at most " +
                               std::to_string(cluster_size_limit)};
    }
    if (options.structure != Structure::unstructured)
        return;
    const int size = data.cluster_sizes[0];
    for (size_t k = 1; k < data.cluster_sizes.size(); k++)
        if (data.cluster_sizes[k] != size)
            throw BadInput{cluster_has(data, table, path, cluster, k) +
                           " where the first cluster has " + std::to_string(size) +
                           "; an unstructured model needs clusters all of one size"};
    if (size > cluster_size_limit)
        throw BadInput{path + ": the clusters have " + std::to_string(size) +
                       " observations each; an unstructured model allows at most " +
                       std::to_string(cluster_size_limit)};
    data.common_size = size;
}

ModelData model_data(const CsvTable &table, const std::string &path, const Options &options)
{
    if (table.rows.empty())
        throw BadInput{path + ": no observations (the file has a header row only)"};
    if (table.rows.size() > static_cast<size_t>(INT_MAX / 2))
        throw BadInput{path + ": too many observations"};
    const size_t response = column_index(table, path, options.response);
    const size_t cluster = column_index(table, path, options.cluster);
    std::vector<size_t> covariates;
    for (const std::string &name : options.covariates)
        covariates.push_back(column_index(table, path, name));

    ModelData data;
    data.n_obs = static_cast<int>(table.rows.size());
    data.n_cov = static_cast<int>(covariates.size());
    data.covariates.resize(static_cast<size_t>(data.n_obs) * covariates.size());
    data.responses.resize(data.n_obs);
    data.clusters.resize(data.n_obs);

    // Clusters: runs of equal ids (compared as text); an id may not come back later.
    std::map<std::string, size_t> first_row_of;
    int size = 0;
    for (size_t r = 0; r < table.rows.size(); r++) {
        const std::string &id = table.rows[r][cluster];
        if (r == 0 || id != table.rows[r - 1][cluster]) {
            const auto seen = first_row_of.find(id);
            if (seen != first_row_of.end())
                throw BadInput{place(path, table, r, cluster) + "the observations of cluster '" + id +
                               "' are not contiguous (it also occurs on line " +
                               std::to_string(table.lines[seen->second]) +
                               "); sort the rows by cluster"};
            first_row_of[id] = r;
            data.n_clusters++;
            data.cluster_sizes.push_back(0);
            data.cluster_first_row.push_back(r);
            size = 0;
        }
        size++;
        data.cluster_sizes.back() = size;
        data.largest_cluster = std::max(data.largest_cluster, size);
        data.clusters[r] = data.n_clusters;

        for (size_t j = 0; j < covariates.size(); j++)
            data.covariates[r + j * table.rows.size()] = number(path, table, r, covariates[j]);

        const double value = number(path, table, r, response);
        if (options.ordinal) {
            if (value != std::floor(value) || value < 1 || value > largest_category)
                throw BadInput{place(path, table, r, response) + "'" + table.rows[r][response] +
                               "' is not an ordinal category 1, 2, ..., K"};
        } else if (value != 0 && value != 1) {
            throw BadInput{place(path, table, r, response) + "'" + table.rows[r][response] +
                           "' is not a binary response 0 or 1"};
        }
        data.responses[r] = static_cast<int>(value);
    }

    // Categories: binary needs both values; ordinal 1..K with every category present.
    const int top = *std::max_element(data.responses.begin(), data.responses.end());
    data.categories = options.ordinal ? top : 2;
    std::vector<int> counts(options.ordinal ? top + 1 : 2, 0);
    for (int c : data.responses)
        counts[c]++;
    if (options.ordinal) {
        if (top < 2)
            throw BadInput{path + ": the response '" + options.response +
                           "' takes a single category only; an ordinal fit needs two or more"};
        for (int c = 1; c <= top; c++)
            if (counts[c] == 0)
                throw BadInput{path + ": category " + std::to_string(c) + " of the response '" +
                               options.response + "' does not occur; the categories must be 1.." +
                               std::to_string(top) + ", each present"};
        for (int c = 1; c <= top; c++)
            data.category_share.push_back(static_cast<double>(counts[c]) / data.n_obs);
    } else {
        if (counts[0] == 0 || counts[1] == 0)
            throw BadInput{path + ": the response '" + options.response + "' takes the single value " +
                           std::to_string(counts[1] ? 1 : 0) + " only; a binary fit needs both 0 and 1"};
        data.category_share.push_back(static_cast<double>(counts[1]) / data.n_obs);
    }
    check_cluster_sizes(data, table, path, cluster, options);
    return data;
}

} // namespace

void choose_data(Options &options)
{
    if (!options.data.empty()) {
        if (options.response.empty() || options.cluster.empty())
            throw BadInput{"a data file needs --response COL and --cluster COL"};
        return;
    }
    options.data = bundled_data();
    if (options.response.empty())
        options.response = "resp";
    if (options.cluster.empty())
        options.cluster = "id";
    if (options.covariates.empty())
        options.covariates = {"age", "smoke"};
}

ModelData read_model_data(const Options &options)
{
    CsvTable table;
    std::string error;
    if (!read_csv(options.data, table, error))
        throw BadInput{error};
    return model_data(table, options.data, options);
}
