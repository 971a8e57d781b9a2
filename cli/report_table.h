// The table `velmor fit` prints on standard output for a finished fit.
#pragma once

#include "data_input.h"
#include "fit_types.h"

// The model and data in words, one row per parameter (estimate, standard error, z value,
// two-sided p-value, from the model-based covariance or with --robust the cluster-robust
// one), then the likelihood, AIC and BIC, the end of the minimiser and its counts.
void print_table(const Options &options, const ModelData &data, const FitReport &report);
