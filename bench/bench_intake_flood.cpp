// One client floods the real server (harness_server, in a process of its own) for a while, as
// fast as the server takes it, and reads whatever it is sent so that it is never dropped. Every
// 5 s: what the client has written, what the server took into its transcript (per second over
// those 5 s), the server's resident memory, and the tick intervals of those 5 s.
//   bytes  one endless text without line ends, written 64 KiB at a time
//   lines  chat lines as the client sends them, one send each
// Usage: bench_intake_flood bytes|lines [seconds] [harness_server options...]; 60 s unless told.

#include "support/bench_run.h"
#include "support/harness_process.h"
#include "support/loopback.h"
#include "support/process_figures.h"

#include <QByteArray>
#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int connectTo(int port)
{
    const int fd = Loopback::openConnection(port);
    const int on = 1;
    if (fd >= 0)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList words = Kit::BenchRun().words();
    const bool lines = words.value(0) == QLatin1String("lines");
    const int seconds = words.size() > 1 ? words[1].toInt() : 60;
    const QStringList options = words.mid(2);
    HarnessServer harness(options, QStringLiteral("../tests/harness_server"));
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
    const QString optionsText = options.isEmpty() ? QString() : ' ' + options.join(' ');
    std::printf("flood of %s for %d s, harness_server%s\n", lines ? "chat lines" : "bytes", seconds,
                qPrintable(optionsText));
    std::printf("%5s %12s %14s %12s %10s %28s\n", "s", "sent MB", "transcript Mc", "intake MB/s",
                "RSS MB", "ticks median/p99/max ms");

    const QByteArray block(64 * 1024, 'x');
    std::string line;
    long long sent = 0;
    long long lineNumber = 0;
    char readBuffer[64 * 1024];
    const auto residentBytes = [&] { return Kit::residentBytes(pid_t(harness.pid())); };
    harness.ticks();
    const long long rss0 = residentBytes();
    long long lastCharacters = harness.transcriptCharacters();
    const long long startCharacters = lastCharacters;
    const auto start = Clock::now();
    auto nextReport = start + std::chrono::seconds(5);
    const auto end = start + std::chrono::seconds(seconds);
    double worstTick = 0;
    for (;;) {
        const auto now = Clock::now();
        if (now >= nextReport) {
            const long long characters = harness.transcriptCharacters();
            const HarnessServer::Ticks ticks = harness.ticks();
            worstTick = std::max(worstTick, ticks.max);
            const double elapsed = std::chrono::duration<double>(now - start).count();
            std::printf("%5.0f %12.1f %14.2f %12.2f %10.1f %12.1f/%.1f/%.1f\n", elapsed,
                        double(sent) / 1e6, double(characters) / 1e6,
                        double(characters - lastCharacters) / 5e6, double(residentBytes()) / 1e6,
                        ticks.median, ticks.p99, ticks.max);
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
    const long long characters = harness.transcriptCharacters() - startCharacters;
    std::printf("total: sent %.1f MB in %.0f s; transcript +%.1f M characters (%.2f M/s); server "
                "memory +%.1f MB (%.2f MB/s); worst tick %.1f ms\n",
                double(sent) / 1e6, elapsed, double(characters) / 1e6,
                double(characters) / elapsed / 1e6, double(residentBytes() - rss0) / 1e6,
                double(residentBytes() - rss0) / elapsed / 1e6, worstTick);
    ::close(fd);
    return 0;
}
