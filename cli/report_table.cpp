// The written result of a fit: a title naming the model (binary or ordinal, the
// correlation structure, response ~ covariates, the cluster column), the data file and its
// counts (with the factors' reference levels, and with --drop-missing the rows used and
// dropped), a "not converged" line when the minimiser stopped short, a "flagged"
// line when the engine found separation or estimates on the boundary, a table of
// estimates with standard errors, z values and two-sided p-values at fixed widths (4
// decimals, z with 2, p with 3 significant digits; NA where a figure is withheld or not
// finite) and the covariance they come from, then the negative log-likelihood,
// log-likelihood, AIC and BIC, the likelihood maximised with the estimated numerical error
// of its log-likelihood (rounded up to two significant digits), the minimiser's end code
// with the engine's message, and the iterations, evaluations and seconds of the fit. A fit
// without standard errors says why under its table.
#include "report_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// x > 0 rounded up to two significant digits, so that "below" holds for the printed figure.
double rounded_up(double x)
{
    const double unit = std::pow(10.0, std::floor(std::log10(x)) - 1);
    return std::ceil(x / unit) * unit;
}

// "exact (numerical error of the log-likelihood below 3.1e-09)", or for a likelihood whose
// error is not estimated (the approx of AR(1) and unstructured) what it is instead.
std::string likelihood_words(const FitReport &report)
{
    const double error = report.loglik_error;
    if (std::isnan(error))
        return report.likelihood == "approx"
                   ? "approx (first-order approximation; error against the model not estimated)"
                   : report.likelihood + " (numerical error not estimated)";
    if (error == 0)
        return report.likelihood + " (numerical error of the log-likelihood at rounding level)";
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.2g", rounded_up(error));
    return report.likelihood + " (numerical error of the log-likelihood below " + figure + ")";
}

const char *structure_words(const std::string &structure)
{
    if (structure == "independence")
        return "independence";
    if (structure == "ar1")
        return "AR(1)";
    if (structure == "unstructured")
        return "unstructured";
    return "exchangeable";
}

// value in printf's format at the given width, or NA there when it is not finite.
std::string cell(const char *format, int width, double value)
{
    char text[64];
    if (std::isfinite(value))
        std::snprintf(text, sizeof text, format, width, value);
    else
        std::snprintf(text, sizeof text, "%*s", width, "NA");
    return text;
}

void print_parameters(FILE *out, const Options &options, const FitReport &report)
{
    size_t width = 9;
    for (const ParameterRow &row : report.parameters)
        width = std::max(width, row.name.size());
    const int name_width = static_cast<int>(width);
    std::fprintf(out, "%-*s %10s %10s %9s %10s\n", name_width, "parameter", "estimate", "std.error",
                 "z value", "Pr(>|z|)");
    for (const ParameterRow &row : report.parameters) {
        const double se = options.robust ? row.robust_se : row.se;
        const double z = options.robust ? row.robust_z : row.z;
        const double p = options.robust ? row.robust_p : row.p;
        std::fprintf(out, "%-*s %s %s %s %s\n", name_width, row.name.c_str(),
                     cell("%*.4f", 10, row.estimate).c_str(), cell("%*.4f", 10, se).c_str(),
                     cell("%*.2f", 9, z).c_str(), cell("%*.3g", 10, p).c_str());
    }
    if (!report.has_std_errors) {
        std::fprintf(out, "no standard errors: %s\n", report.fit_message.c_str());
        return;
    }
    std::fprintf(out, "standard errors: %s\n",
                 options.robust ? "robust (cluster sandwich)" : "model-based (inverse observed information)");
}

} // namespace

void print_table(FILE *out, const Options &options, const ModelData &data, const FitReport &report)
{
    std::fprintf(out, "%s %s probit model: %s, clusters by %s\n", options.ordinal ? "Ordinal" : "Binary",
                 structure_words(report.structure), model_formula(options).c_str(),
                 options.cluster.c_str());
    std::fprintf(out, "data: %s\n", options.data.c_str());
    std::fprintf(out, "observations: %ld, clusters: %ld (largest %zu), patterns: %ld",
                 report.observations, report.clusters, data.largest_cluster, report.patterns);
    if (options.ordinal)
        std::fprintf(out, ", categories: 1..%d", data.categories);
    std::fprintf(out, "\n");
    for (const FactorColumns &factor : data.factors)
        std::fprintf(out, "factor %s: %zu levels, reference %s\n", factor.column.c_str(), factor.levels,
                     factor.reference.c_str());
    if (options.drop_missing)
        std::fprintf(out, "rows: %ld used, %ld dropped for missing values\n", report.rows_used,
                     report.rows_dropped);
    if (!report.converged)
        std::fprintf(out, "not converged (end code %ld): the estimates are those of the last "
                          "iteration\n", report.end_code);
    std::vector<std::string> flags;
    if (report.separation)
        flags.push_back("separation");
    if (report.boundary)
        flags.push_back("boundary");
    if (!flags.empty())
        std::fprintf(out, "flagged: %s; standard errors withheld\n", joined(flags, ", ").c_str());
    std::fprintf(out, "\n");

    print_parameters(out, options, report);
    std::fprintf(out, "\nnegative log-likelihood: %.4f\n", report.nll);
    std::fprintf(out, "log-likelihood: %.4f, AIC: %.4f, BIC: %.4f\n", report.loglik, report.aic,
                 report.bic);
    std::fprintf(out, "likelihood: %s\n", likelihood_words(report).c_str());
    std::fprintf(out, "end code %ld: %s\n", report.end_code, report.end_message.c_str());
    std::fprintf(out, "iterations: %ld, evaluations: %ld, seconds: %.3f\n", report.iterations,
                 report.evaluations, report.seconds);
}
