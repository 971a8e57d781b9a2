// Listens to what the process writes on standard output between start() and stop():
// file descriptor 1 is pointed at a pipe whose reader keeps a copy of the text and,
// when asked, passes it on to the real standard output as it arrives.
#pragma once

#include <string>
#include <thread>

class StdoutTap {
public:
    bool start(bool pass_on);
    std::string stop();  // restores standard output and returns the text written

private:
    int saved_ = -1;
    int read_end_ = -1;
    bool pass_on_ = false;
    std::string text_;
    std::thread reader_;
};
