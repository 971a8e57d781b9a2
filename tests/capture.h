// Captures what a call prints on standard output: file descriptor 1 is pointed at a
// temporary file for the duration of the call, then restored, and the text read back.
#pragma once

#include <cstdio>
#include <string>
#include <unistd.h>

template <typename Call>
std::string captured_stdout(Call call)
{
    std::fflush(stdout);
    FILE *sink = std::tmpfile();
    if (sink == nullptr)
        return "<no temporary file>";
    const int saved = dup(1);
    dup2(fileno(sink), 1);
    call();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    std::rewind(sink);
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, sink)) > 0)
        text.append(buffer, count);
    std::fclose(sink);
    return text;
}
