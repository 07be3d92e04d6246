// How much a real frmServer (offscreen, in this process) holds and copies when one peer floods
// it or many talk, with the clients in a process of their own (bench_fanout_clients). Phases,
// each on a fresh server:
//   bytes     one client streams bytes with no line ends, 3 readers, one reader limited to
//             12.5 MB/s, 5 clients that stopped reading;
//   lines     the same with lines;
//   talkers   1,000 clients each say a line a second;
//   idle      15,000 idle connections to this server and to ngIRCd (installed if missing, on
//             loopback with a configuration of its own), memory per connection side by side.
// Usage: bench_fanout [bytes] [lines] [talkers] [idle] [--seconds=N] [--connections=N]; no
// phase runs all four, idle first. Needs root for the descriptor limit and ngIRCd's installation.

#include "server/frm_server.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/own_records.h"
#include "support/process_figures.h"
#include "support/server_runs.h"
#include "support/steered_process.h"
#include "support/wait_until.h"
#include "ui/newest_first_box.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sys/resource.h>
#include <vector>

namespace {

// Memory is reported in MiB through here, so 1,572,864 bytes print as 1.5; the rates in this
// program are worked out in MB of 1e6 bytes instead, and the two must not be mixed in one figure.
double mib(double bytes)
{
    return bytes / (1024.0 * 1024.0);
}

// The server window with its own timer stopped: this tick does what the window's does (both
// boxes, then BroadcastNext) and times the intervals and BroadcastNext on its own.
class Rig {
public:
    // The children are found by object name, and findChild gives null for a name the window does
    // not have, so renaming one of them in frmServer breaks the rig here. The tick runs in this
    // thread and fires only while events are being processed, which is why the phases pass their
    // time in waits rather than in sleeps.
    Rig()
    {
        window = std::make_unique<frmServer>(adapterServerRun(records));
        window->findChild<QTimer*>(QStringLiteral("tmServerTimer"))->stop();
        window->show();
        incoming = window->findChild<NewestFirstBox*>(QStringLiteral("txtTotalIncoming"));
        log = window->findChild<NewestFirstBox*>(QStringLiteral("txtServerLog"));
        clock.start();
        // Qt's default coarse timer may be off by about 5 %, some 5 ms here, which would show up
        // in the very intervals being measured.
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(100);
        QObject::connect(&tick, &QTimer::timeout, [this] {
            const qint64 start = clock.nsecsElapsed();
            // The first tick has no earlier one to measure from, hence the check on last. Since
            // last moves on while nothing is recorded too, the first interval kept after record()
            // is a real tick-to-tick one and does not span the pause before it.
            if (last >= 0 && recording)
                intervals.push_back(double(start - last) / 1e6);
            last = start;
            incoming->mirror(records.transcript);
            log->mirror(records.log);
            // The clock is read again after both boxes are mirrored, so their layout work
            // lengthens the interval between ticks but is kept out of the BroadcastNext figure.
            const qint64 broadcastStart = clock.nsecsElapsed();
            window->server().BroadcastNext();
            if (recording)
                broadcasts.push_back(double(clock.nsecsElapsed() - broadcastStart) / 1e6);
        });
        tick.start();
        Kit::waitFor(300);
    }
    ~Rig()
    {
        // The tick's handler uses window, incoming and log, so it has to stop before the window
        // goes; otherwise a tick during the wait below would reach into destroyed objects.
        tick.stop();
        window.reset();
        Kit::waitFor(200);
    }

    // Empties both series, so that the percentiles cover one run and not the joining before it.
    // Callers end the run by setting recording to false; the ticks themselves go on, and the
    // server keeps serving while the figures are gathered.
    void record()
    {
        intervals.clear();
        broadcasts.clear();
        recording = true;
    }
    // Both series hold milliseconds, turned from nanoseconds by the division by 1e6 in the tick:
    // 100,000,000 ns is 100.0 ms. The percentile at 1 is the maximum.
    void printTicks(const char* what) const
    {
        std::printf("  ticks %s: %zu intervals, median %.1f ms, p99 %.1f ms, max %.1f ms; "
                    "BroadcastNext median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                    what, intervals.size(), Kit::percentile(intervals, 0.5),
                    Kit::percentile(intervals, 0.99), Kit::percentile(intervals, 1),
                    Kit::percentile(broadcasts, 0.5), Kit::percentile(broadcasts, 0.99),
                    Kit::percentile(broadcasts, 1));
    }

    // Declared before the window, which is built on it, so that it is also destroyed after it.
    OwnRecords records;
    std::unique_ptr<frmServer> window;
    NewestFirstBox* incoming = nullptr;
    NewestFirstBox* log = nullptr;
    QTimer tick;
    QElapsedTimer clock;
    qint64 last = -1;
    bool recording = false;
    std::vector<double> intervals;
    std::vector<double> broadcasts;
};

// bench_fanout_clients, with its commands.
class Clients : public SteeredProcess {
public:
    Clients() : SteeredProcess(QStringLiteral("bench_fanout_clients")) {}

    // Sends one command line, "connect PORT ROLE COUNT RATE", and waits up to two minutes for the
    // answer; false means that none came. The rate is in bytes a second and is 0 for the roles
    // that are given none.
    bool connect(int port, const char* role, int count, double rate = 0)
    {
        send(QStringLiteral("connect %1 %2 %3 %4")
                 .arg(port)
                 .arg(QLatin1String(role))
                 .arg(count)
                 .arg(rate));
        return await(QStringLiteral("connected"), 120'000).has_value();
    }

    struct Stat {
        int index = 0;
        QString role;
        qint64 bytes = 0;
        qint64 entries = 0;
        int turns = 0;
        double gapMedian = 0;
        double gapMax = 0;
        // Negative while the connection stands; otherwise the time of its closing in milliseconds,
        // printed by flood() as seconds.
        double closedMs = -1;
    };
    // Asks for the figures and reads one line per client until "end". A silence of 30 s ends the
    // list too, so it can be shorter than the number of clients, and callers check indexes against
    // its size.
    std::vector<Stat> stats()
    {
        std::vector<Stat> all;
        send(QStringLiteral("stats"));
        for (;;) {
            const std::optional<QString> line = await(QString(), 30'000);
            if (!line || *line == QLatin1String("end"))
                break;
            const QStringList w = line->split(QLatin1Char(' '));
            // A row is nine words: a leading word that is not used, then the eight fields of Stat
            // in their order. Lines of another length are skipped, so a field added to Stat needs
            // this count and the clients' output changed together.
            if (w.size() != 9)
                continue;
            all.push_back({w[1].toInt(), w[2], w[3].toLongLong(), w[4].toLongLong(), w[5].toInt(),
                           w[6].toDouble(), w[7].toDouble(), w[8].toDouble()});
        }
        return all;
    }
};

// Kind is "bytes" or "lines" and goes unchanged into the clients' flood command. The baselines are
// taken once everyone has joined, the flood's figures as soon as it ends, and memory once more 30
// s later, to tell what is given back from what stays.
void flood(const char* kind, int seconds)
{
    std::printf("%s flood: one client streams %s for %d s; 3 readers, a reader limited to "
                "12.5 MB/s, 5 clients that stopped reading\n",
                kind, std::strcmp(kind, "bytes") == 0 ? "bytes with no line ends" : "lines",
                seconds);
    Rig rig;
    Clients clients;
    const int port = rig.window->ListeningPort();
    const bool connected =
        clients.connect(port, "flooder", 1) && clients.connect(port, "reader", 3) &&
        clients.connect(port, "slow", 1, 12.5e6) && clients.connect(port, "stalled", 5);
    // 1 + 3 + 1 + 5 makes ten clients, so ten transcript entries are taken as the sign that all
    // have joined. A role added above needs this number raised.
    if (!connected ||
        !Kit::waitUntil([&] { return rig.records.transcript.entryCount() >= 10; }, 10'000)) {
        std::printf("  the clients did not all join\n");
        return;
    }
    Kit::waitFor(2000); // every client has had a turn
    const long long rss0 = Kit::residentBytes();
    const double cpu0 = Kit::cpuSeconds();
    const qsizetype length0 = rig.records.transcript.length();
    rig.record();
    QElapsedTimer clock;
    clock.start();
    clients.send(QStringLiteral("flood %1 %2").arg(QLatin1String(kind)).arg(seconds * 1000));
    std::vector<long long> samples;
    // Each sample waits for a time on the one clock rather than for another 5 s, so lateness does
    // not add up. 60 seconds give 12 samples; fewer than 5 give none, which the growth figure
    // below allows for.
    for (int at = 5; at <= seconds; at += 5) {
        Kit::waitUntil([&] { return clock.elapsed() >= at * 1000; }, 10'000);
        samples.push_back(Kit::residentBytes());
    }
    const std::optional<QString> flooded = clients.await(QStringLiteral("flooded"), 10'000);
    // The time is read once the clients report the end, since the flood may run past the seconds
    // asked for; intake and CPU are divided by this real length. CPU and transcript length are
    // read before stats(), whose waiting would otherwise count towards them.
    const double floodSeconds = double(clock.elapsed()) / 1e3;
    rig.recording = false;
    const double cpu = Kit::cpuSeconds() - cpu0;
    const qsizetype takenIn = rig.records.transcript.length() - length0;
    const std::vector<Clients::Stat> during = clients.stats();
    Kit::waitUntil([&] { return clock.elapsed() >= (seconds + 30) * 1000; }, 40'000);
    const long long rssAfter = Kit::residentBytes();
    const std::vector<Clients::Stat> after = clients.stats();

    std::printf("  server memory every 5 s (MiB above the start, %.1f MiB):", mib(double(rss0)));
    for (long long s : samples)
        std::printf(" %.0f", mib(double(s - rss0)));
    std::printf("\n  growth %.1f MB/s; 30 s after the flood %.1f MiB above the start\n",
                samples.empty() ? 0.0 : double(samples.back() - rss0) / 1e6 / double(seconds),
                mib(double(rssAfter - rss0)));
    rig.printTicks("during the flood");
    // The second word of the clients' answer is the number of bytes they sent; without an answer
    // it stays 0.
    const qint64 sent = flooded ? flooded->section(QLatin1Char(' '), 1, 1).toLongLong() : 0;
    std::printf("  intake %.1f MB/s (%lld of %lld bytes sent taken in during the flood); server "
                "CPU %.0f %%\n",
                double(takenIn) / 1e6 / floodSeconds, static_cast<long long>(takenIn),
                static_cast<long long>(sent), 100 * cpu / floodSeconds);
    // Summed from the figures taken right after the flood, not from the later ones, which would
    // also count what reached the readers in the 30 s of quiet.
    qint64 toReaders = 0;
    for (const Clients::Stat& s : during)
        if (s.role == QLatin1String("reader"))
            toReaders += s.bytes;
    std::printf("  sent to the 3 readers during the flood: %.1f MB/s\n",
                double(toReaders) / 1e6 / floodSeconds);
    for (size_t i = 0; i < after.size(); ++i) {
        const Clients::Stat& s = after[i];
        // Of neighbouring stalled rows only the last is printed, so five in a row make one line,
        // numbered by the last one's place in the list.
        if (s.role == QLatin1String("stalled") && i + 1 < after.size() &&
            after[i + 1].role == s.role)
            continue;
        // The pointers from qPrintable belong to temporaries that live until this call ends; kept
        // in a variable before the call, they would dangle.
        std::printf(
            "  %s %zu: %.1f MB received, %d turns, turn gap median %.0f ms, max %.0f ms, "
            "%s\n",
            qPrintable(s.role), i, double(s.bytes) / 1e6, s.turns, s.gapMedian, s.gapMax,
            s.closedMs < 0
                ? "still connected"
                : qPrintable(
                      QStringLiteral("dropped after %1 s").arg(s.closedMs / 1e3, 0, 'f', 1)));
    }
}

// Waits for as many entries as there are clients before taking the baselines, so that joining does
// not count as talk. 1,000 clients over 60 s should then say 60,000 lines, the number the entries
// taken in are set against.
void talkers(int count, int seconds)
{
    std::printf("talkers: %d clients each say a line a second for %d s\n", count, seconds);
    Rig rig;
    Clients clients;
    if (!clients.connect(rig.window->ListeningPort(), "talker", count) ||
        !Kit::waitUntil([&] { return rig.records.transcript.entryCount() >= count; }, 60'000)) {
        std::printf("  the clients did not all join\n");
        return;
    }
    const qsizetype entries0 = rig.records.transcript.entryCount();
    const std::vector<Clients::Stat> before = clients.stats();
    const long long rss0 = Kit::residentBytes();
    const double cpu0 = Kit::cpuSeconds();
    rig.record();
    QElapsedTimer clock;
    clock.start();
    clients.send(QStringLiteral("talk 1000 %1").arg(seconds));
    clients.await(QStringLiteral("talked"), (seconds + 30) * 1000);
    // Leaves time for about three more ticks, so that the last lines said can still be taken in
    // and sent on before the figures are read.
    Kit::waitFor(300);
    const double wall = double(clock.elapsed()) / 1e3;
    rig.recording = false;
    const double cpu = Kit::cpuSeconds() - cpu0;
    const std::vector<Clients::Stat> after = clients.stats();
    qint64 delivered = 0;
    // Rows are paired by position, so both lists must name the clients in the same order; the
    // shorter one sets the end if an answer was cut off.
    for (size_t i = 0; i < after.size() && i < before.size(); ++i)
        delivered += after[i].entries - before[i].entries;
    std::printf("  entries in: %lld of %d said; entries sent to clients: %lld (%.0f a second)\n",
                static_cast<long long>(rig.records.transcript.entryCount() - entries0),
                count * seconds, static_cast<long long>(delivered), double(delivered) / wall);
    rig.printTicks("over the run");
    // At a tick every 100 ms, 100 values are 10 s. A shorter run has fewer, and the minimum keeps
    // the start of the range from falling before the first value.
    const size_t tail = std::min<size_t>(rig.broadcasts.size(), 100);
    const std::vector<double> last(rig.broadcasts.end() - qsizetype(tail), rig.broadcasts.end());
    std::printf("  BroadcastNext over the last 10 s: median %.3f ms, p99 %.3f ms\n",
                Kit::percentile(last, 0.5), Kit::percentile(last, 0.99));
    std::printf("  server CPU %.0f %%; memory %.1f MiB more than before the talk\n",
                100 * cpu / wall, mib(double(Kit::residentBytes() - rss0)));
}

// Sockets appear in /proc as links whose targets are not real files, and QDir lists such links
// only with the System filter. A process that is gone counts as 0. Callers use the difference from
// an earlier count, so descriptors open from the start cancel out.
int descriptorsOf(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid))
                   .entryList(QDir::NoDotAndDotDot | QDir::System)
                   .size());
}

// True if ngIRCd is there already or is after an attempt to install it. The presence of the
// program decides, not apt-get's exit code.
bool ngircdInstalled()
{
    if (!QStandardPaths::findExecutable(QStringLiteral("ngircd"), {QStringLiteral("/usr/sbin")})
             .isEmpty())
        return true;
    std::printf("  installing ngircd (Debian's package)...\n");
    // apt-get writes straight to the same output, so what is buffered here has to go out first to
    // stay in order.
    std::fflush(stdout);
    // No service the package brings is to start: the one run here listens on loopback only.
    const bool ownPolicy = !QFile::exists(QStringLiteral("/usr/sbin/policy-rc.d"));
    // Debian's maintainer scripts ask policy-rc.d before starting a service, and exit code 101
    // forbids it; the file must be executable to be asked. One that already exists is left as it
    // is, and only one made here is removed afterwards.
    if (ownPolicy) {
        QFile policy(QStringLiteral("/usr/sbin/policy-rc.d"));
        policy.open(QIODevice::WriteOnly);
        policy.write("#!/bin/sh\nexit 101\n");
        policy.close();
        policy.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QProcess apt;
    apt.setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DEBIAN_FRONTEND"), QStringLiteral("noninteractive"));
    apt.setProcessEnvironment(environment);
    apt.start(QStringLiteral("apt-get"),
              {QStringLiteral("install"), QStringLiteral("-y"), QStringLiteral("-q"),
               QStringLiteral("--no-install-recommends"), QStringLiteral("ngircd")});
    apt.waitForFinished(300'000);
    if (ownPolicy)
        QFile::remove(QStringLiteral("/usr/sbin/policy-rc.d"));
    return QFile::exists(QStringLiteral("/usr/sbin/ngircd"));
}

constexpr int NgircdPorts = 100;

// Binding to port 0 lets the system choose. The probe closes on return, since ngIRCd has to bind
// the port itself.
int freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Measures this server first, in a block of its own so that its window and clients are gone before
// ngIRCd starts. Each figure is memory growth divided by connections: 6,000,000 bytes over 15,000
// connections is 400 bytes, printed as 0.40 KB and within the goal of 450.
void idle(int connections)
{
    std::printf("idle: %d idle connections, this server and ngIRCd side by side\n", connections);
    double ours = 0;
    {
        Rig rig;
        Clients clients;
        const long long rss0 = Kit::residentBytes();
        if (!clients.connect(rig.window->ListeningPort(), "idle", connections) ||
            !Kit::waitUntil([&] { return rig.records.slotCount >= connections; }, 60'000)) {
            std::printf("  only %d connected to this server\n", rig.records.slotCount);
            return;
        }
        Kit::waitFor(2000);
        ours = double(Kit::residentBytes() - rss0) / connections;
        std::printf("  this server: %.2f KB of RSS per idle connection (goal <= 0.45 KB: %s)\n",
                    ours / 1e3, ours <= 450 ? "met" : "MISSED");
        clients.send(QStringLiteral("close"));
        clients.await(QStringLiteral("closed"), 30'000);
    }
    if (!ngircdInstalled()) {
        std::printf("  ngIRCd could not be installed\n");
        return;
    }
    QTemporaryDir directory;
    // It takes some ten connections a second on each port; on many ports it goes faster.
    QStringList ports;
    for (int i = 0; i < NgircdPorts; ++i)
        ports << QString::number(freeLoopbackPort());
    QFile config(directory.filePath(QStringLiteral("ngircd.conf")));
    config.open(QIODevice::WriteOnly);
    // All connections come from one address, so both connection limits are lifted with 0. The
    // timeouts of 600 s outlast the 300 s allowed for connecting below, so silent clients are not
    // dropped while being counted. Without DNS and Ident no lookups are made for each connection.
    config.write(QStringLiteral("[Global]\nName = yardstick.invalid\nInfo = memory yardstick\n"
                                "Listen = 127.0.0.1\nPorts = %1\nPidFile = %2/ngircd.pid\n"
                                "MotdPhrase = yardstick\n"
                                "[Limits]\nMaxConnections = 0\nMaxConnectionsIP = 0\n"
                                "PingTimeout = 600\nPongTimeout = 600\n"
                                "[Options]\nDNS = no\nIdent = no\nPAM = no\n")
                     .arg(ports.join(QStringLiteral(", ")))
                     .arg(directory.path())
                     .toUtf8());
    config.close();
    QProcess ngircd;
    ngircd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    ngircd.setStandardOutputFile(directory.filePath(QStringLiteral("ngircd.out")));
    // With -n the server stays in the foreground, so the process id known to QProcess is the one
    // whose memory and descriptors are read below.
    ngircd.start(QStringLiteral("/usr/sbin/ngircd"),
                 {QStringLiteral("-n"), QStringLiteral("-f"), config.fileName()});
    if (!ngircd.waitForStarted(5000)) {
        std::printf("  ngIRCd did not start\n");
        return;
    }
    Kit::waitFor(1000);
    const long long rss0 = Kit::residentBytes(pid_t(ngircd.processId()));
    const int descriptors0 = descriptorsOf(ngircd.processId());
    Clients clients;
    QElapsedTimer clock;
    clock.start();
    const int perPort = connections / NgircdPorts;
    // These commands are sent without waiting, so that the ports can fill side by side. The last
    // port takes its share and the remainder: 15,050 connections give 150 to each of 99 ports and
    // 200 to the last.
    for (int i = 0; i < NgircdPorts - 1; ++i)
        clients.send(QStringLiteral("connect %1 idle %2").arg(ports[i]).arg(perPort));
    clients.connect(ports.back().toInt(), "idle", connections - (NgircdPorts - 1) * perPort);
    // A connection the listen queue had no room for looks made to the client but never reaches
    // the server: it is counted by what the server holds, once that stops growing.
    int accepted = 0;
    QElapsedTimer still;
    still.start();
    // Ends when all are held, when the count has stood still for more than 5 s, or after five
    // minutes. With 12 descriptors at the start, 15,012 now means 15,000 accepted.
    Kit::waitUntil(
        [&] {
            const int now = descriptorsOf(ngircd.processId()) - descriptors0;
            if (now != accepted) {
                accepted = now;
                still.restart();
            }
            return accepted >= connections || still.elapsed() > 5000;
        },
        300'000);
    Kit::waitFor(2000);
    // Divided by the connections really held, not by those asked for; the lower bound of 1 avoids
    // a division by zero when none was accepted.
    const double theirs =
        double(Kit::residentBytes(pid_t(ngircd.processId())) - rss0) / qMax(1, accepted);
    std::printf("  ngIRCd: %.2f KB of RSS per idle connection (%d connections, in %.0f s)\n",
                theirs / 1e3, accepted, double(clock.elapsed()) / 1e3);
    clients.send(QStringLiteral("close"));
    clients.await(QStringLiteral("closed"), 30'000);
    endProcess(ngircd);
}

} // namespace

int main(int argc, char* argv[])
{
    // Done before any client process is started, because a child inherits the limits of its
    // parent.
    Kit::raiseDescriptorLimit();
    // Qt reads the platform when the application object is built, so it has to be set before that;
    // a value given by the user stands.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int seconds = 60;
    int connections = 15000;
    // Seconds is captured by reference because the list of phases is built before the options are
    // read: a copy would keep 60 whatever --seconds says. The kind is copied, as the parameter is
    // gone once this returns.
    auto flooding = [&](const char* kind) {
        return [kind, &seconds] {
            flood(kind, seconds);
            return true;
        };
    };
    const std::vector<Kit::Phase> known = {{QStringLiteral("bytes"), flooding("bytes")},
                                           {QStringLiteral("lines"), flooding("lines")},
                                           {QStringLiteral("talkers"),
                                            [&] {
                                                talkers(1000, seconds);
                                                return true;
                                            }},
                                           {QStringLiteral("idle"), [&] {
                                                idle(connections);
                                                return true;
                                            }}};
    Kit::BenchRun run;
    seconds = int(run.number(QStringLiteral("seconds"), seconds));
    connections = int(run.number(QStringLiteral("connections"), connections));
    QStringList phases = run.phases(known);
    // Memory per connection is told from the growth of this process, which the heap freed by
    // earlier phases would hide: it goes first.
    if (phases.removeAll(QStringLiteral("idle")) > 0)
        phases.prepend(QStringLiteral("idle"));
    Kit::runPhases(phases, known);
    return 0;
}
