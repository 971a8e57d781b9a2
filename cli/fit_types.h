// What the parts of `velmor fit` hand each other: the options as the command line gives
// them, the exit statuses, the error for input that cannot be fitted, and the result of a
// fit as the engine reports it.
#pragma once

#include <string>
#include <vector>

constexpr int exit_converged = 0;
constexpr int exit_fit_failed = 1;  // the fit failed or did not converge
constexpr int exit_bad_input = 2;

enum class OutputFormat { table, json };

struct Options {
    std::string data;  // CSV file; empty for the bundled Ohio data
    std::string response, cluster;
    std::vector<std::string> covariates;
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
    bool robust = false;
    OutputFormat format = OutputFormat::table;
};

// Thrown with the message for standard error when the input cannot be fitted.
struct BadInput {
    std::string message;
};

// One parameter of a fit: its estimate and the Wald statistics of both covariances (NaN
// when the fit has no standard errors).
struct ParameterRow {
    std::string name;
    double estimate = 0;
    double se = 0, z = 0, p = 0;                      // model-based
    double robust_se = 0, robust_z = 0, robust_p = 0;  // cluster-robust sandwich
};

// A fit as the engine reports it.
struct FitReport {
    std::vector<ParameterRow> parameters;
    bool has_std_errors = false;
    std::string fit_message;  // why there are no standard errors, when there are none
    double nll = 0, loglik = 0, aic = 0, bic = 0, seconds = 0;
    long observations = 0, clusters = 0, patterns = 0;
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
