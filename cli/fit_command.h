// The subcommand `velmor fit`: reads the data, fits the model through the library's
// driver and prints the table.
#pragma once

#include "fit_types.h"

// Returns the exit status: 0 after a fit (converged or not), exit_fit_failed when the
// driver did not run. Throws BadInput for input that cannot be fitted.
int fit(Options options);
