// velmor prob: rectangle probabilities P(lower < X < upper) of a zero-mean normal vector.
// The bounds come from --lower and --upper (comma-separated, inf and -inf allowed, n from
// their count) or, many rectangles at once, from a CSV file (--rectangles: a header row,
// then per row the n lower bounds and the n upper bounds); the matrix from --corr (the
// lower triangle by rows: the n(n-1)/2 correlations, or n(n+1)/2 with the unit diagonal),
// --cov (a covariance, n(n+1)/2 entries with the diagonal) or --corr-file (a CSV file of
// the whole n x n correlation matrix, symmetric, with or without a header row of names).
// The engine's rectangle-probability entry picks the method by dimension and structure
// (--method names one); a file of rectangles goes to its batch entry, which detects the
// matrix's structure once and spreads the rectangles over --threads. The methods of
// libvelmor.so remain by name: exchangeable (one common correlation 0 <= rho < 1,
// relative tolerance --releps or 1e-8), general (n <= 7) and approx1/approx2 (n <= 19),
// absolute tolerance --abseps above 1e-8; their messages on standard output are moved to
// standard error, so that the result stays whole. Output: text, JSON (one object, or an
// array of one per rectangle) or CSV (a header row, then value, log_value, error, method
// and code per rectangle), to standard output or atomically to --output FILE. Exit
// status: 0; 3 when a tolerance was not met (the last estimate is written, with a warning
// unless --quiet); 2 for bad input, named by its option; 1 when the computation failed.
#include "prob_command.h"

#include "json_output.h"

#include "velmor.h"
#include "velmor_engine.h"

#include "csv_table.h"
#include "result_output.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {


// The methods of libvelmor.so and their limits.
constexpr size_t general_limit = 7;          // variables of the general method
constexpr size_t approx_limit = 19;          // variables of the approximations
constexpr size_t all_orders_limit = 7;       // the approximations average all orders up to here,
constexpr int random_orders = 2000;          // beyond it this many random orders
constexpr double smallest_old_eps = 1e-8;    // absolute tolerances must lie above it
constexpr double exchangeable_eps = 1e-8;    // relative tolerance of the exchangeable integral
constexpr double cut_mass = 2 * 9.865876450376946e-10;  // its factor's mass beyond +-6
constexpr double far_bound = 40.0;           // a bound past which every normal term is 0

// A probability as this command prints it.
struct ProbResult {
    double value = NAN, log_value = NAN, error = NAN;
    unsigned long long points = 0;
    std::string method;
    int code = 0;
};

struct Problem {
    size_t n = 0;
    size_t count = 0;            // rectangles
    std::vector<double> lower;   // count x n, row-major
    std::vector<double> upper;
    std::vector<double> matrix;  // n x n, row-major
    bool covariance = false;
    std::string matrix_option;   // the option it came from: --corr, --cov or --corr-file
    std::vector<long> lines;     // of a file: the line of each rectangle
};

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string shortest(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// One number: a decimal, or inf, -inf, +inf, infinity in any case; never NaN.
bool parse_number(const std::string &field, double &value)
{
    const std::string text = trimmed(field);
    if (text.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || std::isnan(value))
        return false;
    return errno != ERANGE || std::isinf(value) || std::fabs(value) < 1;
}

// The comma-separated numbers of an option.
std::vector<double> numbers_of(const std::string &option, const std::string &text)
{
    std::vector<double> values;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const size_t length = comma == std::string::npos ? comma : comma - start;
        const std::string field = text.substr(start, length);
        double value = 0;
        if (!parse_number(field, value))
            throw BadInput{option + ": '" + trimmed(field) + "' (value " +
                           std::to_string(values.size() + 1) + ") is not a number"};
        values.push_back(value);
        if (comma == std::string::npos)
            return values;
        start = comma + 1;
    }
}

// The n x n matrix from its lower triangle by rows; a correlation may leave out its
// diagonal.
std::vector<double> matrix_of(const std::string &option, const std::string &text, size_t n,
                              bool covariance)
{
    const size_t off_diagonal = n * (n - 1) / 2, with_diagonal = n * (n + 1) / 2;
    std::vector<double> triangle;
    if (!trimmed(text).empty())
        triangle = numbers_of(option, text);
    const bool has_diagonal = triangle.size() == with_diagonal;
    if (!has_diagonal && (covariance || triangle.size() != off_diagonal)) {
        std::string need =
            std::to_string(with_diagonal) + " (the lower triangle with the diagonal)";
        if (!covariance)
            need = std::to_string(off_diagonal) + " (r21,r31,r32,... by rows) or " + need;
        throw BadInput{option + ": " + std::to_string(triangle.size()) + " values, " +
                       std::to_string(n) + " variables need " + need};
    }
    std::vector<double> matrix(n * n, 0.0);
    size_t next = 0;
    for (size_t i = 0; i < n; i++) {
        for (size_t j = 0; j < i; j++)
            matrix[i * n + j] = matrix[j * n + i] = triangle[next++];
        matrix[i * n + i] = has_diagonal ? triangle[next++] : 1.0;
    }
    return matrix;
}

void check_order(const std::string &where, const Problem &problem)
{
    for (size_t r = 0; r < problem.count; r++)
        for (size_t i = 0; i < problem.n; i++) {
            const double a = problem.lower[r * problem.n + i], b = problem.upper[r * problem.n + i];
            const std::string line =
                problem.lines.empty() ? "" : ":" + std::to_string(problem.lines[r]);
            if (a > b)
                throw BadInput{where + line + ": lower bound " + std::to_string(i + 1) + " = " +
                               shortest(a) + " is above its upper bound " + shortest(b)};
        }
}

// The rectangles of a CSV file: a header row, then n lower and n upper bounds per row.
void read_rectangles(const std::string &path, Problem &problem)
{
    CsvTable table;
    std::string error;
    if (!read_csv(path, table, error))
        throw BadInput{"--rectangles: " + error};
    const size_t columns = table.header.size();
    if (columns < 2 || columns % 2 != 0)
        throw BadInput{"--rectangles: " + path + ": " + std::to_string(columns) +
                       " columns; a rectangle of n variables needs 2n (n lower bounds, then n "
                       "upper bounds)"};
    if (table.rows.empty())
        throw BadInput{"--rectangles: " + path + ": no rectangles after the header row"};
    problem.n = columns / 2;
    problem.count = table.rows.size();
    problem.lines = table.lines;
    for (size_t r = 0; r < table.rows.size(); r++)
        for (size_t c = 0; c < columns; c++) {
            double value = 0;
            if (!parse_number(table.rows[r][c], value))
                throw BadInput{"--rectangles: " + path + ":" + std::to_string(table.lines[r]) +
                               ": column " + std::to_string(c + 1) + ", '" +
                               trimmed(table.rows[r][c]) + "', is not a number"};
            (c < problem.n ? problem.lower : problem.upper).push_back(value);
        }
}

// The n x n correlation matrix of a CSV file: n rows of n numbers, symmetric; its first
// row is a header of names unless every field of it is a number.
std::vector<double> matrix_from_file(const std::string &path, size_t n)
{
    const std::string where = "--corr-file: " + path;
    CsvTable table;
    std::string error;
    if (!read_csv(path, table, error))
        throw BadInput{"--corr-file: " + error};
    bool numbers = true;
    for (const std::string &field : table.header) {
        double value = 0;
        numbers = numbers && parse_number(field, value);
    }
    if (numbers) {
        table.rows.insert(table.rows.begin(), table.header);
        table.lines.insert(table.lines.begin(), 1);
    }
    const size_t columns = table.header.size();
    if (table.rows.size() != columns)
        throw BadInput{where + ": " + std::to_string(table.rows.size()) + " rows of " +
                       std::to_string(columns) + " values; a correlation matrix is square"};
    if (columns != n)
        throw BadInput{where + ": a " + std::to_string(columns) + " x " + std::to_string(columns) +
                       " matrix, the bounds have " + std::to_string(n) + " variables"};
    std::vector<double> matrix(n * n);
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < n; j++)
            if (!parse_number(table.rows[i][j], matrix[i * n + j]))
                throw BadInput{where + ":" + std::to_string(table.lines[i]) + ": column " +
                               std::to_string(j + 1) + ", '" + trimmed(table.rows[i][j]) +
                               "', is not a number"};
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < i; j++)
            if (matrix[i * n + j] != matrix[j * n + i])
                throw BadInput{where + ":" + std::to_string(table.lines[i]) + ": entry (" +
                               std::to_string(i + 1) + ", " + std::to_string(j + 1) + ") = " +
                               shortest(matrix[i * n + j]) + " differs from entry (" +
                               std::to_string(j + 1) + ", " + std::to_string(i + 1) + ") = " +
                               shortest(matrix[j * n + i]) + "; the matrix must be symmetric"};
    return matrix;
}

Problem problem_of(const ProbOptions &options)
{
    Problem problem;
    if (!options.rectangles.empty()) {
        if (!options.lower.empty() || !options.upper.empty())
            throw BadInput{"--rectangles: give the bounds in the file or by --lower and --upper, "
                           "not both"};
        read_rectangles(options.rectangles, problem);
        check_order("--rectangles: " + options.rectangles, problem);
    } else {
        if (options.lower.empty() || options.upper.empty())
            throw BadInput{std::string(options.lower.empty() ? "--lower" : "--upper") +
                           ": the bounds are needed (or --rectangles FILE)"};
        problem.lower = numbers_of("--lower", options.lower);
        problem.upper = numbers_of("--upper", options.upper);
        if (problem.upper.size() != problem.lower.size())
            throw BadInput{"--upper: " + std::to_string(problem.upper.size()) +
                           " values, --lower has " + std::to_string(problem.lower.size())};
        problem.n = problem.lower.size();
        problem.count = 1;
        check_order("--lower", problem);
    }
    if (!options.corr.empty() && !options.cov.empty())
        throw BadInput{"--cov: give --corr or --cov, not both"};
    if (!options.corr_file.empty() && (!options.corr.empty() || !options.cov.empty()))
        throw BadInput{"--corr-file: give the matrix by one of --corr, --cov and --corr-file"};
    problem.covariance = !options.cov.empty();
    if (!options.corr_file.empty()) {
        problem.matrix_option = "--corr-file";
        problem.matrix = matrix_from_file(options.corr_file, problem.n);
        return problem;
    }
    if (!problem.covariance && options.corr.empty() && problem.n > 1)
        throw BadInput{"--corr: the correlations are needed (or --cov, --corr-file)"};
    problem.matrix_option = problem.covariance ? "--cov" : "--corr";
    problem.matrix = matrix_of(problem.matrix_option, problem.covariance ? options.cov : options.corr,
                               problem.n, problem.covariance);
    return problem;
}

// ---- the engine ----

int engine_method(const std::string &name)
{
    for (int method = VELMOR_MVN_AUTO; method <= VELMOR_MVN_LATTICE; method++) {
        const char *known = velmor_mvn_method_name(method);
        if (known && name == known)
            return method;
    }
    return -1;
}

// The option an engine message is about, by the argument it names ("lower[2] = 1.5 ...",
// "abseps = -1 ...", "the factor method needs ...").
std::string option_named_in(const std::string &message, const Problem &problem)
{
    static const char *const arguments[][2] = {
        {"lower[", "--lower"}, {"upper[", "--upper"}, {"abseps =", "--abseps"},
        {"releps =", "--releps"}, {"max_points =", "--max-points"}, {"threads =", "--threads"},
        {"method =", "--method"}, {" method needs", "--method"}, {"seed =", "--seed"}};
    size_t best = std::string::npos;
    // A message about neither an argument nor the matrix (a rectangle beyond a method's
    // reach) names no option.
    const bool about_matrix = message.find("matrix") != std::string::npos ||
                              message.find("correlation") != std::string::npos ||
                              message.find("covariance") != std::string::npos;
    std::string option = about_matrix ? problem.matrix_option : "";
    for (const auto &argument : arguments) {
        const size_t at = message.find(argument[0]);
        if (at < best && message.find("matrix") > at) {
            best = at;
            option = argument[1];
        }
    }
    if (problem.count > 1 && (option == "--lower" || option == "--upper"))
        option = "--rectangles";
    return option;
}

bool is_bad_input(int code)
{
    return code == VELMOR_E_NOT_FINITE || code == VELMOR_E_ARGUMENT || code == VELMOR_E_NOT_PSD;
}

ProbResult result_of(const velmor_mvn_result &result)
{
    ProbResult printed;
    printed.value = result.value;
    printed.log_value = result.log_value;
    printed.error = result.error;
    printed.points = result.points;
    const char *name = velmor_mvn_method_name(result.method);
    printed.method = name ? name : "";
    printed.code = result.code;
    return printed;
}

std::vector<ProbResult> engine_results(const ProbOptions &options, const Problem &problem,
                                       int method)
{
    velmor_mvn_options settings;
    velmor_mvn_default_options(&settings);
    settings.abseps = options.abseps;
    settings.releps = options.releps;
    settings.seed = options.seed;
    settings.max_points = options.max_points;
    settings.method = method;
    settings.threads = options.threads;
    const int kind = problem.covariance ? VELMOR_MVN_COVARIANCE : VELMOR_MVN_CORRELATION;
    std::vector<velmor_mvn_result> results(problem.count);
    char message[512] = "";
    const int code =
        problem.count == 1 && options.rectangles.empty()
            ? velmor_mvn_probability(problem.n, problem.lower.data(), problem.upper.data(),
                                     problem.matrix.data(), kind, &settings, results.data(),
                                     message, sizeof message)
            : velmor_mvn_probability_batch(problem.count, problem.n, problem.lower.data(),
                                           problem.upper.data(), problem.matrix.data(), kind,
                                           &settings, results.data(), message, sizeof message);
    if (is_bad_input(code)) {
        const std::string option = option_named_in(message, problem);
        throw BadInput{option.empty() ? std::string(message) : option + ": " + message};
    }
    if (code != VELMOR_OK && code != VELMOR_E_TOLERANCE) {
        std::fprintf(stderr, "velmor: the probability could not be computed: %s\n", message);
        return {};
    }
    std::vector<ProbResult> printed;
    for (const velmor_mvn_result &result : results)
        printed.push_back(result_of(result));
    return printed;
}

// ---- the methods of libvelmor.so ----

// Standard output goes to standard error while the library runs (it prints its faults).
class StdoutToStderr {
public:
    StdoutToStderr()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0)
            dup2(STDERR_FILENO, STDOUT_FILENO);
    }
    ~StdoutToStderr()
    {
        std::fflush(stdout);
        if (saved_ >= 0) {
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
        }
    }
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;

private:
    int saved_ = -1;
};

// The common correlation of an exchangeable matrix with 0 <= rho < 1.
bool common_correlation(const Problem &problem, double &rho)
{
    const size_t n = problem.n;
    rho = n > 1 ? problem.matrix[n] : 0.0;
    for (size_t i = 0; i < n; i++)
        for (size_t j = 0; j < i; j++)
            if (problem.matrix[i * n + j] != rho)
                return false;
    return 0.0 <= rho && rho < 1.0;
}

void check_old_method(const ProbOptions &options, const Problem &problem, double &rho)
{
    const std::string &method = options.method;
    if (problem.covariance)
        throw BadInput{"--method " + method + ": takes a correlation matrix (--corr or --corr-file)"};
    for (size_t i = 0; i < problem.n; i++)
        if (problem.matrix[i * problem.n + i] != 1.0)
            throw BadInput{problem.matrix_option + ": diagonal entry " + std::to_string(i + 1) + " is " +
                           shortest(problem.matrix[i * problem.n + i]) + ", not 1"};
    if (method == "exchangeable") {
        if (!common_correlation(problem, rho))
            throw BadInput{"--method exchangeable: needs one common correlation 0 <= rho < 1 "
                           "off the diagonal"};
        if (!(options.releps >= 0 && options.releps < 1))
            throw BadInput{"--releps: must lie in [0, 1) for the exchangeable method"};
        return;
    }
    const size_t limit = method == "general" ? general_limit : approx_limit;
    if (problem.n > limit)
        throw BadInput{"--method " + method + ": takes at most " + std::to_string(limit) +
                       " variables, here " + std::to_string(problem.n)};
    if (!(options.abseps > smallest_old_eps && options.abseps < 1))
        throw BadInput{"--abseps: must lie in (1e-8, 1) for the " + method + " method"};
}

// One rectangle by a method of libvelmor.so; the code is VELMOR_E_TOLERANCE when the
// general method stopped at its work cap.
ProbResult old_result(const ProbOptions &options, const Problem &problem, size_t r, double rho)
{
    const std::string &method = options.method;
    const int n = static_cast<int>(problem.n);
    const double *a = problem.lower.data() + r * problem.n;
    const double *b = problem.upper.data() + r * problem.n;
    ProbResult result;
    result.method = method;
    bool empty = false;
    for (size_t i = 0; i < problem.n; i++)
        empty = empty || a[i] == b[i];
    double value = 0, error = 0;
    int fault = 0;
    if (empty) {
        value = 0;
    } else if (method == "exchangeable") {
        const double eps = options.releps > 0 ? options.releps : exchangeable_eps;
        r_exchmvn(&n, a, b, &rho, &eps, &value);
        error = eps * std::fabs(value) + cut_mass;
    } else if (method == "general") {
        // Interval codes: 0 = [lower, inf), 1 = (-inf, upper], 2 = [lower, upper]; an end
        // its code ignores is 0, a variable open at both ends (-inf, far_bound].
        std::vector<int> codes(problem.n);
        std::vector<double> lo(problem.n, 0.0), up(problem.n, 0.0), packed;
        for (size_t i = 0; i < problem.n; i++) {
            if (std::isinf(a[i]) && std::isinf(b[i])) {
                codes[i] = 1;
                up[i] = far_bound;
            } else if (std::isinf(b[i])) {
                codes[i] = 0;
                lo[i] = a[i];
            } else if (std::isinf(a[i])) {
                codes[i] = 1;
                up[i] = b[i];
            } else {
                codes[i] = 2;
                lo[i] = a[i];
                up[i] = b[i];
            }
            for (size_t j = 0; j < i; j++)
                packed.push_back(problem.matrix[i * problem.n + j]);
        }
        packed.push_back(0.0);  // never read; keeps the array non-empty
        StdoutToStderr moved;
        mulnor(up.data(), lo.data(), packed.data(), options.abseps, n, codes.data(), &value,
               &error, &fault);
    } else {
        const int iapp = method == "approx1" ? 1 : 2;
        const int nsim = problem.n <= all_orders_limit ? 0 : random_orders;
        StdoutToStderr moved;
        mvnapp(&iapp, &n, a, b, problem.matrix.data(), &nsim, &options.abseps, &value, &error,
               &fault);
        if (fault == 1) {  // an empty rectangle
            value = error = 0;
            fault = 0;
        }
    }
    if (fault == 4)
        throw BadInput{problem.matrix_option + ": not positive definite"};
    if (fault == 7) {
        result.code = VELMOR_E_TOLERANCE;
    } else if (fault != 0 || std::isnan(value)) {
        std::fprintf(stderr, "velmor: the %s method failed (fault indicator %d)\n",
                     method.c_str(), fault);
        return ProbResult{};
    }
    result.value = value;
    result.log_value = std::log(value);
    result.error = error;
    return result;
}

std::vector<ProbResult> old_results(const ProbOptions &options, const Problem &problem)
{
    double rho = 0;
    check_old_method(options, problem, rho);
    std::vector<ProbResult> results;
    for (size_t r = 0; r < problem.count; r++) {
        results.push_back(old_result(options, problem, r, rho));
        if (results.back().method.empty())
            return {};
    }
    return results;
}

// ---- output ----

void write_result(JsonWriter &json, const ProbResult &result)
{
    json.begin_object();
    json.key("value");
    json.number(result.value);
    json.key("log_value");
    json.number(result.log_value);
    json.key("error");
    json.number(result.error);
    json.key("method");
    json.string(result.method);
    json.key("points");
    json.integer(static_cast<long long>(result.points));
    json.key("code");
    json.integer(result.code);
    json.end_object();
}

void print_json(FILE *out, const std::vector<ProbResult> &results, bool many)
{
    JsonWriter json;
    if (many)
        json.begin_array();
    for (const ProbResult &result : results)
        write_result(json, result);
    if (many)
        json.end_array();
    std::fprintf(out, "%s\n", json.text().c_str());
}

// A header row, then one row per rectangle; NA for a figure that is not finite.
void print_csv(FILE *out, const std::vector<ProbResult> &results)
{
    const auto number = [](double value) {
        return std::isfinite(value) ? shortest(value) : std::string("NA");
    };
    std::fprintf(out, "value,log_value,error,method,code\n");
    for (const ProbResult &result : results)
        std::fprintf(out, "%s,%s,%s,%s,%d\n", number(result.value).c_str(),
                     number(result.log_value).c_str(), number(result.error).c_str(),
                     result.method.c_str(), result.code);
}

void print_table(FILE *out, const std::vector<ProbResult> &results, bool many)
{
    if (!many) {
        const ProbResult &result = results[0];
        std::fprintf(out, "value      %.17g\nlog value  %.17g\nerror      %.3g\nmethod     %s\n"
                          "points     %llu\n",
                     result.value, result.log_value, result.error, result.method.c_str(),
                     result.points);
        if (result.code == VELMOR_E_TOLERANCE)
            std::fprintf(out, "tolerance not met: the value is the last estimate\n");
        return;
    }
    std::fprintf(out, "%9s  %-24s  %-24s  %-9s  %-12s  %10s  %4s\n", "rectangle", "value",
                 "log value", "error", "method", "points", "code");
    for (size_t r = 0; r < results.size(); r++) {
        const ProbResult &result = results[r];
        std::fprintf(out, "%9zu  %-24.17g  %-24.17g  %-9.3g  %-12s  %10llu  %4d\n", r + 1,
                     result.value, result.log_value, result.error, result.method.c_str(),
                     result.points, result.code);
    }
}

bool is_old_method(const std::string &method)
{
    return method == "exchangeable" || method == "general" || method == "approx1" ||
           method == "approx2";
}

} // namespace

CLI::App *add_prob_command(CLI::App &app, ProbOptions &options)
{
    CLI::App *command = app.add_subcommand(
        "prob", "Rectangle probability P(lower < X < upper) of a zero-mean normal vector with a "
                "correlation (or covariance) matrix");
    command->footer("Bounds accept inf and -inf (Inf, infinity). CSV output (--format csv): a "
                    "header row value,log_value,error,method,code, then one row per rectangle "
                    "(code 51: the tolerance was not met).\n"
                    "Exit status: 0 ok; 3 a tolerance was not met within --max-points (the last "
                    "estimate is written, with a warning on standard error); 2 bad input (named "
                    "by its option, or an output file that cannot be written); 1 the "
                    "computation failed.");
    command->add_option("--lower", options.lower, "lower bounds a1,a2,...,an");
    command->add_option("--upper", options.upper, "upper bounds b1,b2,...,bn");
    command->add_option("--corr", options.corr,
                        "correlation matrix, lower triangle by rows: r21,r31,r32,... "
                        "(n(n-1)/2 values), or n(n+1)/2 with the unit diagonal");
    command->add_option("--cov", options.cov,
                        "covariance matrix in place of --corr, lower triangle with the "
                        "diagonal by rows: s11,s21,s22,s31,... (bounds on the variables' scale)");
    command->add_option("--corr-file", options.corr_file,
                        "CSV file of the whole n x n correlation matrix in place of --corr "
                        "(symmetric; a first row of names is skipped)");
    command->add_option("--rectangles", options.rectangles,
                        "CSV file of rectangles in place of --lower and --upper: a header row, "
                        "then per row n lower bounds and n upper bounds");
    command->add_option("--abseps", options.abseps, "absolute tolerance")
        ->capture_default_str();
    command->add_option("--releps", options.releps, "relative tolerance (0: none)")
        ->capture_default_str();
    command->add_option("--seed", options.seed, "seed of the lattice method's random shifts")
        ->capture_default_str();
    command->add_option("--max-points", options.max_points,
                        "integrand evaluations the lattice method may spend")
        ->capture_default_str();
    command->add_option("--method", options.method,
                        "auto (by dimension and structure), normal, bivariate, trivariate, "
                        "factor, markov, lattice; or libvelmor.so's exchangeable, general "
                        "(n <= 7), approx1, approx2 (n <= 19)")
        ->check(CLI::IsMember({"auto", "normal", "bivariate", "trivariate", "factor", "markov",
                               "lattice", "exchangeable", "general", "approx1", "approx2"}))
        ->capture_default_str();
    command->add_option("--threads", options.threads,
                        "threads for the rectangles of a file; 0 for every core (results do "
                        "not depend on it)")
        ->check(CLI::Range(0, 1 << 20))
        ->capture_default_str();
    command->add_option("--format", options.format,
                        "output: text (also called table), json or csv")
        ->check(CLI::IsMember({"text", "table", "json", "csv"}))
        ->capture_default_str();
    command->add_option("--output", options.output,
                        "write the result to FILE (whole: through FILE.tmp, renamed when "
                        "complete) instead of standard output");
    command->add_flag("--quiet", options.quiet, "no warnings on standard error");
    return command;
}

int prob(const ProbOptions &options)
{
    const Problem problem = problem_of(options);
    ResultOutput output(options.output);
    const bool old = is_old_method(options.method);
    const std::vector<ProbResult> results =
        old ? old_results(options, problem)
            : engine_results(options, problem, engine_method(options.method));
    if (results.empty())
        return exit_fit_failed;
    const bool many = !options.rectangles.empty();
    const OutputFormat format = format_named(options.format);
    if (format == OutputFormat::json)
        print_json(output.stream(), results, many);
    else if (format == OutputFormat::csv)
        print_csv(output.stream(), results);
    else
        print_table(output.stream(), results, many);
    output.commit();
    size_t not_met = 0;
    for (const ProbResult &result : results)
        not_met += result.code == VELMOR_E_TOLERANCE ? 1 : 0;
    if (not_met == 0)
        return exit_converged;
    if (options.quiet)
        return exit_not_converged;
    if (many)
        std::fprintf(stderr, "velmor: warning: %zu of %zu rectangles did not meet the tolerance "
                             "within the point limit; their values are the last estimates\n",
                     not_met, results.size());
    else
        std::fprintf(stderr, "velmor: warning: the tolerance was not met within the point "
                             "limit; the value is the last estimate (error %.3g)\n",
                     results[0].error);
    return exit_not_converged;
}
