// Progress lines of a fit (see progress.h). The updating line is drawn after a carriage
// return and ends with the terminal's erase-to-end-of-line sequence, so a shorter line
// leaves nothing of a longer one behind.
#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace {

constexpr std::chrono::seconds quiet_time{1};  // a shorter fit shows no progress line
const char *const erase_line = "\033[K";

} // namespace

FitProgress::FitProgress(bool trace, bool quiet)
    : trace_(trace), terminal_(!quiet && isatty(STDERR_FILENO) == 1),
      started_(std::chrono::steady_clock::now())
{
}

FitProgress::~FitProgress()
{
    if (shown_) {
        std::fprintf(stderr, "\r%s", erase_line);
        std::fflush(stderr);
    }
}

int FitProgress::report(void *user, int iteration, double nll, double gradient_norm)
{
    FitProgress &progress = *static_cast<FitProgress *>(user);
    if (progress.trace_) {
        std::fprintf(stderr, "iteration %d  nll %.10g  gradient %.3g\n", iteration, nll,
                     gradient_norm);
        return 0;
    }
    if (!progress.terminal_ || std::chrono::steady_clock::now() - progress.started_ < quiet_time)
        return 0;
    std::fprintf(stderr, "\riteration %d  nll %.6f  gradient %.3g%s", iteration, nll, gradient_norm,
                 erase_line);
    std::fflush(stderr);
    progress.shown_ = true;
    return 0;
}
