#pragma once

// The steered side of SteeredProcess: commands read a line at a time from standard input,
// answers written a line at a time on standard output.

#include <functional>
#include <string>

namespace Kit {

class CommandLines {
public:
    // Reads once from fd, which is ready, and hands each whole line to command, stopping when
    // it returns false. False when input ended or a command said to stop.
    bool readFrom(int fd, const std::function<bool(const std::string&)>& command);

private:
    std::string m_pending;
};

// One answer line, written at once.
void answer(const std::string& line);

} // namespace Kit
