// velmor fit: maximum-likelihood fit of a multivariate probit model (binary, or ordinal
// with --ordinal) with exchangeable, AR(1) or unstructured latent correlation to clustered
// data, through the library's six fitting drivers. The data are read and checked first
// (data_input), the start is the default or the given one, checked (start_values), and the
// table is printed last (report_table). The drivers only print their end code, so
// standard output is tapped during the fit and the code read from the minimiser's
// messages; with --trace the driver's printing passes through as it comes.
#include "fit_command.h"

#include "data_input.h"
#include "report_table.h"
#include "start_values.h"
#include "stdout_tap.h"

#include "velmor.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// The drivers of one correlation structure; the ordinal one takes the number of
// categories after n_cov.
using BinaryDriver = void(const double *, const int *, const int *, const int *, const int *,
                          const int *, const int *, const int *, const double *, double *,
                          double *, double *);
using OrdinalDriver = void(const double *, const int *, const int *, const int *, const int *,
                           const int *, const int *, const int *, const int *, const double *,
                           double *, double *, double *);
struct Drivers {
    BinaryDriver *binary;
    OrdinalDriver *ordinal;
};

Drivers drivers_of(Structure structure)
{
    switch (structure) {
    case Structure::ar1:
        return {velmorar, ordprobitar};
    case Structure::unstructured:
        return {velmorunstr, ordprobitunstr};
    default:
        return {velmorexch, ordprobitexch};
    }
}

// Runs the model's driver from result.parameters; clusters are bounded by their number,
// or have the common size of an unstructured model.
void run_driver(const ModelData &data, const Options &options, FitResult &result)
{
    const Drivers drivers = drivers_of(options.structure);
    const int print = options.trace ? 1 : 0;
    const int *bound =
        options.structure == Structure::unstructured ? &data.common_size : &data.n_clusters;
    const double *cov = data.covariates.data();
    const int *resp = data.responses.data(), *ids = data.clusters.data();
    double *b = result.parameters.data(), *matrix = result.covariance.data();
    if (options.ordinal)
        drivers.ordinal(cov, resp, ids, &data.n_obs, &data.n_cov, &data.categories, bound,
                        &options.maxfn, &print, &options.step, b, &result.nllk, matrix);
    else
        drivers.binary(cov, resp, ids, &data.n_obs, &data.n_cov, bound, &options.maxfn, &print,
                       &options.step, b, &result.nllk, matrix);
}

// The minimiser's end code, read from the messages it prints for codes 1 to 5.
int end_code_of(const std::string &printed)
{
    const struct {
        const char *line;
        int code;
    } messages[] = {{" np out of range\n", 1},
                    {"qnmin: too many function evaluations\n", 2},
                    {"**Initial point infeasible\n", 3},
                    {"qnmin: insufficient storage\n", 4},
                    {"qnmin: gradient not finite\n", 5}};
    for (const auto &message : messages)
        if (printed.find(message.line) != std::string::npos)
            return message.code;
    return 0;
}

Structure structure_of(const std::string &model)
{
    if (model == "ar1")
        return Structure::ar1;
    if (model == "unstr")
        return Structure::unstructured;
    return Structure::exchangeable;
}

} // namespace

int fit(Options options)
{
    options.structure = structure_of(options.model);
    choose_data(options);
    const ModelData data = read_model_data(options);
    const std::vector<std::string> names = parameter_names(data, options);

    FitResult result;
    result.parameters = options.start.empty() ? default_start(data, options) : options.start;
    check_start(result.parameters, names, data, options);
    const size_t np = result.parameters.size();
    result.covariance.assign(np * np, 0.0);
    result.nllk = NAN;

    StdoutTap tap;
    const bool tapped = tap.start(options.trace);
    run_driver(data, options, result);
    const std::string printed = tapped ? tap.stop() : std::string();
    if (std::isnan(result.nllk)) {
        std::fprintf(stderr, "velmor: the fit did not run\n%s", printed.c_str());
        return exit_fit_failed;
    }
    result.end_code = end_code_of(printed);
    print_report(options, data, names, result);
    return 0;
}
