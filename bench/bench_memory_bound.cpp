// The headless server (quillmoor --server --port 0, a process of its own) under the loads that
// once multiplied its memory, with the clients in another process (bench_memory_clients). Its
// resident memory is sampled every 20 ms; each phase prints the peak and the final figure against
// the goal: at most 256 MiB plus 2 KiB per connection at any time, and back within 10 % of the
// size it started with once the clients have gone. Phases, each on a fresh server:
//   drip   10 clients with handles of 1,024 "€" each send one byte every 2 ms, beside 1,000 idle
//          connections, for --seconds (60 unless told);
//   paste  100 clients each paste 4 MiB at once while 5 others type a line a second; how long
//          until every paster has received all of it, and how long the typed lines took to come
//          back to their senders, against a round plus a tick;
//   mix    1,000 idle connections, 90 clients saying a line every 100 ms and 10 typing a line a
//          second, for --talk-seconds (20 unless told); how long their lines took to come back
//          to them, against a round of all the connections plus a tick.
// Usage: bench_memory_bound [drip] [paste] [mix] [--seconds=N] [--talk-seconds=N]; no phase
// runs all three.

#include "support/bench_run.h"
#include "support/loopback.h"
#include "support/process_figures.h"
#include "support/steered_process.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <string>

#include <sys/socket.h>

namespace {

constexpr long long MiB = 1024 * 1024;

double mib(long long bytes)
{
    return double(bytes) / double(MiB);
}

// What of it is the process's own memory, not pages of its program and libraries.
long long anonymousBytesOf(qint64 pid)
{
    long long kib = 0;
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    if (FILE* status = std::fopen(path.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status))
            if (std::sscanf(line, "RssAnon: %lld", &kib) == 1)
                break;
        std::fclose(status);
    }
    return kib * 1024;
}

// One client comes, says a line and goes: the code that serves clients is paged in.
void warmUp(int port)
{
    const int fd = Loopback::openConnection(port);
    if (fd < 0)
        return;
    Kit::waitFor(200);
    for (const char* text : {"warm-up", "a line"}) {
        if (::send(fd, text, std::strlen(text), MSG_NOSIGNAL) < 0)
            break;
        Kit::waitFor(200);
    }
    ::close(fd);
}

// The headless server, its log read and let go as it comes, its memory sampled. Its starting
// size is taken once one client has come and gone and the server has been quiet for a while.
class Server {
public:
    Server()
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                const int port = listeningPortIn(m_process.readLine());
                if (m_port == 0 && port > 0)
                    m_port = port;
            }
        });
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/../quillmoor"),
                        {QStringLiteral("--server"), QStringLiteral("--port"), QStringLiteral("0"),
                         QStringLiteral("--no-tls")});
        Kit::waitUntil([this] { return m_port != 0 || !running(); }, 10000);
        m_sampler.setInterval(20);
        QObject::connect(&m_sampler, &QTimer::timeout, &m_process, [this] { sample(); });
        m_sampler.start();
        warmUp(m_port);
        Kit::waitFor(2500);
        m_start = resident();
        m_startAnonymous = anonymous();
        m_peak = m_start;
    }
    ~Server() { endProcess(m_process); }

    int port() const { return m_port; }
    bool running() const { return m_process.state() == QProcess::Running; }
    long long resident() const { return Kit::residentBytes(pid_t(m_process.processId())); }
    long long anonymous() const { return anonymousBytesOf(m_process.processId()); }
    long long start() const { return m_start; }
    long long startAnonymous() const { return m_startAnonymous; }
    long long peak() const { return m_peak; }
    void sample() { m_peak = std::max(m_peak, resident()); }

private:
    QProcess m_process;
    QTimer m_sampler;
    int m_port = 0;
    long long m_start = 0;
    long long m_startAnonymous = 0;
    long long m_peak = 0;
};

bool await(SteeredProcess& clients, const QString& command, const QString& answer, int timeoutMs)
{
    if (!command.isEmpty())
        clients.send(command);
    if (clients.await(answer, timeoutMs))
        return true;
    std::printf("  no \"%s\" in %d s\n", qPrintable(answer), timeoutMs / 1000);
    return false;
}

std::vector<double> statsOf(SteeredProcess& clients)
{
    clients.send(QStringLiteral("stats"));
    std::vector<double> values;
    if (const auto line = clients.await(QStringLiteral("stats "), 10000))
        for (const QString& word : line->mid(6).split(QLatin1Char(' ')))
            values.push_back(word.toDouble());
    values.resize(6);
    return values;
}

// The clients leave, and the server has a few seconds to let go; then the figures.
bool finish(Server& server, SteeredProcess& clients, int connections, double loadSeconds)
{
    await(clients, QStringLiteral("close"), QStringLiteral("closed"), 30000);
    Kit::waitFor(3000);
    const long long final = server.resident();
    const long long finalAnonymous = server.anonymous();
    const long long goal = 256 * MiB + 2048LL * connections;
    const bool peakOk = server.peak() <= goal;
    const bool finalOk = double(final) <= 1.1 * double(server.start());
    std::printf("  %d connections, load %.0f s\n", connections, loadSeconds);
    std::printf("  RSS start %.1f MiB, peak %.1f MiB (goal %.1f MiB: %s), final %.1f MiB "
                "(goal %.1f MiB: %s)\n",
                mib(server.start()), mib(server.peak()), mib(goal), peakOk ? "met" : "MISSED",
                mib(final), 1.1 * mib(server.start()), finalOk ? "met" : "MISSED");
    std::printf("  of which the process's own (not its program's pages): start %.1f MiB, final "
                "%.1f MiB\n",
                mib(server.startAnonymous()), mib(finalAnonymous));
    return server.running() && peakOk && finalOk;
}

double secondsSince(const QElapsedTimer& clock)
{
    return double(clock.elapsed()) / 1e3;
}

bool drip(int seconds)
{
    std::printf("drip: 10 clients, handles of 1,024 \"€\", one byte every 2 ms each, beside 1,000 "
                "idle connections, %d s\n",
                seconds);
    Server server;
    SteeredProcess clients(QStringLiteral("bench_memory_clients"));
    const QString port = QString::number(server.port());
    if (!await(clients, QStringLiteral("join %1 idle 1000").arg(port), QStringLiteral("joined"),
               60000) ||
        !await(clients, QStringLiteral("join %1 drip 10").arg(port), QStringLiteral("joined"),
               30000))
        return false;
    QElapsedTimer clock;
    clock.start();
    clients.send(QStringLiteral("drip 2 %1").arg(seconds));
    const auto dripped = clients.await(QStringLiteral("dripped"), (seconds + 60) * 1000);
    std::printf("  sent %s bytes\n", dripped ? qPrintable(dripped->mid(8)) : "?");
    return finish(server, clients, 1010, secondsSince(clock));
}

bool paste()
{
    constexpr long long PasteBytes = 4 * MiB;
    constexpr int Pasters = 100;
    constexpr int Typists = 5;
    constexpr int TypingSeconds = 30;
    std::printf("paste: %d clients each paste %lld MiB at once, while %d others type a line a "
                "second for %d s\n",
                Pasters, PasteBytes / MiB, Typists, TypingSeconds);
    Server server;
    SteeredProcess clients(QStringLiteral("bench_memory_clients"));
    if (!await(clients, QStringLiteral("join %1 type %2").arg(server.port()).arg(Typists),
               QStringLiteral("joined"), 30000) ||
        !await(clients, QStringLiteral("join %1 paste %2").arg(server.port()).arg(Pasters),
               QStringLiteral("joined"), 30000))
        return false;
    QElapsedTimer clock;
    clock.start();
    clients.send(QStringLiteral("talk 1000 %1").arg(TypingSeconds));
    bool ok = await(clients, QStringLiteral("paste %1").arg(PasteBytes), QStringLiteral("pasted"),
                    240000);
    std::printf("  every paste was written into the system's buffers after %.1f s\n",
                secondsSince(clock));
    ok = ok && Kit::waitUntil([&] { return statsOf(clients)[5] >= double(Pasters * PasteBytes); },
                              120000, 500);
    std::printf("  every paster had received all %d pastes after %.1f s%s\n", Pasters,
                secondsSince(clock), ok ? "" : " (not all: gave up)");
    // Every typed line comes back at its sender's next turn: within a round plus a tick.
    constexpr int RoundMs = (Pasters + Typists + 1) * 100;
    ok = await(clients, {}, QStringLiteral("talked"), TypingSeconds * 1000 + 60000) && ok;
    Kit::waitUntil(
        [&] {
            const auto s = statsOf(clients);
            return s[1] >= s[0];
        },
        RoundMs + 5000, 500);
    const std::vector<double> s = statsOf(clients);
    std::printf("  %.0f typed lines, %.0f came back to their senders, %.0f later than a round plus "
                "a tick (%.1f s); median %.1f s, max %.1f s\n",
                s[0], s[1], s[2], (RoundMs + 100) / 1e3, s[3] / 1e3, s[4] / 1e3);
    ok = ok && s[1] == s[0] && s[2] == 0;
    return finish(server, clients, Pasters + Typists, secondsSince(clock)) && ok;
}

bool mix(int seconds)
{
    std::printf("mix: 1,000 idle connections, 90 clients saying a line every 100 ms, 10 typing "
                "one a second, %d s\n",
                seconds);
    Server server;
    SteeredProcess clients(QStringLiteral("bench_memory_clients"));
    const QString port = QString::number(server.port());
    if (!await(clients, QStringLiteral("join %1 type 10").arg(port), QStringLiteral("joined"),
               30000) ||
        !await(clients, QStringLiteral("join %1 talk 90").arg(port), QStringLiteral("joined"),
               30000) ||
        !await(clients, QStringLiteral("join %1 idle 1000").arg(port), QStringLiteral("joined"),
               60000))
        return false;
    QElapsedTimer clock;
    clock.start();
    if (!await(clients, QStringLiteral("talk 100 %1").arg(seconds), QStringLiteral("talked"),
               (seconds + 60) * 1000))
        return false;
    // Every line comes back at its sender's next turn: within a round of 1,100 connections.
    constexpr int RoundMs = (1100 + 1) * 100;
    Kit::waitUntil(
        [&] {
            const auto s = statsOf(clients);
            return s[1] >= s[0];
        },
        RoundMs + 5000, 1000);
    const std::vector<double> s = statsOf(clients);
    std::printf("  %.0f lines, %.0f came back to their senders, %.0f later than a round plus a "
                "tick (%.1f s); median %.1f s, max %.1f s\n",
                s[0], s[1], s[2], (RoundMs + 100) / 1e3, s[3] / 1e3, s[4] / 1e3);
    const bool served = s[1] == s[0] && s[2] == 0;
    return finish(server, clients, 1100, secondsSince(clock)) && served;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    int seconds = 60;
    int talkSeconds = 20;
    Kit::BenchRun run;
    seconds = int(run.number(QStringLiteral("seconds"), seconds));
    talkSeconds = int(run.number(QStringLiteral("talk-seconds"), talkSeconds));
    const std::vector<Kit::Phase> known{
        {QStringLiteral("drip"), [&] { return drip(seconds); }},
        {QStringLiteral("paste"), [] { return paste(); }},
        {QStringLiteral("mix"), [&] { return mix(talkSeconds); }},
    };
    return Kit::runPhases(run.phases(known), known) ? 0 : 1;
}
