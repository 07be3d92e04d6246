// What a flood of TLS connections from one address costs a plain room on the same event loop. A
// headless ChatServer (its tick timer driving BroadcastNext) serves N readers and a talker who
// sends one line a tick; beside it, on the same loop, a TLS listener turns away every connection
// whose handshake finishes. Threads of a process of its own (this program, started with --flood)
// flood the TLS listener on loopback, from 127.0.0.1 alone, paced to
// RATE connections a second for SECONDS, each phase one kind of flood:
//   quiet       no flood, for the baseline
//   handshakes  a real client's whole handshake each, then a reset
//   halfopen    connections that send nothing, held until the phase ends
//   garbage     bytes that are no TLS record, then the server's answer awaited, then a reset
// For each phase: how many connections the flood made and finished; BroadcastNext's time from
// the tick's start to its end and the interval between ticks, p50/p99/max; the time from the
// talker's sending a line to the last reader's having it, p50/p99/max; and how many of the plain
// newcomers, one every quarter second, the room welcomed.
// Usage: bench_tls_handshake_flood [--readers N] [--rate R] [--seconds S] [--threads T]
//        [--max-round-ms M] [PHASE ...]; 100 readers, 2,000 a second for 10 s on 4 threads, a
//        round within 1,000 ms, every phase unless named.

#include "chat/chat_server.h"
#include "chat/protocol_texts.h"
#include "net/socket_control.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"
#include "net/tls_socket_control.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/process_figures.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Spread {
    double p50 = 0, p99 = 0, max = 0;
};

Spread spread(const std::vector<double>& values)
{
    Spread s;
    s.p50 = Kit::percentile(values, 0.5);
    s.p99 = Kit::percentile(values, 0.99);
    for (const double v : values)
        s.max = std::max(s.max, v);
    return s;
}

// CPU time of the calling thread: on the main thread, the server's loop alone.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Readers and a talker on plain loopback connections, served by a thread of their own so that
// the room's clients cost the server's loop nothing but their sockets. Lines carry "#k#".
class Room {
public:
    Room(int port, int readers) : m_port(port), m_readerCount(readers) {}
    ~Room() { stop(); }

    bool start()
    {
        m_talker = open("talker");
        for (int i = 0; i < m_readerCount; ++i)
            m_readers.push_back({open("reader" + std::to_string(i)), {}});
        for (const Reader& r : m_readers)
            if (r.fd < 0)
                return false;
        if (m_talker < 0)
            return false;
        m_thread = std::thread([this] { run(); });
        return true;
    }

    void stop()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
        for (const Reader& r : m_readers)
            ::close(r.fd);
        m_readers.clear();
        if (m_talker >= 0)
            ::close(m_talker);
        m_talker = -1;
    }

    // The time to the last reader of each line sent between from and to that all readers had.
    std::vector<double> deliveries(Clock::time_point from, Clock::time_point to)
    {
        const std::lock_guard lock(m_mutex);
        std::vector<double> ms;
        for (const Line& line : m_lines)
            if (line.sent >= from && line.sent < to && line.readersHad == m_readerCount)
                ms.push_back(msBetween(line.sent, line.lastArrival));
        return ms;
    }

    // How many lines sent between from and to some reader never had.
    int undelivered(Clock::time_point from, Clock::time_point to)
    {
        const std::lock_guard lock(m_mutex);
        int count = 0;
        for (const Line& line : m_lines)
            count += line.sent >= from && line.sent < to && line.readersHad < m_readerCount;
        return count;
    }

private:
    struct Reader {
        int fd;
        std::string pending; // the end of what came, where a mark may be cut
    };
    struct Line {
        Clock::time_point sent;
        Clock::time_point lastArrival;
        int readersHad = 0;
    };

    int open(const std::string& handle)
    {
        const int fd = Loopback::openConnection(m_port);
        if (fd >= 0 && ::send(fd, handle.data(), handle.size(), MSG_NOSIGNAL) < 0)
            return -1;
        return fd;
    }

    void run()
    {
        std::vector<pollfd> polled;
        for (const Reader& r : m_readers)
            polled.push_back({r.fd, POLLIN, 0});
        polled.push_back({m_talker, POLLIN, 0});
        // The handles go alone: the first line waits until they are surely registered.
        auto nextLine = Clock::now() + std::chrono::milliseconds(500);
        while (!m_stopping) {
            const auto now = Clock::now();
            if (now >= nextLine) {
                talk();
                nextLine += std::chrono::milliseconds(ChatServer::TickMs);
            }
            const int wait = int(std::max<qint64>(
                1, std::chrono::duration_cast<std::chrono::milliseconds>(nextLine - now).count()));
            if (::poll(polled.data(), polled.size(), wait) <= 0)
                continue;
            const auto arrived = Clock::now();
            for (size_t i = 0; i < polled.size(); ++i) {
                if (!(polled[i].revents & POLLIN))
                    continue;
                Loopback::readWaiting(polled[i].fd, [&](QByteArrayView bytes) {
                    if (i < m_readers.size())
                        m_readers[i].pending.append(bytes.data(), size_t(bytes.size()));
                });
                if (i < m_readers.size())
                    marks(m_readers[i], arrived);
            }
        }
    }

    void talk()
    {
        const std::lock_guard lock(m_mutex);
        const std::string text = "#" + std::to_string(m_lines.size()) + "#";
        m_lines.push_back({Clock::now(), {}, 0});
        if (::send(m_talker, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            std::fprintf(stderr, "the talker could not send\n");
    }

    void marks(Reader& reader, Clock::time_point arrived)
    {
        const std::lock_guard lock(m_mutex);
        size_t at = 0;
        for (;;) {
            const size_t open = reader.pending.find('#', at);
            const size_t close =
                open == std::string::npos ? open : reader.pending.find('#', open + 1);
            if (close == std::string::npos) {
                reader.pending.erase(0, open == std::string::npos ? reader.pending.size() : open);
                return;
            }
            const size_t index = std::stoul(reader.pending.substr(open + 1, close - open - 1));
            if (index < m_lines.size()) {
                Line& line = m_lines[index];
                ++line.readersHad;
                line.lastArrival = arrived;
            }
            at = close + 1;
        }
    }

    const int m_port;
    const int m_readerCount;
    int m_talker = -1;
    std::vector<Reader> m_readers;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Closes with a reset: no TIME_WAIT, so the ports of one address last the whole run.
void reset(int fd)
{
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// A newcomer to the room every quarter second, from a thread of its own: whether the server
// welcomes it within two seconds, which it cannot while the flood holds its descriptors.
class JoinProbe {
public:
    explicit JoinProbe(int port) : m_port(port)
    {
        m_thread = std::thread([this] { run(); });
    }
    ~JoinProbe()
    {
        m_stopping = true;
        m_thread.join();
    }

    // Those that tried between from and to, and those of them welcomed.
    std::pair<int, int> joins(Clock::time_point from, Clock::time_point to)
    {
        const std::lock_guard lock(m_mutex);
        std::pair<int, int> counts;
        for (const auto& [at, welcomed] : m_tries) {
            if (at < from || at >= to)
                continue;
            ++counts.first;
            counts.second += welcomed;
        }
        return counts;
    }

private:
    void run()
    {
        while (!m_stopping) {
            const auto at = Clock::now();
            const bool welcomed = tryJoin();
            {
                const std::lock_guard lock(m_mutex);
                m_tries.emplace_back(at, welcomed);
            }
            std::this_thread::sleep_until(at + std::chrono::milliseconds(250));
        }
    }

    bool tryJoin() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return false;
        const QByteArray welcome = QString(Protocol::WelcomeText).toUtf8();
        QByteArray got;
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        if (Loopback::connectTo(fd, m_port) == 0 || errno == EINPROGRESS) {
            while (got.size() < welcome.size() && Clock::now() < deadline) {
                pollfd polled{fd, POLLIN, 0};
                if (::poll(&polled, 1, 50) != 1)
                    continue;
                char buffer[256];
                const ssize_t length = ::recv(fd, buffer, sizeof buffer, 0);
                if (length <= 0)
                    break;
                got.append(buffer, length);
            }
        }
        reset(fd);
        return got.startsWith(welcome);
    }

    const int m_port;
    std::thread m_thread;
    std::atomic<bool> m_stopping = false;
    std::mutex m_mutex;
    std::vector<std::pair<Clock::time_point, bool>> m_tries;
};

enum class Flood { Handshakes, HalfOpen, Garbage };
const QStringList KindNames = {QStringLiteral("handshakes"), QStringLiteral("halfopen"),
                               QStringLiteral("garbage")};

struct FloodCount {
    std::atomic<int> made{0};     // connected
    std::atomic<int> finished{0}; // handshake done, or the garbage answered
    std::atomic<int> failed{0};
    std::atomic<int> lastErrno{0}; // of a connect that failed
};

bool writeAll(int fd, const QByteArray& bytes)
{
    return bytes.isEmpty() ||
           ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
}

// What arrives within the time given; empty once the stream ended or nothing came.
QByteArray readSome(int fd, int ms)
{
    pollfd polled{fd, POLLIN, 0};
    char buffer[16 * 1024];
    if (::poll(&polled, 1, ms) != 1)
        return {};
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    return got > 0 ? QByteArray(buffer, got) : QByteArray();
}

bool shakeHands(int fd)
{
    const std::unique_ptr<TlsSession> client = TlsSession::client();
    TlsSession::Progress progress = client->handshake({});
    while (progress == TlsSession::Progress::Again) {
        if (!writeAll(fd, client->takeOutput()))
            return false;
        const QByteArray answer = readSome(fd, 5000);
        if (answer.isEmpty())
            return false;
        progress = client->handshake(answer);
    }
    writeAll(fd, client->takeOutput());
    return progress == TlsSession::Progress::Done;
}

// Sends what no TLS record starts with and waits for the server to end the connection.
bool sendGarbage(int fd, quint32 seed)
{
    QByteArray garbage(256, '\0');
    for (char& c : garbage) {
        seed = seed * 1664525u + 1013904223u;
        c = char(seed >> 24);
    }
    garbage[0] = '\x42'; // no record type
    if (!writeAll(fd, garbage))
        return false;
    for (int reads = 0; reads < 8; ++reads) {
        pollfd polled{fd, POLLIN, 0};
        if (::poll(&polled, 1, 5000) != 1)
            return false;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return true;
    }
    return false;
}

// A connection to port, or -1.
int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0 && Loopback::connectTo(fd, port) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// One thread's share of the flood: connection j of the thread is due at start + (j * threads +
// thread) / rate; none starts after the flood's time is up.
void floodThread(Flood kind, int port, int rate, int seconds, int threads, int thread,
                 Clock::time_point start, FloodCount& count)
{
    std::vector<int> held;
    const int total = rate * seconds;
    const auto end = start + std::chrono::seconds(seconds);
    for (int j = 0; j * threads + thread < total; ++j) {
        const int n = j * threads + thread;
        const auto due = start + std::chrono::microseconds(qint64(n) * 1'000'000 / rate);
        if (due >= end || Clock::now() >= end)
            break;
        std::this_thread::sleep_until(due);
        const int fd = connectTo(port);
        if (fd < 0) {
            count.lastErrno = errno;
            ++count.failed;
            continue;
        }
        ++count.made;
        bool finished = true;
        if (kind == Flood::Handshakes)
            finished = shakeHands(fd);
        else if (kind == Flood::Garbage)
            finished = sendGarbage(fd, quint32(n));
        ++(finished ? count.finished : count.failed);
        if (kind == Flood::HalfOpen)
            held.push_back(fd);
        else
            reset(fd);
    }
    std::this_thread::sleep_until(end);
    for (const int fd : held)
        reset(fd);
}

struct Options {
    int readers = 100;
    int rate = 2000;
    int seconds = 10;
    int threads = 4;
    int maxRoundMs = 1000;
};

// The flood, in the process this runs in: its counts on one line of standard output.
int flood(Flood kind, int port, const Options& options)
{
    // A half-open flood holds every connection it makes.
    Kit::raiseDescriptorLimit(rlim_t(options.rate) * options.seconds + 1024);
    FloodCount count;
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back(floodThread, kind, port, options.rate, options.seconds,
                             options.threads, t, start, std::ref(count));
    for (std::thread& t : threads)
        t.join();
    std::printf("%d %d %d %d\n", count.made.load(), count.finished.load(), count.failed.load(),
                count.lastErrno.load());
    return 0;
}

// Turns away every connection whose handshake finished, as a full server would.
class Refuser final : public SocketEvents {
public:
    std::unique_ptr<Socket> listener;
    int refused = 0;

    void ConnectionRequest(int, quint64 requestID) override
    {
        ++refused;
        listener->Refuse(requestID, QStringLiteral("busy\r\n"));
    }
    void DataArrival(int) override {}
    void PeerClosed(int) override {}
    void Error(int, const SocketError&) override {}
};

class Rig {
public:
    explicit Rig(const Options& options)
        : m_options(options), m_key(TlsServerKey::Generate()),
          m_server(m_records, 0, SocketControl::Kind())
    {
        m_server.setMaxRoundMs(options.maxRoundMs);
        m_tick.setTimerType(Qt::PreciseTimer);
        m_tick.setInterval(ChatServer::TickMs);
        m_server.setTickTimer(&m_tick);
        QObject::connect(&m_tick, &QTimer::timeout, &m_server, [this] {
            const auto start = Clock::now();
            m_server.BroadcastNext();
            m_ticks.push_back({start, Clock::now()});
        });
    }

    bool start()
    {
        m_refuser.listener = TlsSocketControl::Maker(m_key->credentials())(0);
        m_refuser.listener->LocalAddresses = {QStringLiteral("127.0.0.1")};
        m_refuser.listener->SetEventHandler(&m_refuser);
        if (!m_server.Listen({QStringLiteral("127.0.0.1")}) || !m_refuser.listener->Listen())
            return false;
        m_tick.start();
        m_room.emplace(m_server.ListeningPort(), m_options.readers);
        if (!m_room->start() ||
            !Kit::waitUntil([this] { return m_records.slotCount > m_options.readers; }, 10'000))
            return false;
        m_probe.emplace(m_server.ListeningPort());
        return true;
    }

    bool phase(const char* name, std::optional<Flood> kind)
    {
        // What the last phase left settles first.
        Kit::waitFor(1000);
        const auto start = Clock::now();
        const size_t firstTick = m_ticks.size();
        const int refusedBefore = m_refuser.refused;
        const double cpuBefore = Kit::cpuSeconds();
        const double loopCpuBefore = threadCpuSeconds();
        QProcess flooder;
        if (kind) {
            flooder.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            flooder.start(QCoreApplication::applicationFilePath(),
                          {QStringLiteral("--flood"), KindNames.at(int(*kind)),
                           QStringLiteral("--port"), QString::number(m_refuser.listener->LocalPort),
                           QStringLiteral("--rate"), QString::number(m_options.rate),
                           QStringLiteral("--seconds"), QString::number(m_options.seconds),
                           QStringLiteral("--threads"), QString::number(m_options.threads)});
        }
        const auto end = start + std::chrono::seconds(m_options.seconds);
        Kit::waitUntil([&] { return Clock::now() >= end; }, m_options.seconds * 1000 + 1000);
        if (kind &&
            !Kit::waitUntil([&] { return flooder.state() == QProcess::NotRunning; }, 10'000)) {
            std::printf("the flood did not end\n");
            return false;
        }
        const QList<QByteArray> counts =
            kind ? flooder.readAllStandardOutput().simplified().split(' ') : QList<QByteArray>();
        const auto counted = [&counts](int i) { return counts.value(i).toInt(); };
        const double cpu = Kit::cpuSeconds() - cpuBefore;
        const double loopCpu = threadCpuSeconds() - loopCpuBefore;
        // The lines of the phase reach their readers within a round or two.
        Kit::waitFor(3 * m_options.maxRoundMs + 500);

        std::vector<double> work;
        std::vector<double> intervals;
        double longestAt = 0;
        for (size_t i = firstTick; i < m_ticks.size() && m_ticks[i].first < end; ++i) {
            work.push_back(msBetween(m_ticks[i].first, m_ticks[i].second));
            if (i == firstTick)
                continue;
            intervals.push_back(msBetween(m_ticks[i - 1].first, m_ticks[i].first));
            if (intervals.back() == *std::max_element(intervals.begin(), intervals.end()))
                longestAt = msBetween(start, m_ticks[i].first) / 1000;
        }
        const Spread w = spread(work);
        const Spread iv = spread(intervals);
        const Spread d = spread(m_room->deliveries(start, end));
        const QString lastError =
            counted(3)
                ? QStringLiteral(" (last: %1)").arg(QString::fromLocal8Bit(strerror(counted(3))))
                : QString();
        std::printf("%-10s flood: %6d made %6d finished %6d failed%s %6d refused (%7.0f/s); "
                    "server CPU: process %5.2f s, its loop %5.2f s\n",
                    name, counted(0), counted(1), counted(2), qPrintable(lastError),
                    m_refuser.refused - refusedBefore, counted(0) / double(m_options.seconds), cpu,
                    loopCpu);
        std::printf(
            "%-10s tick work p50 %6.2f p99 %6.2f max %7.2f ms; tick interval p50 %6.1f "
            "p99 %6.1f max %7.1f ms (at %.1f s); delivery p50 %7.1f p99 %7.1f max %7.1f ms, %d "
            "lines undelivered\n",
            name, w.p50, w.p99, w.max, iv.p50, iv.p99, iv.max, longestAt, d.p50, d.p99, d.max,
            m_room->undelivered(start, end));
        const auto [tried, welcomed] = m_probe->joins(start, end);
        std::printf("%-10s newcomers: %d of %d welcomed within 2 s\n", name, welcomed, tried);
        std::fflush(stdout);
        return true;
    }

    void stop()
    {
        m_probe.reset();
        m_room.reset();
        m_tick.stop();
        m_server.CloseAll();
        m_refuser.listener.reset();
    }

private:
    Options m_options;
    std::shared_ptr<TlsServerKey> m_key;
    OwnRecords m_records;
    ChatServer m_server;
    QTimer m_tick;
    Refuser m_refuser;
    std::optional<Room> m_room;
    std::optional<JoinProbe> m_probe;
    std::vector<std::pair<Clock::time_point, Clock::time_point>> m_ticks;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    Kit::BenchRun run;
    Options options;
    options.readers = int(run.number(QStringLiteral("readers"), options.readers));
    options.rate = int(run.number(QStringLiteral("rate"), options.rate));
    options.seconds = int(run.number(QStringLiteral("seconds"), options.seconds));
    options.threads = int(run.number(QStringLiteral("threads"), options.threads));
    options.maxRoundMs = int(run.number(QStringLiteral("max-round-ms"), options.maxRoundMs));
    // The flooding process, started by the benchmark itself.
    const qsizetype floodKind = KindNames.indexOf(run.text(QStringLiteral("flood")));
    if (floodKind >= 0)
        return flood(Flood(floodKind), int(run.number(QStringLiteral("port"), 0)), options);
    // A half-open flood holds every connection it makes until the handshake's time is up.
    std::printf("open-files limit %llu\n",
                static_cast<unsigned long long>(
                    Kit::raiseDescriptorLimit(rlim_t(options.rate) * options.seconds + 4096)));
    Rig rig(options);
    if (!rig.start()) {
        std::printf("the room did not start\n");
        return 1;
    }
    std::printf("%d readers, a round within %d ms; floods of %d connections a second for %d s "
                "from 127.0.0.1 on %d threads\n",
                options.readers, options.maxRoundMs, options.rate, options.seconds,
                options.threads);
    const std::vector<Kit::Phase> phases = {
        {QStringLiteral("quiet"), [&] { return rig.phase("quiet", std::nullopt); }},
        {QStringLiteral("handshakes"), [&] { return rig.phase("handshakes", Flood::Handshakes); }},
        {QStringLiteral("halfopen"), [&] { return rig.phase("halfopen", Flood::HalfOpen); }},
        {QStringLiteral("garbage"), [&] { return rig.phase("garbage", Flood::Garbage); }},
    };
    const bool ok = Kit::runPhases(run.phases(phases), phases);
    rig.stop();
    return ok ? 0 : 1;
}
