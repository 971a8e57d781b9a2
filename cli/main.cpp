// velmor fit: maximum-likelihood fit of a multivariate probit model (binary, or ordinal
// with --ordinal) with exchangeable, AR(1) or unstructured latent correlation (--model) to
// clustered data in a CSV file, through the library's fitting drivers. Prints the
// estimates with standard errors and z values, the negative log-likelihood, the counts
// and the minimiser's end code in words. Input that cannot be fitted (among it clusters
// of more than 19 observations for AR(1), and clusters not all of one size for the
// unstructured model) is reported on standard error with file, line and column, and exit
// status 2. Without a data file the bundled Ohio wheeze data are fitted (resp ~ age +
// smoke, by id).
#include "csv_table.h"
#include "stdout_tap.h"

#include "velmor.h"

#include <CLI/CLI.hpp>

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

constexpr int exit_bad_input = 2;
constexpr int exit_fit_failed = 1;
constexpr int largest_category = 1000;  // an ordinal response above this is not a category
constexpr double start_rho = 0.2;          // start of every correlation parameter
constexpr int largest_cluster = 19;        // AR(1) and unstructured correlation arrays

enum class Structure { exchangeable, ar1, unstructured };

struct Options {
    std::string data;
    std::string response, cluster;
    std::vector<std::string> covariates;
    bool ordinal = false;
    std::string model = "exch";
    Structure structure = Structure::exchangeable;
    int maxfn = 1000;
    double step = 1e-4;
    std::vector<double> start;
    bool trace = false;
};

// Thrown with the message for standard error when the input cannot be fitted.
struct BadInput {
    std::string message;
};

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
    std::string columns;
    for (const std::string &h : table.header)
        columns += (columns.empty() ? "" : ", ") + h;
    if (count > 1)
        throw BadInput{path + ":1: the column name '" + name + "' occurs " +
                       std::to_string(count) + " times in the header"};
    throw BadInput{path + ":1: no column named '" + name + "' (the columns are: " + columns + ")"};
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

// AR(1): no cluster above 19 observations. Unstructured: every cluster of the size of the
// first (the library would fit the data as consecutive blocks of that size), at most 19.
void check_cluster_sizes(ModelData &data, const CsvTable &table, const std::string &path,
                         size_t cluster, const Options &options)
{
    if (options.structure == Structure::ar1) {
        for (size_t k = 0; k < data.cluster_sizes.size(); k++)
            if (data.cluster_sizes[k] > largest_cluster) {
                const size_t row = data.cluster_first_row[k];
                throw BadInput{place(path, table, row, cluster) + "cluster '" +
                               table.rows[row][cluster] + "' has " +
                               std::to_string(data.cluster_sizes[k]) +
                               " observations; an AR(1) model allows at most " +
                               std::to_string(largest_cluster)};
            }
    }
    if (options.structure != Structure::unstructured)
        return;
    const int size = data.cluster_sizes[0];
    for (size_t k = 1; k < data.cluster_sizes.size(); k++)
        if (data.cluster_sizes[k] != size) {
            const size_t row = data.cluster_first_row[k];
            throw BadInput{place(path, table, row, cluster) + "cluster '" +
                           table.rows[row][cluster] + "' has " +
                           std::to_string(data.cluster_sizes[k]) +
                           " observations where the first cluster has " + std::to_string(size) +
                           "; an unstructured model needs clusters all of one size"};
        }
    if (size > largest_cluster)
        throw BadInput{path + ": the clusters have " + std::to_string(size) +
                       " observations each; an unstructured model allows at most " +
                       std::to_string(largest_cluster)};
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

int correlation_count(const ModelData &data, const Options &options)
{
    if (options.structure != Structure::unstructured)
        return 1;
    return data.common_size * (data.common_size - 1) / 2;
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
    constexpr int width = largest_cluster + 1;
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

void check_start(const std::vector<double> &start, const std::vector<std::string> &names,
                 const ModelData &data, const Options &options)
{
    if (start.size() != names.size()) {
        std::string list;
        for (const std::string &name : names)
            list += (list.empty() ? "" : ", ") + name;
        throw BadInput{"--start needs " + std::to_string(names.size()) + " values (" + list +
                       "), got " + std::to_string(start.size())};
    }
    for (double v : start)
        if (!std::isfinite(v))
            throw BadInput{"--start: every value must be a finite number"};
    check_start_correlations(start, data, options);
    if (options.ordinal)
        for (int c = 2; c < data.categories; c++)
            if (!(start[c - 1] > start[c - 2]))
                throw BadInput{"--start: the cut-points must increase"};
}

// The minimiser's end code, read from the messages it prints for codes 1 to 5.
int end_code_of(const std::string &printed)
{
    const struct {
        const char *line;
        int code;
    } messages[] = {{" np out of range\n", 1},
                    {"qnmin: too many function evaluations\n", 2},
                    {"**Initial point infeasible\n", 3},
                    {"qnmin: insufficient storage\n", 4},
                    {"qnmin: gradient not finite\n", 5}};
    for (const auto &message : messages)
        if (printed.find(message.line) != std::string::npos)
            return message.code;
    return 0;
}

const char *end_code_words(int code)
{
    switch (code) {
    case 0:
        return "converged (every parameter moved by less than 1e-5)";
    case 1:
        return "no parameters to fit";
    case 2:
        return "stopped at the evaluation limit, not converged (raise --maxfn)";
    case 3:
        return "the start point is infeasible";
    case 5:
        return "the gradient is not finite, stopped at the last finite point, not converged";
    default:
        return "the minimiser had no storage";
    }
}

// The library's driver for the model; clusters are bounded by their number, or have the
// common size of an unstructured model.
void run_driver(ModelData &data, Options &options, const int &print,
                std::vector<double> &parameters, double &nllk, std::vector<double> &covariance)
{
    const double *cov = data.covariates.data();
    const int *resp = data.responses.data(), *ids = data.clusters.data();
    double *b = parameters.data(), *matrix = covariance.data();
    int *categories = &data.categories, *bound = &data.n_clusters, *size = &data.common_size;
    switch (options.structure) {
    case Structure::exchangeable:
        if (options.ordinal)
            ordprobitexch(cov, resp, ids, &data.n_obs, &data.n_cov, categories, bound,
                          &options.maxfn, &print, &options.step, b, &nllk, matrix);
        else
            velmorexch(cov, resp, ids, &data.n_obs, &data.n_cov, bound, &options.maxfn, &print,
                       &options.step, b, &nllk, matrix);
        break;
    case Structure::ar1:
        if (options.ordinal)
            ordprobitar(cov, resp, ids, &data.n_obs, &data.n_cov, categories, bound,
                        &options.maxfn, &print, &options.step, b, &nllk, matrix);
        else
            velmorar(cov, resp, ids, &data.n_obs, &data.n_cov, bound, &options.maxfn, &print,
                     &options.step, b, &nllk, matrix);
        break;
    case Structure::unstructured:
        if (options.ordinal)
            ordprobitunstr(cov, resp, ids, &data.n_obs, &data.n_cov, categories, size,
                           &options.maxfn, &print, &options.step, b, &nllk, matrix);
        else
            velmorunstr(cov, resp, ids, &data.n_obs, &data.n_cov, size, &options.maxfn, &print,
                        &options.step, b, &nllk, matrix);
        break;
    }
}

const char *structure_words(Structure structure)
{
    switch (structure) {
    case Structure::ar1:
        return "AR(1)";
    case Structure::unstructured:
        return "unstructured";
    default:
        return "exchangeable";
    }
}

int fit(Options options)
{
    options.structure = options.model == "ar1"     ? Structure::ar1
                        : options.model == "unstr" ? Structure::unstructured
                                                   : Structure::exchangeable;
    const bool bundled = options.data.empty();
    if (bundled) {
        options.data = bundled_data();
        if (options.response.empty())
            options.response = "resp";
        if (options.cluster.empty())
            options.cluster = "id";
        if (options.covariates.empty())
            options.covariates = {"age", "smoke"};
    } else if (options.response.empty() || options.cluster.empty()) {
        throw BadInput{"a data file needs --response COL and --cluster COL"};
    }

    CsvTable table;
    std::string error;
    if (!read_csv(options.data, table, error))
        throw BadInput{error};
    ModelData data = model_data(table, options.data, options);
    const std::vector<std::string> names = parameter_names(data, options);
    std::vector<double> parameters =
        options.start.empty() ? default_start(data, options) : options.start;
    check_start(parameters, names, data, options);

    const int np = static_cast<int>(parameters.size());
    std::vector<double> covariance(static_cast<size_t>(np) * np, 0.0);
    double nllk = NAN;
    const int print = options.trace ? 1 : 0;
    StdoutTap tap;
    const bool tapped = tap.start(options.trace);
    run_driver(data, options, print, parameters, nllk, covariance);
    const std::string printed = tapped ? tap.stop() : std::string();
    if (std::isnan(nllk)) {
        std::fprintf(stderr, "velmor: the fit did not run\n%s", printed.c_str());
        return exit_fit_failed;
    }
    const int code = end_code_of(printed);

    std::string model = options.response + " ~ ";
    for (size_t j = 0; j < options.covariates.size(); j++)
        model += (j ? " + " : "") + options.covariates[j];
    if (options.covariates.empty())
        model += "1";
    std::printf("%s %s probit model: %s, clusters by %s\n", options.ordinal ? "Ordinal" : "Binary",
                structure_words(options.structure), model.c_str(), options.cluster.c_str());
    std::printf("data: %s\n", options.data.c_str());
    std::printf("observations: %d, clusters: %d (largest %d)", data.n_obs, data.n_clusters,
                data.largest_cluster);
    if (options.ordinal)
        std::printf(", categories: 1..%d", data.categories);
    std::printf("\n\n");

    size_t width = 9;
    for (const std::string &name : names)
        width = std::max(width, name.size());
    std::printf("%-*s %10s %10s %9s\n", static_cast<int>(width), "parameter", "estimate",
                "std.error", "z value");
    for (int i = 0; i < np; i++) {
        const double se = std::sqrt(covariance[i + static_cast<size_t>(i) * np]);
        std::printf("%-*s %10.4f %10.4f %9.2f\n", static_cast<int>(width), names[i].c_str(),
                    parameters[i], se, parameters[i] / se);
    }
    std::printf("\nnegative log-likelihood: %.4f\n", nllk);
    std::printf("end code %d: %s\n", code, end_code_words(code));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"velmor: multivariate probit regression with exchangeable, AR(1) or "
                 "unstructured latent correlation"};
    app.require_subcommand(1);
    Options options;
    CLI::App *fit_command = app.add_subcommand(
        "fit", "Fit a binary (or, with --ordinal, ordinal) multivariate probit model to a CSV "
               "file with a header row; without DATA, the bundled Ohio wheeze data");
    fit_command->add_option("DATA", options.data, "CSV file, rows ordered by cluster");
    fit_command->add_option("--response", options.response, "response column (0/1, or 1..K)");
    fit_command->add_option("--cluster", options.cluster, "cluster id column");
    fit_command->add_option("--covariates", options.covariates, "covariate columns, COL,COL,...")
        ->delimiter(',');
    fit_command->add_flag("--ordinal", options.ordinal,
                          "ordinal response with categories 1..K taken from the data");
    fit_command->add_option("--model", options.model,
                            "latent correlation: exch (one common rho), ar1 (rho^|t-u| by "
                            "position in the cluster, clusters of at most 19), unstr (one "
                            "correlation per pair of positions; clusters all of one size d, "
                            "d <= 19)")
        ->check(CLI::IsMember({"exch", "ar1", "unstr"}))
        ->capture_default_str();
    const CLI::Validator positive_finite(
        [](std::string &text) -> std::string {
            char *end = nullptr;
            const double value = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(value) || value <= 0)
                return "'" + text + "' is not a positive number";
            return "";
        },
        "POSITIVE");
    fit_command->add_option("--maxfn", options.maxfn, "limit on likelihood evaluations")
        ->check(CLI::Range(1, INT_MAX))
        ->capture_default_str();
    fit_command->add_option("--step", options.step, "forward-difference step of the gradient")
        ->check(positive_finite)
        ->capture_default_str();
    fit_command->add_option("--start", options.start,
                            "start values v,v,...: intercept or cut-points, coefficients, rho "
                            "(unstr: r12, r13, ...)")
        ->delimiter(',');
    fit_command->add_flag("--trace", options.trace,
                          "print the minimiser's trace and the library's report");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : exit_bad_input;
    }
    try {
        return fit(options);
    } catch (const BadInput &bad) {
        std::fprintf(stderr, "velmor: %s\n", bad.message.c_str());
        return exit_bad_input;
    }
}
