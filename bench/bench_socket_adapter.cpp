// Idle connections must cost nothing: holds 1, 1,000 and 10,000 loopback connections through
// SocketControl and, beside it, through QTcpServer/QTcpSocket, and prints for each the round trip
// of a message on one of them, the CPU one 100 ms timer tick costs, the accept rate and the memory
// per connection.
//
// Each case serves from a child process of its own, so every memory figure starts from a clean
// heap; this process connects with plain blocking sockets and steers the child over a socket pair.
// The children are forked before anything of Qt exists here.

#include "net/descriptor_limit.h"
#include "net/socket_control.h"
#include "support/descriptor_limits.h"
#include "support/loopback.h"
#include "support/process_figures.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// AdapterBare hands only the measured connection an echo handler: the memory figure then leaves
// out the signal connection every real server makes per instance.
enum class Kind { Adapter, AdapterBare, QtNetwork };

constexpr int Counts[] = {1, 1000, 10000};
constexpr int TicksMeasured = 30;
constexpr int ConnectWindow = 1000; // connects not yet accepted, well under the listen backlog
constexpr int SourceAddresses = 8;  // 127.0.0.2 ... so ephemeral ports never run short
constexpr auto RoundTripBudget = std::chrono::seconds(2);
constexpr int RoundTripSamples = 2000;
constexpr int ReplyTimeoutMs = 120'000;

cpu_set_t allowedCpus;
cpu_set_t oneCpu;

struct Figures {
    bool ok = false;
    double roundTripUs = 0;
    int roundTrips = 0;
    double tickCpuMs = 0;
    double acceptsPerSecond = 0;
    double bytesPerConnection = 0;
    double bytesPerConnectionTrimmed = 0;
};

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void writeLine(int fd, const std::string& line)
{
    const std::string text = line + '\n';
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += size_t(n);
    }
}

// One line from fd, or nothing if none came in time.
std::optional<std::string> readLine(int fd, int timeoutMs)
{
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return std::nullopt;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

// The serving side, in the child: echoes whatever any connection sends, counts accepted
// connections in shared memory, and answers the parent's commands on `control`.
class Server : public QObject {
public:
    Server(Kind kind, int control, std::atomic<int>* accepted)
        : m_kind(kind), m_control(control), m_accepted(accepted),
          m_notifier(control, QSocketNotifier::Read)
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &Server::onCommand);
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(100);
        connect(&m_tick, &QTimer::timeout, this, &Server::onTick);
    }

    int listen()
    {
        if (m_kind != Kind::QtNetwork) {
            m_listener.LocalPort = 0;
            if (!m_listener.Listen())
                return 0;
            connect(&m_listener, &SocketControl::ConnectionRequest, this,
                    [this](int, quint64 requestID) {
                        auto socket = std::make_unique<SocketControl>(int(m_sockets.size()) + 1);
                        SocketControl* echo = socket.get();
                        if (m_kind == Kind::Adapter || m_sockets.empty())
                            connect(echo, &SocketControl::DataArrival, this, [echo] {
                                QString text;
                                echo->GetData(text);
                                echo->SendData(text);
                            });
                        echo->Accept(requestID);
                        m_sockets.push_back(std::move(socket));
                        m_accepted->fetch_add(1);
                    });
            return m_listener.LocalPort;
        }
        m_qtServer.setListenBacklogSize(4096); // as the adapter's, so both face the same queue
        if (!m_qtServer.listen(QHostAddress::Any, 0))
            return 0;
        connect(&m_qtServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = m_qtServer.nextPendingConnection()) {
                socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
                connect(socket, &QTcpSocket::readyRead, socket,
                        [socket] { socket->write(socket->readAll()); });
                m_accepted->fetch_add(1);
            }
        });
        return m_qtServer.serverPort();
    }

    void setBaseline() { m_baselineRss = Kit::residentBytes(); }

private:
    void onCommand()
    {
        char buffer[256];
        const ssize_t n = ::read(m_control, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        m_pending.append(buffer, size_t(n));
        size_t end;
        while ((end = m_pending.find('\n')) != std::string::npos) {
            const std::string command = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (command == "memory") {
                const long long held = Kit::residentBytes() - m_baselineRss;
                // What is still in use, without the heap's high-water mark from the burst.
                malloc_trim(0);
                writeLine(m_control, std::to_string(held) + ' ' +
                                         std::to_string(Kit::residentBytes() - m_baselineRss));
            } else if (command == "ticks") {
                m_ticks = -1;
                m_tick.start();
            } else {
                QCoreApplication::quit();
            }
        }
    }

    void onTick()
    {
        // Counting starts at the first tick, so the cost of arming the timer is left out.
        if (++m_ticks == 0) {
            m_tickCpuStart = Kit::cpuSeconds();
            return;
        }
        if (m_ticks < TicksMeasured)
            return;
        m_tick.stop();
        const double perTick = (Kit::cpuSeconds() - m_tickCpuStart) / TicksMeasured;
        writeLine(m_control, std::to_string(perTick * 1e3));
    }

    Kind m_kind;
    int m_control;
    std::atomic<int>* m_accepted;
    QSocketNotifier m_notifier;
    QTimer m_tick;
    int m_ticks = 0;
    double m_tickCpuStart = 0;
    long long m_baselineRss = 0;
    std::string m_pending;
    SocketControl m_listener;
    std::vector<std::unique_ptr<SocketControl>> m_sockets;
    QTcpServer m_qtServer;
};

int serve(Kind kind, int control, std::atomic<int>* accepted)
{
    int argc = 1;
    char name[] = "bench_socket_adapter";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    Server server(kind, control, accepted);
    const int port = server.listen();
    // Let the listener settle (libuv, notifiers) before the baseline is taken.
    QCoreApplication::processEvents();
    server.setBaseline();
    writeLine(control, std::to_string(port));
    if (port == 0)
        return 1;
    return app.exec();
}

int connectOne(int port, int index)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (!Loopback::connectFromSpreadSource(fd, port, index, SourceAddresses)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Median round trip of one byte on `fd`, in microseconds; samples until the budget is spent.
double roundTrip(int fd, int& samples)
{
    std::vector<double> times;
    const auto start = Clock::now();
    for (int i = 0; i < RoundTripSamples + 10; ++i) {
        const auto sent = Clock::now();
        char byte = 'x';
        if (::write(fd, &byte, 1) != 1)
            break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0 || ::read(fd, &byte, 1) != 1)
            break;
        if (i >= 10) // the first few warm caches and the echo path up
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        if (Clock::now() - start > RoundTripBudget && times.size() >= 5)
            break;
    }
    samples = int(times.size());
    if (times.empty())
        return 0;
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

Figures runCase(Kind kind, int count, std::atomic<int>* accepted)
{
    Figures figures;
    accepted->store(0);
    int control[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) < 0)
        return figures;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(control[0]);
        _exit(serve(kind, control[1], accepted));
    }
    ::close(control[1]);
    const int link = control[0];
    std::vector<int> sockets;
    auto finish = [&] {
        writeLine(link, "quit");
        int status = 0;
        // Bounded: a child that does not leave in time is killed.
        for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
            ::usleep(50'000);
        if (::waitpid(child, &status, WNOHANG) == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
        }
        for (const int fd : sockets)
            ::close(fd);
        ::close(link);
    };

    const auto portLine = readLine(link, ReplyTimeoutMs);
    const int port = portLine ? std::atoi(portLine->c_str()) : 0;
    if (port == 0) {
        std::fprintf(stderr, "child could not listen\n");
        finish();
        return figures;
    }

    const auto connectStart = Clock::now();
    const auto deadline = connectStart + std::chrono::seconds(90);
    for (int i = 0; i < count; ++i) {
        while (i - accepted->load() >= ConnectWindow && Clock::now() < deadline)
            ::usleep(20);
        const int fd = connectOne(port, i);
        if (fd < 0) {
            std::fprintf(stderr, "connect %d failed: %s\n", i, std::strerror(errno));
            finish();
            return figures;
        }
        sockets.push_back(fd);
    }
    while (accepted->load() < count && Clock::now() < deadline)
        ::usleep(20);
    if (accepted->load() < count) {
        std::fprintf(stderr, "only %d of %d accepted\n", accepted->load(), count);
        finish();
        return figures;
    }
    figures.acceptsPerSecond = count / secondsSince(connectStart);

    writeLine(link, "memory");
    const auto memory = readLine(link, ReplyTimeoutMs);
    if (memory) {
        double held = 0, trimmed = 0;
        if (std::sscanf(memory->c_str(), "%lf %lf", &held, &trimmed) == 2) {
            figures.bytesPerConnection = held / count;
            figures.bytesPerConnectionTrimmed = trimmed / count;
        }
    }

    // Both ends on one core while timing: a round trip is then two context switches, not two
    // cross-core wake-ups whose cost depends on how deeply the other core slept.
    sched_setaffinity(0, sizeof oneCpu, &oneCpu);
    sched_setaffinity(child, sizeof oneCpu, &oneCpu);
    figures.roundTripUs = roundTrip(sockets.front(), figures.roundTrips);
    sched_setaffinity(child, sizeof allowedCpus, &allowedCpus);
    sched_setaffinity(0, sizeof allowedCpus, &allowedCpus);

    writeLine(link, "ticks");
    const auto tick = readLine(link, ReplyTimeoutMs);
    figures.tickCpuMs = tick ? std::atof(tick->c_str()) : 0;

    figures.ok = memory && tick && figures.roundTrips > 0;
    finish();
    return figures;
}

void printRow(const char* name, int count, const Figures& f)
{
    if (!f.ok) {
        std::printf("%-11s %7d  failed\n", name, count);
        return;
    }
    std::printf("%-11s %7d %12.1f %8d %13.3f %11.0f %12.0f %12.0f\n", name, count, f.roundTripUs,
                f.roundTrips, f.tickCpuMs, f.acceptsPerSecond, f.bytesPerConnection,
                f.bytesPerConnectionTrimmed);
}

} // namespace

int main()
{
    raiseOpenFileLimit();
    sched_getaffinity(0, sizeof allowedCpus, &allowedCpus);
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
        if (CPU_ISSET(cpu, &allowedCpus)) {
            CPU_ZERO(&oneCpu);
            CPU_SET(cpu, &oneCpu);
            break;
        }
    }
    std::printf("open-file limit %llu; each case serves from a fresh child process\n\n",
                static_cast<unsigned long long>(Kit::descriptorLimit().rlim_cur));

    auto* accepted = static_cast<std::atomic<int>*>(::mmap(nullptr, sizeof(std::atomic<int>),
                                                           PROT_READ | PROT_WRITE,
                                                           MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (accepted == MAP_FAILED)
        return 1;
    new (accepted) std::atomic<int>(0);

    std::printf(
        "memory per connection: the server's RSS growth over the count, as held and after\n"
        "malloc_trim(0) gave the accept burst's free heap back; adapter* connects an echo handler\n"
        "to the measured connection only, the others every connection as a server would;\n"
        "client and server share one core while round trips are timed\n\n");
    std::printf("%-11s %7s %12s %8s %13s %11s %12s %12s\n", "server", "idle", "round trip",
                "samples", "CPU per tick", "accepts", "memory B/", "trimmed B/");
    std::printf("%-11s %7s %12s %8s %13s %11s %12s %12s\n", "", "conns", "median (us)", "", "(ms)",
                "per second", "connection", "connection");
    Figures adapter[std::size(Counts)];
    Figures qt[std::size(Counts)];
    for (size_t i = 0; i < std::size(Counts); ++i) {
        adapter[i] = runCase(Kind::Adapter, Counts[i], accepted);
        printRow("adapter", Counts[i], adapter[i]);
        std::fflush(stdout);
    }
    for (const int count : Counts)
        printRow("adapter*", count, runCase(Kind::AdapterBare, count, accepted));
    for (size_t i = 0; i < std::size(Counts); ++i) {
        qt[i] = runCase(Kind::QtNetwork, Counts[i], accepted);
        printRow("QTcpSocket", Counts[i], qt[i]);
        std::fflush(stdout);
    }

    const Figures& one = adapter[0];
    const Figures& most = adapter[std::size(Counts) - 1];
    if (!one.ok || !most.ok)
        return 1;
    const double roundTripRatio = most.roundTripUs / one.roundTripUs;
    const double tickRatio = most.tickCpuMs / one.tickCpuMs;
    auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf("\nadapter at 10,000 against 1 connection: round trip %.2fx, tick CPU %.2fx "
                "(goal <= 1.5x: %s, %s)\n",
                roundTripRatio, tickRatio, verdict(roundTripRatio <= 1.5),
                verdict(tickRatio <= 1.5));
    std::printf("adapter memory at 10,000: %.0f bytes per connection, %.0f after trimming "
                "(goal <= 1024: %s)\n",
                most.bytesPerConnection, most.bytesPerConnectionTrimmed,
                verdict(most.bytesPerConnection <= 1024));
    return 0;
}
