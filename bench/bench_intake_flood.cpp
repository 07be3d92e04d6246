// One client floods the real server (harness_server, in a process of its own) for a while, as
// fast as the server takes it, and reads whatever it is sent so that it is never dropped. Every
// 5 s: what the client has written, what the server took into its transcript (per second over
// those 5 s), the server's resident memory, and the tick intervals of those 5 s.
//   bytes  one endless text without line ends, written 64 KiB at a time
//   lines  chat lines as the client sends them, one send each
// Usage: bench_intake_flood bytes|lines [seconds] [harness_server options...]; 60 s unless told.

#include "support/process_figures.h"
#include "support/loopback.h"

#include <QByteArray>
#include <QCoreApplication>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// harness_server with its stdin and stdout on pipes.
class Harness {
public:
    explicit Harness(const std::vector<std::string>& options)
    {
        const std::string path =
            QCoreApplication::applicationDirPath().toStdString() + "/../tests/harness_server";
        int toServer[2], fromServer[2];
        if (pipe(toServer) != 0 || pipe(fromServer) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toServer[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, fromServer[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, toServer[1]);
        posix_spawn_file_actions_addclose(&actions, fromServer[0]);
        std::vector<char*> argv{const_cast<char*>(path.c_str())};
        for (const std::string& option : options)
            argv.push_back(const_cast<char*>(option.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&m_pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(toServer[0]);
        ::close(fromServer[1]);
        m_in = toServer[1];
        m_out = fromServer[0];
        const std::string first = ask("");
        if (first.rfind("listening ", 0) == 0)
            m_port = std::atoi(first.c_str() + 10);
    }
    ~Harness()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        ::close(m_in);
        ::close(m_out);
    }

    int port() const { return m_port; }

    // Sends a command (none when empty) and returns the next line of the reply.
    std::string ask(const std::string& command)
    {
        if (!command.empty() && ::write(m_in, (command + '\n').data(), command.size() + 1) < 0)
            return {};
        for (;;) {
            const size_t end = m_buffered.find('\n');
            if (end != std::string::npos) {
                std::string line = m_buffered.substr(0, end);
                m_buffered.erase(0, end + 1);
                return line;
            }
            char chunk[4096];
            const ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got <= 0)
                return {};
            m_buffered.append(chunk, size_t(got));
        }
    }

    long long residentBytes() const { return Kit::residentBytes(m_pid); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_port = -1;
    std::string m_buffered;
};

int connectTo(int port)
{
    const int fd = Loopback::openConnection(port);
    const int on = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

long long transcriptCharacters(Harness& harness)
{
    long long entries = 0, characters = 0;
    std::sscanf(harness.ask("transcript").c_str(), "transcript %lld %lld", &entries, &characters);
    return characters;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const bool lines = argc > 1 && std::strcmp(argv[1], "lines") == 0;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    std::vector<std::string> options(argv + std::min(argc, 3), argv + argc);
    Harness harness(options);
    if (harness.port() <= 0) {
        std::printf("the server did not start\n");
        return 1;
    }
    const int fd = connectTo(harness.port());
    // The handle goes alone, and the flood starts once it is surely registered.
    pollfd welcome{fd, POLLIN, 0};
    if (fd < 0 || ::poll(&welcome, 1, 5000) != 1 || ::send(fd, "flooder", 7, MSG_NOSIGNAL) != 7) {
        std::printf("could not connect\n");
        return 1;
    }
    usleep(300'000);
    std::string options_text;
    for (const std::string& option : options)
        options_text += ' ' + option;
    std::printf("flood of %s for %d s, harness_server%s\n", lines ? "chat lines" : "bytes", seconds,
                options_text.c_str());
    std::printf("%5s %12s %14s %12s %10s %28s\n", "s", "sent MB", "transcript Mc", "intake MB/s",
                "RSS MB", "ticks median/p99/max ms");

    const QByteArray block(64 * 1024, 'x');
    std::string line;
    long long sent = 0;
    long long lineNumber = 0;
    char readBuffer[64 * 1024];
    harness.ask("ticks");
    const long long rss0 = harness.residentBytes();
    long long lastCharacters = transcriptCharacters(harness);
    const long long startCharacters = lastCharacters;
    const auto start = Clock::now();
    auto nextReport = start + std::chrono::seconds(5);
    const auto end = start + std::chrono::seconds(seconds);
    double worstTick = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextReport) {
            const long long characters = transcriptCharacters(harness);
            double median = 0, p99 = 0, max = 0;
            long long count = 0;
            std::sscanf(harness.ask("ticks").c_str(), "ticks %lld %lf %lf %lf", &count, &median,
                        &p99, &max);
            worstTick = std::max(worstTick, max);
            const double elapsed = std::chrono::duration<double>(now - start).count();
            std::printf("%5.0f %12.1f %14.2f %12.2f %10.1f %12.1f/%.1f/%.1f\n", elapsed,
                        double(sent) / 1e6, double(characters) / 1e6,
                        double(characters - lastCharacters) / 5e6,
                        double(harness.residentBytes()) / 1e6, median, p99, max);
            std::fflush(stdout);
            lastCharacters = characters;
            nextReport += std::chrono::seconds(5);
            if (now >= end)
                break;
        }
        pollfd ready{fd, POLLIN | POLLOUT, 0};
        ::poll(&ready, 1, 5);
        if (ready.revents & POLLIN) {
            ssize_t got;
            while ((got = ::recv(fd, readBuffer, sizeof readBuffer, MSG_DONTWAIT)) > 0) {
            }
            if (got == 0) {
                std::printf("the server closed the connection\n");
                break;
            }
        }
        if (!(ready.revents & POLLOUT))
            continue;
        for (int n = 0; n < 256; ++n) {
            ssize_t written;
            if (lines) {
                if (line.empty())
                    line = "chat line " + std::to_string(++lineNumber) +
                           " from the flooding client, as fast as it can";
                written = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (written > 0)
                    line.erase(0, size_t(written));
            } else {
                written = ::send(fd, block.constData(), size_t(block.size()),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            if (written <= 0)
                break;
            sent += written;
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const long long characters = transcriptCharacters(harness) - startCharacters;
    std::printf("total: sent %.1f MB in %.0f s; transcript +%.1f M characters (%.2f M/s); server "
                "memory +%.1f MB (%.2f MB/s); worst tick %.1f ms\n",
                double(sent) / 1e6, elapsed, double(characters) / 1e6,
                double(characters) / elapsed / 1e6, double(harness.residentBytes() - rss0) / 1e6,
                double(harness.residentBytes() - rss0) / elapsed / 1e6, worstTick);
    ::close(fd);
    return 0;
}
