// The JSON object `velmor fit --format json` writes for a finished fit.
#pragma once

#include "fit_types.h"

#include <cstdio>

// One object: "parameters" (in the order of the parameter vector, each with name,
// estimate, se, robust_se, z, p, conf_low and conf_high; z, p and the 95 % Wald limits
// from the model-based standard error, or with --robust from the robust one),
// "covariance_type" ("model-based" or "robust"), "nll", "loglik", "aic", "bic", "nobs",
// "nclusters", "rows_used", "rows_dropped" (rows left out for a missing value),
// "converged", "separation" and "boundary" (the engine's flags), "end_code", "message"
// (the minimiser's end message, and why there are no standard errors when there are
// none), "iterations", "evaluations", "likelihood" ("exact" or "approx"), "loglik_error"
// (the estimated numerical error of the log-likelihood; null where it is not estimated,
// the approx likelihood of AR(1) and unstructured), "structure" and "seconds". Numbers
// that are not finite (standard errors withheld) are null.
void print_json(FILE *out, const Options &options, const FitReport &report);
