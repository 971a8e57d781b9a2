// What the parts of `velmor fit` hand each other: the options as the command line gives
// them, the error for input that cannot be fitted, and the result of a fit.
#pragma once

#include <string>
#include <vector>

constexpr int exit_bad_input = 2;
constexpr int exit_fit_failed = 1;

enum class Structure { exchangeable, ar1, unstructured };

struct Options {
    std::string data;  // CSV file; empty for the bundled Ohio data
    std::string response, cluster;
    std::vector<std::string> covariates;
    bool ordinal = false;
    std::string model = "exch";  // exch, ar1 or unstr, as typed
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

// Estimates, their covariance (np x np, column-major), the negative log-likelihood and
// the minimiser's end code.
struct FitResult {
    std::vector<double> parameters;
    std::vector<double> covariance;
    double nllk = 0;
    int end_code = 0;
};

// The items one after another, separated once the text is not empty: "a, b, c".
inline std::string joined(const std::vector<std::string> &items, const std::string &separator)
{
    std::string text;
    for (const std::string &item : items)
        text += (text.empty() ? "" : separator) + item;
    return text;
}
