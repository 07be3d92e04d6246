#pragma once

// What several benchmarks share: this process's memory and CPU figures, loopback connections
// spread over source addresses, waiting with the event loop running, percentiles, and a Google
// Benchmark main with an offscreen QApplication.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <malloc.h>

#include <arpa/inet.h>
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
