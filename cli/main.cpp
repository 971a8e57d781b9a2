// velmor: the command line. Wires the options of its subcommands with CLI11: fit
// (fit_command) and prob (prob_command, rectangle probabilities). Exit status of fit: 0
// after a converged fit, 1 when the fit failed or did not converge, 2 for bad input: a
// malformed command line (reported by CLI11) or input that cannot be fitted ("velmor:
// <message>" on standard error). Without a data file the bundled Ohio wheeze data are
// fitted (resp ~ age + smoke, by id). prob exits with 0, 1 (a tolerance not met) or 2 the
// same way.
#include "fit_command.h"
#include "fit_types.h"
#include "prob_command.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <string>

namespace {

const char *const exit_statuses =
    "Exit status: 0 the fit converged; 1 the fit failed or did not converge (a warning on "
    "standard error says why; the table is still printed); 2 bad input (an unknown option "
    "or column, data or start values that cannot be fitted).";

} // namespace

int main(int argc, char **argv)
{
    CLI::App app{"velmor: multivariate probit regression with independent, exchangeable, AR(1) "
                 "or unstructured latent correlation, and multivariate normal rectangle "
                 "probabilities"};
    app.require_subcommand(1);
    Options options;
    CLI::App *fit_command = app.add_subcommand(
        "fit", "Fit a binary (or, with --ordinal, ordinal) multivariate probit model by maximum "
               "likelihood to a CSV file with a header row; without DATA, the bundled Ohio "
               "wheeze data");
    fit_command->footer(exit_statuses);
    fit_command->add_option("DATA", options.data,
                            "CSV file, rows ordered by cluster (in any order with --position)");
    fit_command->add_option("--response", options.response, "response column (0/1, or 1..K)");
    fit_command->add_option("--cluster", options.cluster, "cluster id column");
    fit_command->add_option("--covariates", options.covariates, "covariate columns, COL,COL,...")
        ->delimiter(',');
    fit_command->add_flag("--ordinal", options.ordinal,
                          "ordinal response with categories 1..K taken from the data");
    fit_command->add_option("--model", options.model,
                            "latent correlation: indep (none), exch (one common rho), ar1 "
                            "(rho^|t-u| by the positions t, u), unstr (one correlation per pair "
                            "of positions); also independence, exchangeable, unstructured. AR(1) "
                            "and unstructured clusters hold at most 50 observations (19 with "
                            "--likelihood approx)")
        ->check(CLI::IsMember({"exch", "ar1", "unstr", "indep", "exchangeable", "unstructured",
                               "independence"}))
        ->capture_default_str();
    fit_command->add_option("--position", options.position,
                            "position (time) column: orders the rows of a cluster and indexes "
                            "the AR(1) and unstructured correlations; rows and clusters may then "
                            "come in any order");
    fit_command->add_option("--weights", options.weights,
                            "case weight column: a positive weight per cluster, the same on "
                            "each of its rows");
    fit_command->add_option("--likelihood", options.likelihood,
                            "the likelihood maximised: exact (the model's own cluster "
                            "probabilities, with an estimate of their numerical error), or approx "
                            "(exact for independence and exchangeable, the first-order "
                            "approximation for AR(1) and unstructured)")
        ->check(CLI::IsMember({"exact", "approx"}))
        ->capture_default_str();
    fit_command->add_option("--threads", options.threads, "threads of the fit; 0 for every core")
        ->check(CLI::Range(0, INT_MAX))
        ->capture_default_str();
    fit_command->add_option("--maxfn", options.maxfn,
                            "limit on likelihood evaluations (default: the engine's, 5000)")
        ->check(CLI::Range(1, INT_MAX));
    fit_command->add_option("--start", options.start,
                            "start values v,v,... on the natural scale, in the order of the "
                            "table: intercept or cut-points, coefficients, rho (unstr: r12, "
                            "r13, ...)")
        ->delimiter(',');
    fit_command->add_flag("--robust", options.robust,
                          "cluster-robust (sandwich) standard errors in the table");
    std::string format = "table";
    fit_command->add_option("--format", format, "output: table, or json (one object)")
        ->check(CLI::IsMember({"table", "json"}))
        ->capture_default_str();
    fit_command->add_flag("--trace", options.trace,
                          "print the nll and gradient of every iteration on standard error");
    ProbOptions prob_options;
    CLI::App *prob_command = add_prob_command(app, prob_options);
    try {
        app.parse(argc, argv);
        options.format = format == "json" ? OutputFormat::json : OutputFormat::table;
    } catch (const CLI::ParseError &e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : exit_bad_input;
    }
    try {
        if (prob_command->parsed())
            return prob(prob_options);
        return fit(options);
    } catch (const BadInput &bad) {
        std::fprintf(stderr, "velmor: %s\n", bad.message.c_str());
        return exit_bad_input;
    }
}
