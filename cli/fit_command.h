// The subcommand `velmor fit`: reads the data, fits the model through the fitting engine
// and writes the result as text, JSON or CSV.
#pragma once

#include "fit_types.h"

// Returns the exit status: exit_converged after a converged fit, exit_not_converged after
// one that did not converge (its result written, marked), exit_fit_failed when the fit
// failed (a line on standard error, no result). Throws BadInput for input that cannot be
// fitted and for an output file that cannot be written.
int fit(Options options);
