// The printed result of a fit: a title naming the model (binary or ordinal, the
// correlation structure, response ~ covariates, the cluster column), the data file and its
// counts, a table of estimates with standard errors (square roots of the covariance
// diagonal) and z values at fixed widths (4 decimals, z with 2), the negative
// log-likelihood, and the minimiser's end code in words.
#include "report_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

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

// "resp ~ age + smoke", or "resp ~ 1" without covariates.
std::string model_formula(const Options &options)
{
    std::string model = options.response + " ~ ";
    for (size_t j = 0; j < options.covariates.size(); j++)
        model += (j ? " + " : "") + options.covariates[j];
    if (options.covariates.empty())
        model += "1";
    return model;
}

} // namespace

void print_report(const Options &options, const ModelData &data,
                  const std::vector<std::string> &names, const FitResult &result)
{
    std::printf("%s %s probit model: %s, clusters by %s\n", options.ordinal ? "Ordinal" : "Binary",
                structure_words(options.structure), model_formula(options).c_str(),
                options.cluster.c_str());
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
    const size_t np = result.parameters.size();
    for (size_t i = 0; i < np; i++) {
        const double estimate = result.parameters[i];
        const double se = std::sqrt(result.covariance[i + i * np]);
        std::printf("%-*s %10.4f %10.4f %9.2f\n", static_cast<int>(width), names[i].c_str(),
                    estimate, se, estimate / se);
    }
    std::printf("\nnegative log-likelihood: %.4f\n", result.nllk);
    std::printf("end code %d: %s\n", result.end_code, end_code_words(result.end_code));
}
