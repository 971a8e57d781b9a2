// velmor: the command line. Wires the options of its subcommands with CLI11: fit
// (fit_command) and prob (prob_command, rectangle probabilities), each writing text, JSON
// or CSV (--format) to standard output or atomically to a file (--output). Exit status of
// fit: 0 after a converged fit; 3 after one that did not converge (its result written,
// marked "not converged"); 2 for bad input: a malformed command line (reported by CLI11),
// input that cannot be fitted or an output file that cannot be written ("velmor:
// <message>" on standard error); 1 when the fit failed (no result). Without a data file
// the bundled Ohio wheeze data are fitted (resp ~ age + smoke, by id). prob exits with 0,
// 3 (a tolerance not met, the estimate written), 2 or 1 the same way.
#include "fit_command.h"
#include "fit_types.h"
#include "prob_command.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <string>

namespace {

// CLI11 prints this text after the option list in the help of fit. The compiler joins the adjacent
// literals, so a line ends just where \n stands. The statuses 0 to 3 and the key names are typed
// in by hand here, so a change to the exit_ constants or to the keys has to be repeated in this
// text.
const char *const fit_footer =
    "CSV output (--format csv): first the facts of the fit as comment lines '# key: value' "
    "(the keys of the JSON object: formula, data, structure, likelihood, covariance_type, "
    "nobs, nclusters, rows_used, rows_dropped, converged, separation, boundary, end_code, "
    "message, iterations, evaluations, nll, loglik, aic, bic, loglik_error, seconds), then "
    "the header row parameter,estimate,std_error,z,p_value,conf_low,conf_high and one row "
    "per parameter; NA where standard errors are withheld. Read it with "
    "read.csv(comment.char = \"#\") in R or pandas.read_csv(comment=\"#\").\n"
    "Missing values: an empty field, NA or NaN in a column of the model is refused unless "
    "--drop-missing is given.\n"
    "Exit status: 0 the fit converged; 3 the fit did not converge (the result is still "
    "written, marked \"not converged\", and a warning goes to standard error); 2 bad input "
    "(an unknown option or column, data or start values that cannot be fitted, such as a "
    "constant or collinear covariate, or an output file that cannot be written); 1 the fit "
    "failed (no result).";

} // namespace

// Runs in three steps: register every option against a member of options or prob_options, let
// CLI11 parse argv into them, then call the one subcommand that was named. Both structs live in
// main because CLI11 keeps references to their members and writes through them during the parse.
int main(int argc, char **argv)
{
    CLI::App app{"velmor: multivariate probit regression with independent, exchangeable, AR(1) "
                 "or unstructured latent correlation, and multivariate normal rectangle "
                 "probabilities"};
    // Exactly one subcommand must be given. The dispatch at the end relies on this: when prob was
    // not parsed, fit was.
    app.require_subcommand(1);
    // The initial values in Options are the defaults: an option left off the command line leaves
    // its member untouched, and capture_default_str shows that value in the help.
    Options options;
    CLI::App *fit_command = app.add_subcommand(
        "fit", "Fit a binary (or, with --ordinal, ordinal) multivariate probit model by maximum "
               "likelihood to a CSV file with a header row; without DATA, the bundled Ohio "
               "wheeze data");
    fit_command->footer(fit_footer);
    // A name without dashes makes this positional. It is not required, and options.data left empty
    // stands for the bundled data.
    fit_command->add_option("DATA", options.data,
                            "CSV file, rows ordered by cluster (in any order with --position)");
    fit_command->add_option("--response", options.response, "response column (0/1, or 1..K)");
    fit_command->add_option("--cluster", options.cluster, "cluster id column");
    // The delimiter splits one argument into elements, so age,smoke is stored as two covariates.
    fit_command->add_option("--covariates", options.covariates, "covariate columns, COL,COL,...")
        ->delimiter(',');
    // Kept as a list of its own. A factor missing from the covariates is not merged in here; both
    // lists go to fit as typed.
    fit_command->add_option("--factor", options.factors,
                            "categorical covariate columns (repeatable, or COL,COL,...): "
                            "treatment contrasts against the first of the sorted values "
                            "(numerically when all are numbers), parameters COL[T.level]; a "
                            "factor not among --covariates is added to them")
        ->delimiter(',');
    fit_command->add_flag("--drop-missing", options.drop_missing,
                          "drop the rows with a missing value (empty, NA, NaN) in a column "
                          "of the model, and report how many; without it such a row is an "
                          "error");
    fit_command->add_flag("--ordinal", options.ordinal,
                          "ordinal response with categories 1..K taken from the data");
    // Only the typed name is stored, long or short; options.structure still holds 0 when the
    // options are handed to fit. The check turns away any other spelling during the parse.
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
    // Zero is a valid value here, meaning every core; the range refuses negative counts.
    fit_command->add_option("--threads", options.threads, "threads of the fit; 0 for every core")
        ->check(CLI::Range(0, INT_MAX))
        ->capture_default_str();
    // The range starts at 1, so a 0 in options.maxfn can only mean that the option was not given.
    // The default is told in words because capturing it would show that 0 in the help.
    fit_command->add_option("--maxfn", options.maxfn,
                            "limit on likelihood evaluations (default: the engine's, 5000)")
        ->check(CLI::Range(1, INT_MAX));
    // Only the splitting and the conversion to numbers happen here; how many values the model
    // needs is not checked at this point.
    fit_command->add_option("--start", options.start,
                            "start values v,v,... on the natural scale, in the order of the "
                            "table: intercept or cut-points, coefficients, rho (unstr: r12, "
                            "r13, ...)")
        ->delimiter(',');
    fit_command->add_flag("--robust", options.robust,
                          "cluster-robust (sandwich) standard errors in the table");
    // CLI11 fills this string, which is turned into the enum after the parse. The membership check
    // matters because format_named maps any name it does not know to text, so a mistyped xml would
    // otherwise pass as text.
    std::string format = "text";
    fit_command->add_option("--format", format,
                            "output: text (also called table), json (one object) or csv (see "
                            "below)")
        ->check(CLI::IsMember({"text", "table", "json", "csv"}))
        ->capture_default_str();
    fit_command->add_option("--output", options.output,
                            "write the result to FILE (whole: through FILE.tmp, renamed when "
                            "complete) instead of standard output");
    fit_command->add_flag("--quiet", options.quiet,
                          "no progress line (drawn on a terminal once a fit has run for a "
                          "second) and no warnings on standard error; the exit status and the "
                          "result still tell");
    fit_command->add_flag("--trace", options.trace,
                          "print the nll and gradient of every iteration on standard error");
    // Must outlive the parse, since add_prob_command binds its options to these members. The
    // returned pointer later tells whether prob was the subcommand chosen.
    ProbOptions prob_options;
    CLI::App *prob_command = add_prob_command(app, prob_options);
    try {
        app.parse(argc, argv);
        // Has to follow the parse; before it, format still holds its default.
        options.format = format_named(format);
    } catch (const CLI::ParseError &e) {
        // CLI11 throws for --help as well as for errors. exit prints the help or the error message
        // and returns 0 for help alone, while its own nonzero codes are folded into 2, for example
        // for a missing subcommand or --threads -1.
        const int status = app.exit(e);
        return status == 0 ? 0 : exit_bad_input;
    }
    // A separate try block: the command line is well formed by now, and BadInput reports what the
    // subcommand finds wrong with the values, the data or the output file.
    try {
        if (prob_command->parsed())
            return prob(prob_options);
        return fit(options);
    } catch (const BadInput &bad) {
        // The message is passed as an argument and not as the format, so a percent sign in a file
        // or column name prints as it is.
        std::fprintf(stderr, "velmor: %s\n", bad.message.c_str());
        return exit_bad_input;
    }
}
