// Where a subcommand writes its result: standard output, or a named file that is written
// whole or not at all (the text goes to FILE.tmp, which is renamed to FILE once it is
// complete, so a reader never sees half a result and a failed run leaves FILE as it was).
#pragma once

#include <cstdio>
#include <string>

class ResultOutput {
public:
    // path empty: standard output. Otherwise creates path + ".tmp" at once, so that a
    // file that cannot be written is reported before any work; throws BadInput naming it.
    explicit ResultOutput(const std::string &path);
    ~ResultOutput();  // removes the temporary file unless commit() renamed it
    ResultOutput(const ResultOutput &) = delete;
    ResultOutput &operator=(const ResultOutput &) = delete;

    FILE *stream() const { return stream_; }
    // Flushes and, for a file, closes the temporary and renames it to the file; throws
    // BadInput naming the file when any of it fails.
    void commit();

private:
    std::string path_, temporary_;
    FILE *stream_ = nullptr;
    bool committed_ = false;
};
