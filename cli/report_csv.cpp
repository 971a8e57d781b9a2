// The CSV result of a fit (see report_csv.h): comment lines of facts, then the parameter
// table. A field with a comma, quote, line break or surrounding space is quoted, its
// quotes doubled (RFC 4180).
#include "report_csv.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// For example, the name a "b", c comes back as "a ""b"", c", while a name with none of these
// characters is returned unchanged.
std::string csv_field(const std::string &text)
{
    // The empty test must come before front() and back(), which are undefined on an empty string;
    // an empty text counts as plain and gives an empty field.
    const bool plain = text.find_first_of(",\"\r\n") == std::string::npos &&
                       (text.empty() || (text.front() != ' ' && text.back() != ' '));
    if (plain)
        return text;
    std::string quoted = "\"";
    for (char c : text)
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// 17 significant digits, or NA for a figure that is not finite.
std::string csv_number(double value)
{
    // This catches both infinities as well as NaN, which printf would otherwise write as inf or
    // nan.
    if (!std::isfinite(value))
        return "NA";
    // The longest result has a sign, 17 digits, a point and an exponent such as e-308: 24
    // characters and the terminating null, so 32 is enough.
    char text[32];
    // 17 digits let a reader recover exactly the same double; 0.1 is written as
    // 0.10000000000000001.
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Values are not quoted here, as these lines stand outside the table. Each line break becomes a
// space, because text after a break would start a line without the # and be read as table data.
void fact(FILE *out, const char *key, const std::string &value)
{
    std::string line = value;
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::fprintf(out, "# %s: %s\n", key, line.c_str());
}

const char *truth(bool value) { return value ? "true" : "false"; }

} // namespace

void print_csv(FILE *out, const Options &options, const FitReport &report)
{
    fact(out, "formula", model_formula(options) + (options.ordinal ? " (ordinal)" : " (binary)") +
                             ", clusters by " + options.cluster);
    fact(out, "data", options.data);
    fact(out, "structure", report.structure);
    fact(out, "likelihood", report.likelihood);
    fact(out, "covariance_type", options.robust ? "robust" : "model-based");
    fact(out, "nobs", std::to_string(report.observations));
    fact(out, "nclusters", std::to_string(report.clusters));
    fact(out, "rows_used", std::to_string(report.rows_used));
    fact(out, "rows_dropped", std::to_string(report.rows_dropped));
    fact(out, "converged", truth(report.converged));
    fact(out, "separation", truth(report.separation));
    fact(out, "boundary", truth(report.boundary));
    fact(out, "end_code", std::to_string(report.end_code));
    // Without standard errors the line carries both messages, the end of the fit first and then
    // the reason they are absent.
    fact(out, "message", report.has_std_errors
                             ? report.end_message
                             : report.end_message + "; no standard errors: " + report.fit_message);
    fact(out, "iterations", std::to_string(report.iterations));
    fact(out, "evaluations", std::to_string(report.evaluations));
    const struct {
        const char *key;
        double value;
    } reals[] = {{"nll", report.nll},       {"loglik", report.loglik},
                 {"aic", report.aic},       {"bic", report.bic},
                 {"loglik_error", report.loglik_error}, {"seconds", report.seconds}};
    for (const auto &real : reals)
        fact(out, real.key, csv_number(real.value));

    // The column order here must match the order of figures below, since the rows are written by
    // position.
    std::fprintf(out, "parameter,estimate,std_error,z,p_value,conf_low,conf_high\n");
    for (const ParameterRow &row : report.parameters) {
        const bool robust = options.robust;
        // The robust option switches all five inference columns together, and the estimate is the
        // same either way. The header does not change, so the covariance_type line above is what
        // tells a reader which kind the table holds.
        const double figures[] = {row.estimate,
                                  robust ? row.robust_se : row.se,
                                  robust ? row.robust_z : row.z,
                                  robust ? row.robust_p : row.p,
                                  robust ? row.robust_low : row.low,
                                  robust ? row.robust_high : row.high};
        std::string line = csv_field(row.name);
        for (double figure : figures)
            line += "," + csv_number(figure);
        std::fprintf(out, "%s\n", line.c_str());
    }
}
