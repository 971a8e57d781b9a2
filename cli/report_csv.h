// The CSV `velmor fit --format csv` writes for a finished fit.
#pragma once

#include "fit_types.h"

#include <cstdio>

// The facts of the fit first, one "# key: value" comment line each, under the keys of the
// JSON object (formula, data, structure, likelihood, covariance_type, nobs, nclusters,
// rows_used, rows_dropped, converged, separation, boundary, end_code, message,
// iterations, evaluations, nll, loglik, aic, bic, loglik_error, seconds); then a header
// row, parameter,estimate,std_error,z,p_value,conf_low,conf_high, and one row per
// parameter (z, p-value and the 95 % Wald limits from the model-based standard error, or
// with --robust the robust one). Numbers have 17 significant digits; NA stands for a
// figure withheld or not finite. Readers skip the comment lines with R's
// read.csv(comment.char = "#") or pandas' read_csv(comment="#").
void print_csv(FILE *out, const Options &options, const FitReport &report);
