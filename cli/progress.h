// Progress of a running fit on standard error: with --trace one line per iteration;
// otherwise, once the fit has run for a second and standard error is a terminal, one line
// rewritten in place at each iteration and cleared when the fit ends.
#pragma once

#include <chrono>

class FitProgress {
public:
    explicit FitProgress(bool trace);
    ~FitProgress();  // clears the updating line

    // The engine's progress callback (velmor_progress_fn); user is the FitProgress.
    static int report(void *user, int iteration, double nll, double gradient_norm);

private:
    bool trace_;
    bool terminal_;
    bool shown_ = false;  // the updating line is on the screen
    std::chrono::steady_clock::time_point started_;
};
