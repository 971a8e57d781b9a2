// The JSON result of a fit (see report_json.h), written with JsonWriter: 17 significant
// digits per number, so the values read back are the engine's to the last bit.
#include "report_json.h"

#include "json_output.h"

#include <cstdio>
#include <string>

namespace {

// Adds two members, the parameters array and covariance_type, to an object the caller has already
// opened, so it must run between the caller's begin_object and end_object. The array keeps the
// order of report.parameters.
void write_parameters(JsonWriter &json, const Options &options, const FitReport &report)
{
    json.key("parameters");
    json.begin_array();
    for (const ParameterRow &row : report.parameters) {
        json.begin_object();
        json.key("name");
        json.string(row.name);
        json.key("estimate");
        json.number(row.estimate);
        // Both standard errors are written whatever the options say; --robust switches only z, p
        // and the two limits below, so those four must change together and agree with
        // covariance_type.
        json.key("se");
        json.number(row.se);
        json.key("robust_se");
        json.number(row.robust_se);
        json.key("z");
        json.number(options.robust ? row.robust_z : row.z);
        json.key("p");
        json.number(options.robust ? row.robust_p : row.p);
        json.key("conf_low");
        json.number(options.robust ? row.robust_low : row.low);
        json.key("conf_high");
        json.number(options.robust ? row.robust_high : row.high);
        json.end_object();
    }
    json.end_array();
    json.key("covariance_type");
    json.string(options.robust ? "robust" : "model-based");
}

} // namespace

// Collects the whole object in a JsonWriter first and hands it to out in a single fprintf at the
// end, followed by a newline. Keys come out in the order of the calls here.
void print_json(FILE *out, const Options &options, const FitReport &report)
{
    JsonWriter json;
    json.begin_object();
    write_parameters(json, options, report);
    // Key and value pairs for the reals that need no case distinction; a further plain double can
    // be added as one more entry.
    const struct {
        const char *key;
        double value;
    } reals[] = {{"nll", report.nll}, {"loglik", report.loglik}, {"aic", report.aic}, {"bic", report.bic}};
    for (const auto &real : reals) {
        json.key(real.key);
        json.number(real.value);
    }
    json.key("nobs");
    json.integer(report.observations);
    json.key("nclusters");
    json.integer(report.clusters);
    json.key("rows_used");
    json.integer(report.rows_used);
    json.key("rows_dropped");
    json.integer(report.rows_dropped);
    json.key("converged");
    json.boolean(report.converged);
    json.key("separation");
    json.boolean(report.separation);
    json.key("boundary");
    json.boolean(report.boundary);
    json.key("end_code");
    json.integer(report.end_code);
    json.key("message");
    // With standard errors the message is end_message alone. Without them the reason is appended:
    // an end_message "converged" and a fit_message "singular" give "converged; no standard errors:
    // singular".
    json.string(report.has_std_errors ? report.end_message
                                      : report.end_message + "; no standard errors: " + report.fit_message);
    json.key("iterations");
    json.integer(report.iterations);
    json.key("evaluations");
    json.integer(report.evaluations);
    json.key("likelihood");
    json.string(report.likelihood);
    json.key("loglik_error");
    json.number(report.loglik_error);
    json.key("structure");
    json.string(report.structure);
    json.key("seconds");
    json.number(report.seconds);
    json.end_object();
    std::fprintf(out, "%s\n", json.text().c_str());
}
