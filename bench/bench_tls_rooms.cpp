// The server over TLS beside itself in plain text and beside ngIRCd's TLS port, each a process of
// its own on loopback, with the clients in another (bench_round_pace_clients, speaking TLS
// where the contender does):
//
//   seat     N clients (default 10,000) connect and register: a chat client says its handle and
//            has the welcome, an IRC client has sent NICK and USER and has its 001 and stays in
//            no channel. Prints the time until all are registered, joins per second, and the
//            growth of the server's resident memory per idle registered connection, and the
//            server's CPU time while seating (the rest of the time is the clients').
//   pace     the server with --max-round-ms 100 and R readers (default 1,000): the time from
//            one writer's send until the last reader has it, over a few sends (ours only: the
//            IRC server has no rounds).
//   fanout   300 readers and 30 talkers (bench_fanout_clients), each talker a line every
//            --talk-ms (10 unless told; 1 is as fast as the crowd sends) for 10 s, well within
//            its intake budget: bytes delivered to the readers a second, and the server's CPU
//            time per delivered MB (ours only).
//
// Usage: bench_tls_rooms [--clients N] [--readers R] [--talk-ms MS] [--servers tls,plain,irc]
//        [seat] [pace] [fanout]
// Goals printed beside the figures: 16 KB per idle TLS connection, 5 s to seat 10,000 over TLS,
// the last TLS reader within 1.5 times the plain one, TLS delivering at least half of plain's
// MB/s at no more than twice its CPU per MB. Needs /usr/sbin/ngircd (Debian's ngircd)
// and the openssl command for the IRC column; the IRC server gets a configuration, a
// self-signed key and a certificate of its own in a temporary folder, listens on loopback only
// and looks up nothing. Our server's key is made in a temporary folder too. Raises the
// descriptor limit for itself and its children as far as the system allows.

#include "round_pace_crowd.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/loopback.h"
#include "support/process_figures.h"
#include "support/steered_process.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* NgircdPath = "/usr/sbin/ngircd";
// ngIRCd takes new connections faster on several ports than on one.
constexpr int NgircdPorts = 20;
constexpr int PaceSends = 10;
constexpr int PaceRoundMs = 100;

enum class Kind { Tls, Plain, Irc };

struct Contender {
    const char* word;
    const char* label;
    Kind kind;
};

constexpr Contender Contenders[] = {{"tls", "ours TLS", Kind::Tls},
                                    {"plain", "ours plain", Kind::Plain},
                                    {"irc", "ngIRCd TLS", Kind::Irc}};

volatile sig_atomic_t runningServer = 0;

void endServerAndExit(int)
{
    if (runningServer > 0)
        ::kill(pid_t(runningServer), SIGKILL);
    _exit(1);
}

int freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The port a line of our server's log names for TLS, or -1.
int tlsPortIn(const QByteArray& line)
{
    static const QByteArray Logged = "Listening for TLS on port ";
    const qsizetype at = line.indexOf(Logged);
    if (at < 0)
        return -1;
    qsizetype end = at + Logged.size();
    while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
        ++end;
    bool ok = false;
    const int port = line.mid(at + Logged.size(), end - at - Logged.size()).toInt(&ok);
    return ok ? port : -1;
}

// A server of this run: ours headless, or ngIRCd; the ports clients dial and how they speak.
class ServerProcess {
public:
    ServerProcess(Kind kind, int maxRoundMs) : m_kind(kind)
    {
        if (!m_directory.isValid())
            return;
        if (kind == Kind::Irc)
            startIrc();
        else
            startOurs(maxRoundMs);
    }
    ~ServerProcess()
    {
        runningServer = 0;
        // Nothing of it needs keeping, and with many clients an orderly end takes long.
        m_process.kill();
        m_process.waitForFinished(10'000);
    }

    bool running() const { return m_process.state() == QProcess::Running && !ports.empty(); }
    pid_t pid() const { return pid_t(m_process.processId()); }
    QString why() const { return m_why; }

    std::vector<int> ports;
    int registered = 0; // ours: the handles its log reported

private:
    void launch(const QString& program, const QStringList& arguments)
    {
        m_process.start(program, arguments);
        if (m_process.waitForStarted(5000))
            runningServer = sig_atomic_t(m_process.processId());
        else
            m_why = QStringLiteral("%1 did not start").arg(program);
    }

    void startOurs(int maxRoundMs)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("XDG_DATA_HOME"), m_directory.path());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                if (line.contains(" registered the handle "))
                    ++registered;
                const int port = m_kind == Kind::Tls ? tlsPortIn(line) : listeningPortIn(line);
                if (port > 0)
                    ports = {port};
            }
        });
        QStringList arguments = {QStringLiteral("--server"),
                                 QStringLiteral("--listen"),
                                 QStringLiteral("127.0.0.1"),
                                 QStringLiteral("--port"),
                                 QStringLiteral("0"),
                                 QStringLiteral("--no-announce"),
                                 m_kind == Kind::Tls ? QStringLiteral("--tls-only")
                                                     : QStringLiteral("--no-tls")};
        if (maxRoundMs > 0)
            arguments << QStringLiteral("--max-round-ms") << QString::number(maxRoundMs);
        launch(QCoreApplication::applicationDirPath() + QStringLiteral("/../quillmoor"), arguments);
        if (m_process.state() == QProcess::Running)
            Kit::waitUntil(
                [this] { return !ports.empty() || m_process.state() != QProcess::Running; },
                20'000);
        if (ports.empty() && m_why.isEmpty())
            m_why = QStringLiteral("our server named no port");
    }

    // A self-signed key and certificate for this run, by the openssl command.
    bool makeKey()
    {
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                       QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                       QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes"),
                       QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
                       QStringLiteral("/CN=bench.invalid"), QStringLiteral("-keyout"),
                       m_directory.filePath(QStringLiteral("key.pem")), QStringLiteral("-out"),
                       m_directory.filePath(QStringLiteral("cert.pem"))});
        return openssl.waitForFinished(30'000) && openssl.exitStatus() == QProcess::NormalExit &&
               openssl.exitCode() == 0;
    }

    void startIrc()
    {
        if (!QFile::exists(QString::fromLatin1(NgircdPath))) {
            m_why = QStringLiteral("%1 is not installed (apt-get install ngircd)")
                        .arg(QLatin1String(NgircdPath));
            return;
        }
        if (!makeKey()) {
            m_why = QStringLiteral("openssl made no key");
            return;
        }
        QSet<int> chosen;
        while (chosen.size() < NgircdPorts + 1)
            chosen.insert(freeLoopbackPort());
        QStringList tlsPorts;
        for (const int port : chosen) {
            if (tlsPorts.size() == NgircdPorts) {
                m_plainPort = port;
            } else {
                tlsPorts << QString::number(port);
                ports.push_back(port);
            }
        }
        // Penalties off, as for a fair race; the plain port is only there to be told it is up.
        QString config =
            QStringLiteral("[Global]\nName = tls.invalid\nInfo = tls bench\nListen = 127.0.0.1\n"
                           "Ports = %1\nMotdPhrase = tls\n")
                .arg(m_plainPort);
        if (geteuid() == 0)
            config += QStringLiteral("ServerUID = 65534\nServerGID = 65534\n");
        config += QStringLiteral("[Limits]\nMaxConnections = 0\nMaxConnectionsIP = 0\n"
                                 "MaxPenaltyTime = 0\nPingTimeout = 600\nPongTimeout = 600\n"
                                 "[Options]\nDNS = no\nIdent = no\nPAM = no\n"
                                 "[SSL]\nCertFile = %1\nKeyFile = %2\nPorts = %3\n")
                      .arg(m_directory.filePath(QStringLiteral("cert.pem")),
                           m_directory.filePath(QStringLiteral("key.pem")),
                           tlsPorts.join(QStringLiteral(", ")));
        QFile file(m_directory.filePath(QStringLiteral("ngircd.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
            m_why = QStringLiteral("no configuration for ngIRCd");
            return;
        }
        file.close();
        // It may read its files after it gave up root's rights; the key is this run's alone.
        ::chmod(QFile::encodeName(m_directory.path()).constData(), 0755);
        for (const char* name : {"ngircd.conf", "cert.pem", "key.pem"})
            ::chmod(QFile::encodeName(m_directory.filePath(QLatin1String(name))).constData(), 0644);
        m_process.setStandardOutputFile(m_directory.filePath(QStringLiteral("ngircd.log")));
        m_process.setStandardErrorFile(m_directory.filePath(QStringLiteral("ngircd.log")),
                                       QIODevice::Append);
        launch(QString::fromLatin1(NgircdPath),
               {QStringLiteral("-n"), QStringLiteral("-f"), file.fileName()});
        const bool up = m_process.state() == QProcess::Running &&
                        Kit::waitUntil(
                            [this] {
                                const int fd = Loopback::openConnection(m_plainPort);
                                if (fd >= 0)
                                    ::close(fd);
                                return fd >= 0 || m_process.state() != QProcess::Running;
                            },
                            10'000, 100) &&
                        m_process.state() == QProcess::Running;
        if (!up) {
            ports.clear();
            m_why = QStringLiteral("ngIRCd did not come up; its log: %1")
                        .arg(m_directory.filePath(QStringLiteral("ngircd.log")));
            m_directory.setAutoRemove(false);
        }
    }

    Kind m_kind;
    QTemporaryDir m_directory;
    QProcess m_process;
    int m_plainPort = 0;
    QString m_why;
};

class Crowd : public RoundPaceCrowd {
public:
    // count clients spread over the server's ports; whether all were welcomed in time.
    bool seat(const ServerProcess& server, Kind kind, int count)
    {
        const QString how = kind == Kind::Irc   ? QStringLiteral("irc tls idle")
                            : kind == Kind::Tls ? QStringLiteral("chat tls")
                                                : QStringLiteral("chat");
        const int ports = int(server.ports.size());
        for (int p = 0; p < ports; ++p) {
            const int share = count / ports + (p < count % ports ? 1 : 0);
            if (share > 0)
                send(QStringLiteral("connect %1 %2 %3")
                         .arg(server.ports[size_t(p)])
                         .arg(share)
                         .arg(how));
        }
        return await(QStringLiteral("joined"), 60'000 + 20 * count).has_value();
    }
};

struct SeatFigures {
    double seconds = 0;
    double kbPerConnection = 0;
    double serverCpuSeconds = 0; // the server's share of the seconds: the rest is the clients'
    QString unmeasured;
};

SeatFigures seat(const Contender& contender, int clients)
{
    SeatFigures figures;
    ServerProcess server(contender.kind, 0);
    if (!server.running()) {
        figures.unmeasured = server.why();
        return figures;
    }
    Kit::waitFor(1000);
    const long long before = Kit::residentBytes(server.pid());
    const long long ticksBefore = Kit::cpuTicks(server.pid());
    Crowd crowd;
    QElapsedTimer clock;
    clock.start();
    const bool joined = crowd.seat(server, contender.kind, clients) &&
                        (contender.kind == Kind::Irc ||
                         Kit::waitUntil([&] { return server.registered >= clients; }, 60'000));
    figures.seconds = double(clock.elapsed()) / 1e3;
    figures.serverCpuSeconds =
        double(Kit::cpuTicks(server.pid()) - ticksBefore) / double(sysconf(_SC_CLK_TCK));
    if (!joined) {
        figures.unmeasured = QStringLiteral("not all %1 registered in %2 s")
                                 .arg(clients)
                                 .arg(figures.seconds, 0, 'f', 1);
        return figures;
    }
    // What the joins set off settles before the memory is read.
    crowd.send(QStringLiteral("quiet 1000 20000"));
    crowd.answer(30'000);
    Kit::waitFor(2000);
    figures.kbPerConnection = double(Kit::residentBytes(server.pid()) - before) / 1024 / clients;
    std::printf("  %-10s %d registered in %.2f s (%.0f joins/s, server CPU %.2f s), %.2f KB RSS "
                "per connection\n",
                contender.label, clients, figures.seconds, clients / figures.seconds,
                figures.serverCpuSeconds, figures.kbPerConnection);
    std::fflush(stdout);
    crowd.quit();
    return figures;
}

struct PaceFigures {
    std::vector<double> ms;
    QString unmeasured;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double worst(const std::vector<double>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

PaceFigures pace(const Contender& contender, int readers)
{
    PaceFigures figures;
    ServerProcess server(contender.kind, PaceRoundMs);
    if (!server.running()) {
        figures.unmeasured = server.why();
        return figures;
    }
    Crowd crowd;
    const int clients = readers + 1;
    if (!crowd.seat(server, contender.kind, clients) ||
        !Kit::waitUntil([&] { return server.registered >= clients; }, 60'000)) {
        figures.unmeasured = QStringLiteral("not all %1 registered").arg(clients);
        return figures;
    }
    crowd.send(QStringLiteral("quiet 300 10000"));
    crowd.answer(30'000);
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, PaceRoundMs);
    for (int s = 0; s < PaceSends; ++s) {
        Kit::waitFor(pause(random));
        crowd.send(QStringLiteral("send 10000"));
        const std::optional<QString> answer = crowd.answer(20'000);
        if (!answer || !answer->startsWith(QLatin1String("reached"))) {
            figures.unmeasured =
                QStringLiteral("a send missed: %1").arg(answer.value_or("no answer"));
            return figures;
        }
        figures.ms.push_back(answer->section(QLatin1Char(' '), 1, 1).toDouble());
    }
    std::printf("  %-10s %d readers: last reader median %.1f ms, max %.1f ms (%d sends)\n",
                contender.label, readers, median(figures.ms), worst(figures.ms), PaceSends);
    std::fflush(stdout);
    crowd.quit();
    return figures;
}

// A figure, or why there is none: "-" where nothing was asked, "failed" where it went wrong.
struct FanoutFigures {
    double mbPerSecond = 0;
    double cpuMsPerMb = 0;
    QString unmeasured;
};

constexpr int FanoutReaders = 300;
constexpr int FanoutTalkers = 30;
constexpr int TalkSeconds = 10;

// bench_fanout_clients, with its commands.
class FanoutCrowd : public SteeredProcess {
public:
    FanoutCrowd() : SteeredProcess(QStringLiteral("bench_fanout_clients")) {}
};

FanoutFigures fanout(const Contender& contender, int talkEveryMs)
{
    FanoutFigures figures;
    ServerProcess server(contender.kind, 0);
    if (!server.running()) {
        figures.unmeasured = server.why();
        return figures;
    }
    FanoutCrowd crowd;
    const QString tls = contender.kind == Kind::Tls ? QStringLiteral(" 0 tls") : QString();
    const int port = server.ports.front();
    crowd.send(QStringLiteral("connect %1 reader %2%3").arg(port).arg(FanoutReaders).arg(tls));
    crowd.send(QStringLiteral("connect %1 talker %2%3").arg(port).arg(FanoutTalkers).arg(tls));
    const int clients = FanoutReaders + FanoutTalkers;
    if (!crowd.await(QStringLiteral("connected %1").arg(clients), 60'000) ||
        !Kit::waitUntil([&] { return server.registered >= clients; }, 60'000)) {
        figures.unmeasured = QStringLiteral("not all %1 registered").arg(clients);
        return figures;
    }
    Kit::waitFor(1000);
    const long long ticksBefore = Kit::cpuTicks(server.pid());
    QElapsedTimer clock;
    clock.start();
    crowd.send(QStringLiteral("talk %1 %2").arg(talkEveryMs).arg(TalkSeconds));
    if (!crowd.await(QStringLiteral("talked"), 1000 * TalkSeconds + 30'000)) {
        figures.unmeasured = QStringLiteral("the talkers did not finish");
        return figures;
    }
    // What was said reaches every reader: a round or two more.
    Kit::waitFor(2000);
    const double seconds = double(clock.elapsed()) / 1e3;
    const long long ticks = Kit::cpuTicks(server.pid()) - ticksBefore;
    long long delivered = 0;
    for (const QByteArray& line : crowd.askUntilEnd(QStringLiteral("stats"))) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() > 3 && words[2] == "reader")
            delivered += words[3].toLongLong();
    }
    const double mb = double(delivered) / 1e6;
    if (mb <= 0) {
        figures.unmeasured = QStringLiteral("nothing was delivered");
        return figures;
    }
    figures.mbPerSecond = mb / seconds;
    figures.cpuMsPerMb = 1000.0 * double(ticks) / double(sysconf(_SC_CLK_TCK)) / mb;
    std::printf("  %-10s %.1f MB to %d readers in %.1f s: %.2f MB/s, server CPU %.1f ms per MB\n",
                contender.label, mb, FanoutReaders, seconds, figures.mbPerSecond,
                figures.cpuMsPerMb);
    std::fflush(stdout);
    crowd.quit();
    return figures;
}

QString cell(bool measured, const QString& unmeasured, const QString& figure)
{
    if (measured)
        return figure;
    return unmeasured.isEmpty() ? QStringLiteral("-") : QStringLiteral("failed");
}

} // namespace

int main(int argc, char* argv[])
{
    const int descriptorLimit = int(std::min<rlim_t>(Kit::raiseDescriptorLimit(), 1 << 30));
    std::signal(SIGINT, endServerAndExit);
    std::signal(SIGTERM, endServerAndExit);
    QCoreApplication app(argc, argv);
    Kit::BenchRun run;
    const int clients = int(run.number(QStringLiteral("clients"), 10'000));
    const int readers = int(run.number(QStringLiteral("readers"), 1'000));
    const int talkEveryMs = int(run.number(QStringLiteral("talk-ms"), 10));
    const QStringList servers =
        run.list(QStringLiteral("servers"),
                 {QStringLiteral("tls"), QStringLiteral("plain"), QStringLiteral("irc")});
    std::vector<Contender> chosen;
    for (const Contender& contender : Contenders)
        if (servers.contains(QLatin1String(contender.word)))
            chosen.push_back(contender);
    std::vector<SeatFigures> seats(chosen.size());
    std::vector<PaceFigures> paces(chosen.size());
    std::vector<FanoutFigures> fanouts(chosen.size());
    const std::vector<Kit::Phase> phases = {
        {QStringLiteral("seat"),
         [&] {
             for (size_t c = 0; c < chosen.size(); ++c)
                 seats[c] = seat(chosen[c], clients);
             return true;
         }},
        {QStringLiteral("pace"),
         [&] {
             for (size_t c = 0; c < chosen.size(); ++c)
                 if (chosen[c].kind != Kind::Irc)
                     paces[c] = pace(chosen[c], readers);
             return true;
         }},
        {QStringLiteral("fanout"),
         [&] {
             for (size_t c = 0; c < chosen.size(); ++c)
                 if (chosen[c].kind != Kind::Irc)
                     fanouts[c] = fanout(chosen[c], talkEveryMs);
             return true;
         }},
    };
    const QStringList phaseNames = run.phases(phases);
    const bool phasesKnown =
        std::all_of(phaseNames.begin(), phaseNames.end(), [&](const QString& name) {
            return std::any_of(phases.begin(), phases.end(),
                               [&](const Kit::Phase& phase) { return phase.first == name; });
        });
    if (!phasesKnown || chosen.empty() || clients < 1 || readers < 1 || talkEveryMs < 1) {
        std::fprintf(stderr, "Usage: bench_tls_rooms [--clients N] [--readers R] "
                             "[--talk-ms MS] [--servers tls,plain,irc] [seat] [pace] [fanout]\n");
        return 2;
    }
    if (std::max(clients, readers + 1) + 200 > descriptorLimit) {
        std::fprintf(stderr, "%d clients need more descriptors than the %d allowed\n",
                     std::max(clients, readers + 1), descriptorLimit);
        return 1;
    }
    std::printf("%ld cores online, %d usable here; descriptor limit %d\n",
                sysconf(_SC_NPROCESSORS_ONLN), QThread::idealThreadCount(), descriptorLimit);
    const bool done = Kit::runPhases(phaseNames, phases);

    std::printf("\n%-34s", "");
    for (const Contender& contender : chosen)
        std::printf(" | %-12s", contender.label);
    std::printf(" | goal\n");
    const auto row = [&](const char* name, const char* goal, auto text) {
        std::printf("%-34s", name);
        for (size_t c = 0; c < chosen.size(); ++c)
            std::printf(" | %-12s", qPrintable(text(c)));
        std::printf(" | %s\n", goal);
    };
    const QString seated = QStringLiteral("%1 clients registered, s").arg(clients);
    row(qPrintable(seated), "TLS <= 5 s at 10,000", [&](size_t c) {
        return cell(seats[c].seconds > 0 && seats[c].unmeasured.isEmpty(), seats[c].unmeasured,
                    QString::number(seats[c].seconds, 'f', 2));
    });
    row("joins per second", "", [&](size_t c) {
        return cell(seats[c].seconds > 0 && seats[c].unmeasured.isEmpty(), seats[c].unmeasured,
                    QString::number(clients / seats[c].seconds, 'f', 0));
    });
    row("server CPU while seating, s", "", [&](size_t c) {
        return cell(seats[c].seconds > 0 && seats[c].unmeasured.isEmpty(), seats[c].unmeasured,
                    QString::number(seats[c].serverCpuSeconds, 'f', 2));
    });
    row("RSS per idle registered conn, KB", "TLS <= 16 KB", [&](size_t c) {
        return cell(seats[c].seconds > 0 && seats[c].unmeasured.isEmpty(), seats[c].unmeasured,
                    QString::number(seats[c].kbPerConnection, 'f', 2));
    });
    const QString paced = QStringLiteral("last of %1 readers, ms med/max").arg(readers);
    row(qPrintable(paced), "TLS <= 1.5 x plain", [&](size_t c) {
        return cell(!paces[c].ms.empty(), paces[c].unmeasured,
                    QStringLiteral("%1/%2")
                        .arg(median(paces[c].ms), 0, 'f', 1)
                        .arg(worst(paces[c].ms), 0, 'f', 1));
    });
    const QString fanned =
        QStringLiteral("%1 talkers to %2 readers, MB/s").arg(FanoutTalkers).arg(FanoutReaders);
    row(qPrintable(fanned), "TLS >= 0.5 x plain", [&](size_t c) {
        return cell(fanouts[c].mbPerSecond > 0, fanouts[c].unmeasured,
                    QString::number(fanouts[c].mbPerSecond, 'f', 2));
    });
    row("server CPU per delivered MB, ms", "TLS <= 2 x plain", [&](size_t c) {
        return cell(fanouts[c].mbPerSecond > 0, fanouts[c].unmeasured,
                    QString::number(fanouts[c].cpuMsPerMb, 'f', 1));
    });
    for (size_t c = 0; c < chosen.size(); ++c) {
        if (!fanouts[c].unmeasured.isEmpty())
            std::printf("%s, fanout: %s\n", chosen[c].label, qPrintable(fanouts[c].unmeasured));
        if (!seats[c].unmeasured.isEmpty())
            std::printf("%s, seat: %s\n", chosen[c].label, qPrintable(seats[c].unmeasured));
        if (!paces[c].unmeasured.isEmpty())
            std::printf("%s, pace: %s\n", chosen[c].label, qPrintable(paces[c].unmeasured));
    }
    return done ? 0 : 1;
}
