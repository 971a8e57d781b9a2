// velmor fit: maximum-likelihood fit of a multivariate probit model (binary, or ordinal
// with --ordinal) with independent, exchangeable, AR(1) or unstructured latent
// correlation to clustered data, through the fitting engine's C interface, by the exact
// likelihood (the default) or the approx one (--likelihood approx). The data are
// read and checked first (data_input: missing values, factors), handed to an engine model
// with the options (the engine refuses constant or collinear covariates and says what is
// wrong with a given start), fitted with a progress line on a terminal (progress), and the
// result is written as text (report_table), one JSON object (report_json) or CSV
// (report_csv), to standard output or atomically to --output FILE. Faults of the data,
// the start or the output file are bad input (exit 2); a fit that fails exits with 1, one
// that ends without converging with 3 after writing its result, marked. Separation and
// estimates on the boundary are reported in the result and, unless --quiet, warned of on
// standard error.
#include "fit_command.h"

#include "data_input.h"
#include "progress.h"
#include "result_output.h"
#include "report_csv.h"
#include "report_json.h"
#include "report_table.h"

#include "velmor_engine.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct ModelFree {
    void operator()(velmor_model *model) const { velmor_model_free(model); }
};
struct FitFree {
    void operator()(velmor_fit *fit) const { velmor_fit_free(fit); }
};
using ModelHandle = std::unique_ptr<velmor_model, ModelFree>;
using FitHandle = std::unique_ptr<velmor_fit, FitFree>;

int structure_of(const std::string &model)
{
    if (model == "indep" || model == "independence")
        return VELMOR_INDEPENDENCE;
    if (model == "ar1")
        return VELMOR_AR1;
    if (model == "unstr" || model == "unstructured")
        return VELMOR_UNSTRUCTURED;
    return VELMOR_EXCHANGEABLE;
}

int likelihood_of(const std::string &likelihood)
{
    return likelihood == "approx" ? VELMOR_LIKELIHOOD_APPROX : VELMOR_LIKELIHOOD_EXACT;
}

const char *structure_name(long structure)
{
    switch (structure) {
    case VELMOR_INDEPENDENCE:
        return "independence";
    case VELMOR_AR1:
        return "ar1";
    case VELMOR_UNSTRUCTURED:
        return "unstructured";
    default:
        return "exchangeable";
    }
}

// Faults the caller can mend in the data or the options; the others (storage, threads,
// a likelihood that cannot be evaluated at the start) mean the fit failed.
bool is_bad_input(int code)
{
    return (code >= VELMOR_E_LENGTHS && code <= VELMOR_E_ARGUMENT) || code == VELMOR_E_RANK ||
           (code >= VELMOR_E_PARAMETER_LENGTH && code <= VELMOR_E_INADMISSIBLE) ||
           code == VELMOR_E_START;
}

// Throws BadInput with the engine's message after what it concerns, for a fault of
// set-up.
void check_setup(int code, const velmor_model *model, const std::string &concerning)
{
    if (code != VELMOR_OK)
        throw BadInput{concerning + ": " + velmor_model_message(model)};
}

// The engine's message for a start it refuses; for one of the wrong length, followed by
// the names of the parameters it needs.
void check_start(velmor_model *model, const std::vector<double> &start)
{
    if (velmor_model_set_start(model, start.size(), start.data()) == VELMOR_OK)
        return;
    std::string message = std::string("--start: ") + velmor_model_message(model);
    const size_t count = velmor_model_parameter_count(model);
    if (start.size() != count) {
        std::vector<std::string> names;
        for (size_t i = 0; i < count; i++)
            names.push_back(velmor_model_parameter_name(model, i));
        message += ": " + joined(names, ", ");
    }
    throw BadInput{message};
}

ModelHandle engine_model(const ModelData &data, const Options &options)
{
    ModelHandle model(velmor_model_create());
    if (!model)
        throw BadInput{"no memory for the model"};
    std::vector<const char *> names;
    for (const std::string &name : data.column_names)
        names.push_back(name.c_str());
    const int kind = options.ordinal ? VELMOR_ORDINAL : VELMOR_BINARY;
    check_setup(velmor_model_set_data(model.get(), kind, 0, data.n_obs, names.size(),
                                      data.responses.data(),
                                      names.empty() ? nullptr : data.covariates.data(),
                                      names.empty() ? nullptr : names.data(), data.clusters.data(),
                                      data.positions.empty() ? nullptr : data.positions.data(),
                                      data.weights.empty() ? nullptr : data.weights.data()),
                model.get(), options.data);
    check_setup(velmor_model_set_structure(model.get(), options.structure), model.get(), options.data);
    check_setup(velmor_model_set_likelihood(model.get(), likelihood_of(options.likelihood)),
                model.get(), "--likelihood");
    check_setup(velmor_model_set_threads(model.get(), options.threads), model.get(), "--threads");
    check_setup(velmor_model_set_limits(model.get(), 0, options.maxfn, 0), model.get(), "--maxfn");
    if (!options.start.empty())
        check_start(model.get(), options.start);
    return model;
}

FitReport report_of(const velmor_fit *fit, const ModelData &data)
{
    FitReport report;
    report.rows_used = static_cast<long>(data.n_obs);
    report.rows_dropped = static_cast<long>(data.rows_dropped);
    const size_t p = static_cast<size_t>(velmor_fit_integer(fit, VELMOR_FIT_PARAMETERS));
    std::vector<double> estimate(p), se(p), z(p), p_value(p), robust_se(p), robust_z(p),
        robust_p(p), low(p), high(p), robust_low(p), robust_high(p);
    velmor_fit_estimates(fit, estimate.data());
    report.has_std_errors = velmor_fit_integer(fit, VELMOR_FIT_HAS_STD_ERRORS) == 1;
    velmor_fit_wald(fit, 0, se.data(), z.data(), p_value.data(), low.data(), high.data());
    velmor_fit_wald(fit, 1, robust_se.data(), robust_z.data(), robust_p.data(), robust_low.data(),
                    robust_high.data());
    for (size_t i = 0; i < p; i++) {
        ParameterRow row;
        const char *name = velmor_fit_parameter_name(fit, i);
        row.name = name ? name : "";
        row.estimate = estimate[i];
        row.se = se[i];
        row.z = z[i];
        row.p = p_value[i];
        row.low = low[i];
        row.high = high[i];
        row.robust_se = robust_se[i];
        row.robust_z = robust_z[i];
        row.robust_p = robust_p[i];
        row.robust_low = robust_low[i];
        row.robust_high = robust_high[i];
        report.parameters.push_back(row);
    }
    if (!report.has_std_errors)
        report.fit_message = velmor_fit_message(fit);
    report.separation = velmor_fit_integer(fit, VELMOR_FIT_SEPARATION) == 1;
    report.boundary = velmor_fit_integer(fit, VELMOR_FIT_BOUNDARY) == 1;
    report.nll = velmor_fit_real(fit, VELMOR_FIT_NLL);
    report.loglik = velmor_fit_real(fit, VELMOR_FIT_LOGLIK);
    report.aic = velmor_fit_real(fit, VELMOR_FIT_AIC);
    report.bic = velmor_fit_real(fit, VELMOR_FIT_BIC);
    report.seconds = velmor_fit_real(fit, VELMOR_FIT_SECONDS);
    report.observations = velmor_fit_integer(fit, VELMOR_FIT_OBSERVATIONS);
    report.clusters = velmor_fit_integer(fit, VELMOR_FIT_CLUSTERS);
    report.patterns = velmor_fit_integer(fit, VELMOR_FIT_PATTERNS);
    report.converged = velmor_fit_integer(fit, VELMOR_FIT_CONVERGED) == 1;
    report.end_code = velmor_fit_integer(fit, VELMOR_FIT_END_CODE);
    report.iterations = velmor_fit_integer(fit, VELMOR_FIT_ITERATIONS);
    report.evaluations = velmor_fit_integer(fit, VELMOR_FIT_EVALUATIONS);
    report.end_message = velmor_fit_end_message(fit);
    report.structure = structure_name(velmor_fit_integer(fit, VELMOR_FIT_STRUCTURE));
    const char *likelihood = velmor_likelihood_name(
        static_cast<int>(velmor_fit_integer(fit, VELMOR_FIT_LIKELIHOOD)));
    report.likelihood = likelihood ? likelihood : "";
    report.loglik_error = velmor_fit_real(fit, VELMOR_FIT_NLL_ERROR);
    return report;
}

// The warnings of a finished fit on standard error, one line each.
void warn(const FitReport &report)
{
    if (!report.converged)
        std::fprintf(stderr, "velmor: warning: the fit did not converge (end code %ld: %s); the "
                             "estimates are those of the last iteration\n",
                     report.end_code, report.end_message.c_str());
    if (!report.has_std_errors)
        std::fprintf(stderr, "velmor: warning: no standard errors: %s\n", report.fit_message.c_str());
}

} // namespace

int fit(Options options)
{
    options.structure = structure_of(options.model);
    choose_data(options);
    const ModelData data = read_model_data(options);
    ModelHandle model = engine_model(data, options);
    ResultOutput output(options.output);

    velmor_fit *raw_fit = nullptr;
    int code = VELMOR_OK;
    {
        FitProgress progress(options.trace, options.quiet);
        velmor_model_set_progress(model.get(), FitProgress::report, &progress);
        code = velmor_fit_run(model.get(), &raw_fit);
    }
    const FitHandle fit(raw_fit);
    if (code != VELMOR_OK) {
        const std::string message = fit ? velmor_fit_message(fit.get()) : "no memory for the fit";
        if (is_bad_input(code))
            throw BadInput{(code == VELMOR_E_START ? "--start: " : options.data + ": ") + message};
        std::fprintf(stderr, "velmor: the fit failed: %s\n", message.c_str());
        return exit_fit_failed;
    }

    const FitReport report = report_of(fit.get(), data);
    if (options.format == OutputFormat::json)
        print_json(output.stream(), options, report);
    else if (options.format == OutputFormat::csv)
        print_csv(output.stream(), options, report);
    else
        print_table(output.stream(), options, data, report);
    output.commit();
    if (!options.quiet)
        warn(report);
    return report.converged ? exit_converged : exit_not_converged;
}
