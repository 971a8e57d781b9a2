// The result's destination (see result_output.h): a temporary file beside the named one,
// renamed over it when complete; standard output otherwise.
#include "result_output.h"

#include "fit_types.h"

#include <cerrno>
#include <cstring>

namespace {

// Takes the error number as an argument so that callers can save errno before cleanup calls
// overwrite it.
BadInput cannot_write(const std::string &path, int error)
{
    return BadInput{"--output: cannot write " + path + ": " + std::strerror(error)};
}

} // namespace

ResultOutput::ResultOutput(const std::string &path) : path_(path)
{
    if (path_.empty()) {
        stream_ = stdout;
        return;
    }
    // Staying in the target's directory lets the later rename work within one file system.
    temporary_ = path_ + ".tmp";
    stream_ = std::fopen(temporary_.c_str(), "wb");
    if (stream_ == nullptr)
        throw cannot_write(path_, errno);
}

ResultOutput::~ResultOutput()
{
    // committed_ is also set when commit() fails, since it has then already closed and removed the
    // temporary.
    if (committed_ || path_.empty())
        return;
    if (stream_ != nullptr)
        std::fclose(stream_);
    std::remove(temporary_.c_str());
}

void ResultOutput::commit()
{
    if (path_.empty()) {
        std::fflush(stdout);
        committed_ = true;
        return;
    }
    // The error flag must be read before fclose ends the stream. It carries no errno of the
    // earlier failed write, hence the general EIO.
    const bool written = std::ferror(stream_) == 0;
    int error = written ? 0 : EIO;
    // Closing flushes the last buffered bytes, so a full disk may show up only here.
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (written && !closed)
        error = errno;
    if (error != 0) {
        std::remove(temporary_.c_str());
        committed_ = true;
        throw cannot_write(path_, error);
    }
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = errno;
        std::remove(temporary_.c_str());
        committed_ = true;
        throw cannot_write(path_, error);
    }
    committed_ = true;
}
