#pragma once

// What several benchmarks share: this process's memory and CPU figures, loopback connections
// spread over source addresses, waiting with the event loop running, percentiles, a client
// process steered over its stdin, timed phases, and a Google Benchmark main with an offscreen
// QApplication.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <malloc.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Bench {

// Runs the event loop (so a server in this process keeps serving) until done() holds or the time
// is up, looking every pollMs.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 5)
{
    if (done())
        return true;
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(pollMs);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start();
    loop.exec();
    return done();
}

// Runs the event loop for ms.
inline void waitFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return clock.elapsed() >= ms; }, ms + 1000);
}

inline double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

// Resident memory, from /proc/self/statm.
inline long long residentBytes()
{
    long long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

// Bytes the allocator has handed out and not had back.
inline long long heapInUse()
{
    return static_cast<long long>(mallinfo2().uordblks);
}

// User plus system time of this process.
inline double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Connects fd to 127.0.0.1:port from 127.0.0.(2 + index % sourceAddresses), so that many
// connections never run short of ephemeral ports; without Nagle's delay. On a non-blocking fd
// a connect still under way counts as made.
inline bool connectFromSpreadSource(int fd, int port, int index, int sourceAddresses)
{
    const int on = 1;
    // The port is chosen at connect, per destination, instead of one per source address.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + uint32_t(index % sourceAddresses));
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0 &&
           (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ||
            errno == EINPROGRESS);
}

// A client process next to this program (bench_load_clients, bench_fanout_clients), steered
// over its stdin; its answers are kept line by line, and those that tell of errors shown.
class ClientProcess {
public:
    explicit ClientProcess(const QString& program, const QStringList& arguments = {})
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
                if (line.startsWith(QLatin1String("error")))
                    std::fprintf(stderr, "  clients: %s\n", qPrintable(line));
                m_lines << line;
            }
        });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QLatin1Char('/') + program,
                        arguments);
        m_started = m_process.waitForStarted(5000);
    }
    ~ClientProcess()
    {
        if (running())
            quit();
    }

    bool started() const { return m_started; }
    bool running() const { return m_process.state() == QProcess::Running; }

    void send(const QString& command) { m_process.write((command + QLatin1Char('\n')).toUtf8()); }

    // The first line starting with prefix, taken off the list, or nothing in time.
    std::optional<QString> await(const QString& prefix, int timeoutMs)
    {
        std::optional<QString> found;
        // waitUntil asks once more at the end: a line taken stays the one found.
        waitUntil(
            [&] {
                if (found)
                    return true;
                for (qsizetype i = 0; i < m_lines.size(); ++i) {
                    if (m_lines[i].startsWith(prefix)) {
                        found = m_lines.takeAt(i);
                        return true;
                    }
                }
                return m_process.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }

    void quit()
    {
        send(QStringLiteral("quit"));
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(2000);
    }

private:
    QProcess m_process;
    QStringList m_lines;
    bool m_started = false;
};

using Phase = std::pair<QString, std::function<bool()>>;

// The phases a command line names, every one known when it names none; a word "--NAME=N" sets
// the number numbers holds for NAME instead.
inline QStringList phasesOf(const QStringList& words,
                            const std::vector<std::pair<QString, int*>>& numbers,
                            const std::vector<Phase>& known)
{
    QStringList phases;
    for (const QString& word : words) {
        const auto number = std::find_if(numbers.begin(), numbers.end(), [&](const auto& n) {
            return word.startsWith(QStringLiteral("--%1=").arg(n.first));
        });
        if (number != numbers.end())
            *number->second = word.mid(number->first.size() + 3).toInt();
        else
            phases << word;
    }
    if (phases.isEmpty())
        for (const Phase& phase : known)
            phases << phase.first;
    return phases;
}

// Runs the phases chosen from those known, in the order chosen, each followed by the time it
// took; whether all of them succeeded.
inline bool runPhases(const QStringList& chosen, const std::vector<Phase>& known)
{
    bool ok = true;
    for (const QString& name : chosen) {
        QElapsedTimer clock;
        clock.start();
        const auto phase = std::find_if(known.begin(), known.end(),
                                        [&](const Phase& p) { return p.first == name; });
        if (phase != known.end())
            ok = phase->second() && ok;
        else
            std::printf("unknown phase %s\n", qPrintable(name));
        std::printf("  (%s took %.1f s)\n\n", qPrintable(name), double(clock.elapsed()) / 1e3);
        std::fflush(stdout);
    }
    return ok;
}

// A blocking connect to 127.0.0.1:port, then non-blocking; -1 when it failed.
inline int connectLoopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// main() for benchmarks of widgets: they run offscreen, inside a QApplication.
inline int runWidgetBenchmarks(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace Bench
