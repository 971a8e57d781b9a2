// Progress of a running fit on standard error: with --trace one line per iteration;
// otherwise, once the fit has run for a second and standard error is a terminal, one line
// (iteration, nll, gradient norm) rewritten in place at each iteration and cleared when
// the fit ends; --quiet leaves that line out (not the --trace lines, asked for by name).
#pragma once

#include <chrono>

class FitProgress {
public:
    FitProgress(bool trace, bool quiet);
    ~FitProgress();  // clears the updating line

    // The engine's progress callback (velmor_progress_fn); user is the FitProgress.
    static int report(void *user, int iteration, double nll, double gradient_norm);

private:
    bool trace_;
    bool terminal_;  // standard error is a terminal and --quiet was not given
    bool shown_ = false;  // the updating line is on the screen
    std::chrono::steady_clock::time_point started_;
};
