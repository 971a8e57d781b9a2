// The data of a fit (see data_input.h). A CSV file becomes the engine's arrays: the
// response as 0/1 or categories 1..K (every category present, both values for a binary
// response), covariates as finite numbers in a row-major matrix, cluster ids as the
// integers they are, or numbered 1, 2, ... by their first appearance when any id is not
// an integer written plainly (ids are compared as text), and with --position and
// --weights a finite position and a positive weight per row. A factor (--factor) becomes
// treatment contrasts: its distinct values sorted (as numbers when every one is a
// number, equal numbers one level; else as text, byte by byte), the first the reference,
// and a 0/1 column named COL[T.level] for each other level. A missing value (an empty
// field, NA or NaN in any case) in a column the model uses is refused, naming its line
// and column, unless --drop-missing is given: its rows are then left out and counted.
// Without a position column the rows of a cluster must be contiguous, and their order in
// the file is their order in the cluster (positions 1, 2, ...); with one, rows and
// clusters may come in any order, and AR(1) and unstructured clusters need distinct
// positions. A weight belongs to its cluster: the same on each of its rows. AR(1) and
// unstructured clusters have at most 50 observations (19 with the approx likelihood);
// unstructured clusters may differ in size (a pair of positions has one correlation,
// whichever clusters hold it). Every refusal names the file, and where it can the line
// and column; what the engine refuses beyond these (constant or collinear covariates
// among them) it says itself, after the file's name.
#include "data_input.h"

#include "csv_table.h"

#include "velmor_engine.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <utility>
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

// True when text is an integer written as std::to_string writes it ("12", "-3"; not
// "012", "+3" or "1.0"), so that equal values are equal texts; its value in value.
bool integer_text(const std::string &text, int64_t &value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || std::to_string(parsed) != text)
        return false;
    value = parsed;
    return true;
}

// A missing value: an empty field, NA or NaN (in any case).
bool is_missing(const std::string &text)
{
    std::string lower;
    for (char c : text)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.empty() || lower == "na" || lower == "nan";
}

// The rows of the table without a missing value in any of the used columns. Without
// --drop-missing the first missing value is refused, naming its line and column.
CsvTable without_missing(const CsvTable &table, const std::string &path,
                         std::vector<size_t> used, const Options &options, size_t &dropped)
{
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    CsvTable kept;
    kept.header = table.header;
    dropped = 0;
    for (size_t r = 0; r < table.rows.size(); r++) {
        bool missing = false;
        for (size_t column : used) {
            const std::string &text = table.rows[r][column];
            if (!is_missing(text))
                continue;
            if (!options.drop_missing)
                throw BadInput{place(path, table, r, column) + "missing value (" +
                               (text.empty() ? std::string("empty field") : "'" + text + "'") +
                               "); rows with a missing value are dropped only with --drop-missing"};
            missing = true;
        }
        if (missing) {
            dropped++;
            continue;
        }
        kept.rows.push_back(table.rows[r]);
        kept.lines.push_back(table.lines[r]);
    }
    if (kept.rows.empty())
        throw BadInput{path + ": no observations left: each of the " + std::to_string(dropped) +
                       " rows has a missing value in a column of the model"};
    return kept;
}

// A factor's levels: the distinct values of its column, sorted, and the level of each row.
struct Levels {
    std::vector<std::string> names;  // sorted; the first is the reference
    std::vector<size_t> of_row;
};

bool finite_number(const std::string &text, double &value)
{
    char *end = nullptr;
    value = std::strtod(text.c_str(), &end);
    return !text.empty() && *end == '\0' && std::isfinite(value);
}

Levels factor_levels(const CsvTable &table, const std::string &path, size_t column)
{
    std::vector<std::string> texts;  // distinct, in order of appearance
    std::set<std::string> seen;
    bool numeric = true;
    for (const auto &row : table.rows) {
        const std::string &text = row[column];
        if (seen.insert(text).second) {
            texts.push_back(text);
            double value = 0;
            numeric = numeric && finite_number(text, value);
        }
    }
    // Sorted: numbers by value (equal values one level, named as first written), else text.
    std::map<std::string, size_t> level_of_text;
    Levels levels;
    if (numeric) {
        std::map<double, std::vector<std::string>> by_value;
        for (const std::string &text : texts) {
            double value = 0;
            finite_number(text, value);
            by_value[value].push_back(text);
        }
        for (const auto &level : by_value) {
            for (const std::string &text : level.second)
                level_of_text[text] = levels.names.size();
            levels.names.push_back(level.second.front());
        }
    } else {
        std::vector<std::string> sorted = texts;
        std::sort(sorted.begin(), sorted.end());
        for (const std::string &text : sorted) {
            level_of_text[text] = levels.names.size();
            levels.names.push_back(text);
        }
    }
    if (levels.names.size() < 2)
        throw BadInput{path + ": the factor '" + table.header[column] + "' takes the single level '" +
                       levels.names.front() + "'; a factor needs two or more levels"};
    for (const auto &row : table.rows)
        levels.of_row.push_back(level_of_text[row[column]]);
    return levels;
}

const char *structure_words(int structure)
{
    return structure == VELMOR_AR1 ? "an AR(1)" : "an unstructured";
}

// AR(1) and unstructured: no cluster above the likelihood's limit (50 observations, 19 for
// the approx), reported at its first row.
void check_cluster_sizes(const std::vector<size_t> &sizes, const std::vector<size_t> &first_rows,
                         const CsvTable &table, const std::string &path, size_t cluster,
                         const Options &options)
{
    if (options.structure != VELMOR_AR1 && options.structure != VELMOR_UNSTRUCTURED)
        return;
    const bool approx = options.likelihood == "approx";
    const size_t limit = approx ? approx_cluster_size_limit : exact_cluster_size_limit;
    for (size_t k = 0; k < sizes.size(); k++)
        if (sizes[k] > limit) {
            const size_t row = first_rows[k];
            throw BadInput{place(path, table, row, cluster) + "cluster '" + table.rows[row][cluster] +
                           "' has " + std::to_string(sizes[k]) + " observations; " +
                           structure_words(options.structure) + " model allows at most " +
                           std::to_string(limit) + " under the " + options.likelihood + " likelihood"};
        }
}

// AR(1) and unstructured models index the correlation by position: two rows of a cluster
// may not share one.
void check_distinct_positions(const ModelData &data, const CsvTable &table, const std::string &path,
                              size_t cluster, size_t position, const Options &options)
{
    if (options.structure != VELMOR_AR1 && options.structure != VELMOR_UNSTRUCTURED)
        return;
    std::map<std::pair<int64_t, double>, size_t> row_of;
    for (size_t r = 0; r < data.n_obs; r++) {
        const auto key = std::make_pair(data.clusters[r], data.positions[r]);
        const auto seen = row_of.emplace(key, r);
        if (!seen.second)
            throw BadInput{place(path, table, r, position) + "cluster '" + table.rows[r][cluster] +
                           "' has position " + table.rows[r][position] + " also on line " +
                           std::to_string(table.lines[seen.first->second]) + "; " +
                           structure_words(options.structure) +
                           " model needs distinct positions within a cluster"};
    }
}

// Weights: positive, and the same on every row of a cluster.
void check_weights(const ModelData &data, const CsvTable &table, const std::string &path,
                   size_t cluster, size_t weight)
{
    std::map<int64_t, size_t> first_row_of;
    for (size_t r = 0; r < data.n_obs; r++) {
        if (!(data.weights[r] > 0))
            throw BadInput{place(path, table, r, weight) + "'" + table.rows[r][weight] +
                           "' is not a positive weight"};
        const auto seen = first_row_of.emplace(data.clusters[r], r);
        const size_t first = seen.first->second;
        if (data.weights[r] != data.weights[first])
            throw BadInput{place(path, table, r, weight) + "the weight " + table.rows[r][weight] +
                           " of cluster '" + table.rows[r][cluster] + "' differs from " +
                           table.rows[first][weight] + " on line " + std::to_string(table.lines[first]) +
                           "; a weight belongs to a cluster, the same on each of its rows"};
    }
}

bool is_factor(const Options &options, const std::string &column)
{
    return std::find(options.factors.begin(), options.factors.end(), column) != options.factors.end();
}

ModelData model_data(const CsvTable &file, const std::string &path, const Options &options)
{
    if (file.rows.empty())
        throw BadInput{path + ": no observations (the file has a header row only)"};
    if (file.rows.size() > static_cast<size_t>(INT_MAX / 2))
        throw BadInput{path + ": too many observations"};
    const size_t response = column_index(file, path, options.response);
    const size_t cluster = column_index(file, path, options.cluster);
    std::vector<size_t> covariates;
    for (const std::string &name : options.covariates)
        covariates.push_back(column_index(file, path, name));
    const bool has_position = !options.position.empty(), has_weight = !options.weights.empty();
    const size_t position = has_position ? column_index(file, path, options.position) : 0;
    const size_t weight = has_weight ? column_index(file, path, options.weights) : 0;

    std::vector<size_t> used = covariates;
    used.push_back(response);
    used.push_back(cluster);
    if (has_position)
        used.push_back(position);
    if (has_weight)
        used.push_back(weight);
    ModelData data;
    const CsvTable table = without_missing(file, path, used, options, data.rows_dropped);

    // The covariate matrix: a column per number, a column per level but the first of a
    // factor.
    std::vector<Levels> levels(covariates.size());
    for (size_t j = 0; j < covariates.size(); j++) {
        const std::string &name = options.covariates[j];
        if (!is_factor(options, name)) {
            data.column_names.push_back(name);
            continue;
        }
        levels[j] = factor_levels(table, path, covariates[j]);
        const std::vector<std::string> &names = levels[j].names;
        data.factors.push_back({name, names.front(), names.size()});
        for (size_t l = 1; l < names.size(); l++)
            data.column_names.push_back(name + "[T." + names[l] + "]");
    }
    const size_t width = data.column_names.size();
    data.n_obs = table.rows.size();
    data.covariates.resize(data.n_obs * width);
    data.responses.resize(data.n_obs);
    data.clusters.resize(data.n_obs);
    if (has_position)
        data.positions.resize(data.n_obs);
    if (has_weight)
        data.weights.resize(data.n_obs);

    // Clusters numbered by the first appearance of their ids (compared as text), or the
    // ids themselves when all are integers written plainly; without positions an id may not
    // come back after another.
    std::map<std::string, size_t> number_of;
    std::vector<size_t> sizes, first_rows;
    std::vector<int64_t> id_values(data.n_obs);
    bool integer_ids = true;  // every id an integer in its plain form
    for (size_t r = 0; r < data.n_obs; r++) {
        const std::string &id = table.rows[r][cluster];
        const auto seen = number_of.find(id);
        if (seen == number_of.end()) {
            number_of[id] = sizes.size();
            sizes.push_back(0);
            first_rows.push_back(r);
        } else if (!has_position && id != table.rows[r - 1][cluster]) {
            throw BadInput{place(path, table, r, cluster) + "the observations of cluster '" + id +
                           "' are not contiguous (it also occurs on line " +
                           std::to_string(table.lines[first_rows[seen->second]]) +
                           "); sort the rows by cluster, or give their order with --position"};
        }
        const size_t k = number_of[id];
        sizes[k]++;
        data.clusters[r] = static_cast<int64_t>(k + 1);
        integer_ids = integer_ids && integer_text(id, id_values[r]);

        double *x = data.covariates.data() + r * width;
        for (size_t j = 0; j < covariates.size(); j++) {
            if (levels[j].names.empty()) {
                *x++ = number(path, table, r, covariates[j]);
                continue;
            }
            for (size_t l = 1; l < levels[j].names.size(); l++)
                *x++ = levels[j].of_row[r] == l ? 1.0 : 0.0;
        }
        if (has_position)
            data.positions[r] = number(path, table, r, position);
        if (has_weight)
            data.weights[r] = number(path, table, r, weight);

        const double value = number(path, table, r, response);
        if (options.ordinal) {
            if (value != std::floor(value) || value < 1 || value > largest_category)
                throw BadInput{place(path, table, r, response) + "'" + table.rows[r][response] +
                               "' is not an ordinal category 1, 2, ..., K"};
        } else if (value != 0 && value != 1) {
            throw BadInput{place(path, table, r, response) + "'" + table.rows[r][response] +
                           "' is not a binary response 0 or 1"};
        }
        data.responses[r] = value;
    }
    data.n_clusters = sizes.size();
    if (integer_ids)
        data.clusters = id_values;  // the engine's messages then name the file's ids
    data.largest_cluster = *std::max_element(sizes.begin(), sizes.end());

    // Categories: binary needs both values; ordinal 1..K with every category present.
    const int top = static_cast<int>(*std::max_element(data.responses.begin(), data.responses.end()));
    data.categories = options.ordinal ? top : 2;
    std::vector<size_t> counts(options.ordinal ? top + 1 : 2, 0);
    for (double c : data.responses)
        counts[static_cast<int>(c)]++;
    if (options.ordinal) {
        if (top < 2)
            throw BadInput{path + ": the response '" + options.response +
                           "' takes a single category only; an ordinal fit needs two or more"};
        for (int c = 1; c <= top; c++)
            if (counts[c] == 0)
                throw BadInput{path + ": category " + std::to_string(c) + " of the response '" +
                               options.response + "' does not occur; the categories must be 1.." +
                               std::to_string(top) + ", each present"};
    } else if (counts[0] == 0 || counts[1] == 0) {
        throw BadInput{path + ": the response '" + options.response + "' takes the single value " +
                       std::to_string(counts[1] ? 1 : 0) + " only; a binary fit needs both 0 and 1"};
    }
    check_cluster_sizes(sizes, first_rows, table, path, cluster, options);
    if (has_position)
        check_distinct_positions(data, table, path, cluster, position, options);
    if (has_weight)
        check_weights(data, table, path, cluster, weight);
    return data;
}

} // namespace

namespace {

void add_factors(Options &options);

void choose_columns(Options &options)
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

void add_factors(Options &options)
{
    for (const std::string &factor : options.factors)
        if (std::find(options.covariates.begin(), options.covariates.end(), factor) ==
            options.covariates.end())
            options.covariates.push_back(factor);
}

} // namespace

void choose_data(Options &options)
{
    choose_columns(options);
    add_factors(options);
}

ModelData read_model_data(const Options &options)
{
    CsvTable table;
    std::string error;
    if (!read_csv(options.data, table, error))
        throw BadInput{error};
    return model_data(table, options.data, options);
}
