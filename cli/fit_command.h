// The subcommand `velmor fit`: reads the data, fits the model through the fitting engine
// and prints the table or the JSON object.
#pragma once

#include "fit_types.h"

// Returns the exit status: exit_converged after a converged fit, exit_fit_failed when the
// fit failed or did not converge (with a line on standard error). Throws BadInput for
// input that cannot be fitted.
int fit(Options options);
