// Pipe-based capture of standard output (see stdout_tap.h).
#include "stdout_tap.h"

#include <cstdio>
#include <unistd.h>

bool StdoutTap::start(bool pass_on)
{
    pass_on_ = pass_on;
    text_.clear();
    int ends[2];
    std::fflush(stdout);
    if (pipe(ends) != 0)
        return false;
    saved_ = dup(1);
    if (saved_ < 0 || dup2(ends[1], 1) < 0) {
        close(ends[0]);
        close(ends[1]);
        if (saved_ >= 0)
            close(saved_);
        saved_ = -1;
        return false;
    }
    close(ends[1]);  // fd 1 is now the only write end
    read_end_ = ends[0];
    reader_ = std::thread([this] {
        char buffer[4096];
        ssize_t count;
        while ((count = read(read_end_, buffer, sizeof buffer)) > 0) {
            text_.append(buffer, static_cast<size_t>(count));
            if (pass_on_)
                for (ssize_t done = 0, n; done < count; done += n)
                    if ((n = write(saved_, buffer + done, static_cast<size_t>(count - done))) <= 0)
                        break;
        }
    });
    return true;
}

std::string StdoutTap::stop()
{
    if (saved_ < 0)
        return text_;
    std::fflush(stdout);
    dup2(saved_, 1);  // closes the pipe's last write end: the reader sees its end
    reader_.join();
    close(read_end_);
    close(saved_);
    saved_ = read_end_ = -1;
    return text_;
}
