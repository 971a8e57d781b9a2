// What the parts of `velmor fit` hand each other: the options as the command line gives
// them, the exit statuses, the error for input that cannot be fitted, and the result of a
// fit as the engine reports it.
#pragma once

#include <string>
#include <vector>

// Exit statuses of both subcommands.
constexpr int exit_converged = 0;      // fit: converged; prob: every tolerance met
constexpr int exit_fit_failed = 1;     // internal failure: the fit or computation failed
constexpr int exit_bad_input = 2;      // bad options, data or output file
constexpr int exit_not_converged = 3;  // fit: not converged; prob: a tolerance not met

enum class OutputFormat { text, json, csv };

// The format named on the command line: text (or its older name table), json or csv.
inline OutputFormat format_named(const std::string &name)
{
    if (name == "json")
        return OutputFormat::json;
    if (name == "csv")
        return OutputFormat::csv;
    return OutputFormat::text;
}

struct Options {
    std::string data;  // CSV file; empty for the bundled Ohio data
    std::string response, cluster;
    std::vector<std::string> covariates;
    std::vector<std::string> factors;  // covariates taken as categories (treatment contrasts)
    bool drop_missing = false;         // drop rows with a missing value in a used column
    std::string position;  // position (time) column, or empty
    std::string weights;   // case weight column, or empty
    bool ordinal = false;
    std::string model = "exch";  // as typed: exch, ar1, unstr, indep or a long name
    int structure = 0;           // enum velmor_structure of the model
    std::string likelihood = "exact";  // exact or approx
    int threads = 0;   // 0: every core
    int maxfn = 0;     // limit on likelihood evaluations; 0: the engine's default
    std::vector<double> start;
    bool trace = false;
    bool quiet = false;   // no progress line, no warnings
    bool robust = false;
    OutputFormat format = OutputFormat::text;
    std::string output;   // file of the result; empty for standard output
};

// Thrown with the message for standard error when the input cannot be fitted.
struct BadInput {
    std::string message;
};

// One parameter of a fit: its estimate and the Wald statistics of both covariances (NaN
// when the fit has no standard errors): standard error, z, two-sided p-value and the
// 95 % interval.
struct ParameterRow {
    std::string name;
    double estimate = 0;
    double se = 0, z = 0, p = 0, low = 0, high = 0;  // model-based
    double robust_se = 0, robust_z = 0, robust_p = 0, robust_low = 0, robust_high = 0;  // sandwich
};

// A fit as the engine reports it.
struct FitReport {
    std::vector<ParameterRow> parameters;
    bool has_std_errors = false;
    std::string fit_message;  // why there are no standard errors, when there are none
    bool separation = false;  // the covariates separate the responses (estimates run off)
    bool boundary = false;    // a correlation estimate on the edge of its range
    double nll = 0, loglik = 0, aic = 0, bic = 0, seconds = 0;
    long observations = 0, clusters = 0, patterns = 0;
    long rows_used = 0, rows_dropped = 0;  // rows of the file fitted, and dropped as missing
    bool converged = false;
    long end_code = -1, iterations = 0, evaluations = 0;
    std::string end_message;
    std::string structure;  // "independence", "exchangeable", "ar1" or "unstructured"
    std::string likelihood;  // "exact" or "approx", as the engine names the one it maximised
    double loglik_error = 0; // estimated numerical error of the log-likelihood; NaN: not
                             // estimated (the approx likelihood of AR(1) and unstructured)
};

// The items one after another, separated once the text is not empty: "a, b, c".
inline std::string joined(const std::vector<std::string> &items, const std::string &separator)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}

// "resp ~ age + smoke", or "resp ~ 1" without covariates.
inline std::string model_formula(const Options &options)
{
    std::string model = options.response + " ~ ";
    for (size_t j = 0; j < options.covariates.size(); j++)
        model += (j ? " + " : "") + options.covariates[j];
    if (options.covariates.empty())
        model += "1";
    return model;
}
