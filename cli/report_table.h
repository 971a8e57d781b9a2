// The table `velmor fit` prints on standard output for a finished fit.
#pragma once

#include "data_input.h"
#include "fit_types.h"

#include <string>
#include <vector>

// The model and data in words, one row per parameter (estimate, standard error, z value),
// the negative log-likelihood and the end code in words.
void print_report(const Options &options, const ModelData &data,
                  const std::vector<std::string> &names, const FitResult &result);
