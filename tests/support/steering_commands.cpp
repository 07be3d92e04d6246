/*
 * Splits bytes read from a descriptor into newline-ended commands, keeping an unfinished tail for
 * the next read, and writes answer lines that are flushed at once.
 */
#include "support/steering_commands.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace Kit {

bool CommandLines::readFrom(int fd, const std::function<bool(const std::string&)>& command)
{
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0)
        return errno == EAGAIN || errno == EINTR;
    if (got == 0)
        return false;
    m_pending.append(buffer, size_t(got));
    for (size_t end; (end = m_pending.find('\n')) != std::string::npos;) {
        const std::string line = m_pending.substr(0, end);
        // Erased before the call, so a command that stops the loop is not left in m_pending to run
        // again.
        m_pending.erase(0, end + 1);
        if (!command(line))
            return false;
    }
    return true;
}

void answer(const std::string& line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

} // namespace Kit
