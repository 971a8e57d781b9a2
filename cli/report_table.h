// The text `velmor fit` writes for a finished fit.
#pragma once

#include "data_input.h"
#include "fit_types.h"

#include <cstdio>

// The model and data in words, one row per parameter (estimate, standard error, z value,
// two-sided p-value, from the model-based covariance or with --robust the cluster-robust
// one; NA where standard errors are withheld), then the likelihood, AIC and BIC, the end
// of the minimiser and its counts. A fit that did not converge is marked above the table.
void print_table(FILE *out, const Options &options, const ModelData &data, const FitReport &report);
