// The parameters of a fit: their names, the default start and the check of a given start.
#pragma once

#include "data_input.h"
#include "fit_types.h"

#include <string>
#include <vector>

// "intercept" or "cut-point 1", ...; the covariates; "rho" or "r12", "r13", ... (with ten
// or more positions "r1_2", ...).
std::vector<std::string> parameter_names(const ModelData &data, const Options &options);

// Zero coefficients, every correlation 0.2, and the intercept or cut-points of the
// marginal frequencies.
std::vector<double> default_start(const ModelData &data, const Options &options);

// Throws BadInput unless start has one finite value per name, correlations the likelihood
// admits, and increasing cut-points.
void check_start(const std::vector<double> &start, const std::vector<std::string> &names,
                 const ModelData &data, const Options &options);
