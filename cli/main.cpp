// velmor: the command line. Wires the options of its one subcommand, fit (fit_command),
// with CLI11; a malformed command line is reported by CLI11 with exit status 2, input that
// cannot be fitted with "velmor: <message>" on standard error and exit status 2.
// Without a data file the bundled Ohio wheeze data are fitted (resp ~ age + smoke, by id).
#include "fit_command.h"
#include "fit_types.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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
