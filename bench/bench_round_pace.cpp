// How long a line takes from one writer's send until the last reader has it, in rooms of 10 to
// 10,000 clients: the headless server (quillmoor --server --port 0) at its own pace, with
// --max-round-ms 1000 and with --max-round-ms 100, and beside them ngIRCd, an IRC server, with
// every client in one channel. Each server is a process of its own on loopback; the clients are
// another (bench_round_pace_clients), so that one clock times the send and every arrival. A room
// grows from one size to the next on the same server; each size is timed over a few sends, each
// after a pause of up to one tick so that sends fall anywhere in the tick.
//
// At its own pace the server needs (k + 1) ticks for k clients: 1,000 clients take 100 s a send
// and 10,000 some 17 minutes, so those sizes are only printed as their bound unless --full asks
// for them. Even so a run takes some 45 minutes, most of it ngIRCd seating 10,000 clients in one
// channel (each join costs it more the bigger the channel: 39 minutes on a 15-core machine);
// --full adds some 40 minutes.
//
// Usage: bench_round_pace [--full] [--sizes N,...] [--servers own,1000,100,irc]. --sizes times
// only those of the room sizes above (10,000 alone still seats 10,000 ngIRCd clients, some 40
// minutes), --servers only those contenders: "own" is the own pace, a number that
// --max-round-ms, "irc" ngIRCd. Needs ngIRCd for the IRC column (Debian's ngircd package, run
// from /usr/sbin/ngircd with a configuration of its own in a temporary directory: loopback only,
// no lookups, no PAM, not daemonised, and without root's rights when started as root); nothing
// else needs it. Raises the descriptor limit for itself and the servers (which inherit it) as far
// as the system allows; at 10,000 clients the servers and the clients' process each need some
// 10,100 descriptors.

#include "chat/chat_server.h"
#include "round_pace_crowd.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/loopback.h"
#include "support/steered_process.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

std::vector<int> RoomSizes = {10, 50, 300, 1000, 10000};
// At its own pace a bigger room than this is left to --full: 1,000 clients take 100 s a send,
// and the run is long already (ngIRCd alone takes some 40 minutes to seat 10,000 in one channel).
constexpr int LargestRoomAtOwnPace = 300;
constexpr const char* NgircdPath = "/usr/sbin/ngircd";
// ngIRCd takes new connections faster on several ports than on one.
constexpr int NgircdPorts = 50;
constexpr int IrcConnectsPerPort = 4;

// A server of this run: ours at some pace, or the IRC server.
struct Contender {
    const char* label;
    int maxRoundMs; // 0: its own pace; -1: the IRC server
    bool irc() const { return maxRoundMs < 0; }
};

constexpr Contender OwnPace = {"own pace", 0};

// The times of one room size on one contender.
struct Cell {
    std::vector<double> ms;
    std::vector<double> firstMs; // until the first reader had the line
    int missed = 0;
    QString unmeasured; // why nothing was measured, if so
};

// The longest a line may take to reach everyone at this pace.
double boundMs(const Contender& contender, int clients)
{
    if (contender.irc())
        return 0;
    if (contender.maxRoundMs == 0)
        return double(clients + 1) * ChatServer::TickMs;
    return contender.maxRoundMs;
}

// A few seconds of sends per size, at least three, and two where one takes over a minute.
int sendsFor(double bound)
{
    if (bound >= 60'000)
        return 2;
    return std::clamp(int(20'000 / std::max(bound, 1.0)), 3, 10);
}

int freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// The servers running, ended with this program even when a signal interrupts it: the clients'
// process ends by itself when its stdin does, but an idle server would stay.
volatile sig_atomic_t runningServer = 0;

void endServerAndExit(int)
{
    if (runningServer > 0)
        ::kill(pid_t(runningServer), SIGKILL);
    _exit(1);
}

void start(QProcess& process, const QString& program, const QStringList& arguments)
{
    process.start(program, arguments);
    if (process.waitForStarted(5000))
        runningServer = sig_atomic_t(process.processId());
}

void stop(QProcess& process)
{
    runningServer = 0;
    endProcess(process, 20'000);
}

// quillmoor --server on a port of the system's choosing; counts the handles its log reports.
class ChatServerProcess {
public:
    explicit ChatServerProcess(int maxRoundMs)
    {
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process, [this] {
            while (m_process.canReadLine()) {
                const QByteArray line = m_process.readLine();
                if (line.contains(" registered the handle "))
                    ++registered;
                if (const int listening = listeningPortIn(line); listening > 0)
                    port = listening;
            }
        });
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments = {QStringLiteral("--server"), QStringLiteral("--port"),
                                 QStringLiteral("0"), QStringLiteral("--no-tls")};
        if (maxRoundMs > 0)
            arguments << QStringLiteral("--max-round-ms") << QString::number(maxRoundMs);
        start(m_process, QCoreApplication::applicationDirPath() + QStringLiteral("/../quillmoor"),
              arguments);
        if (running())
            Kit::waitUntil([this] { return port > 0 || !running(); }, 10'000);
    }
    ~ChatServerProcess() { stop(m_process); }

    bool running() const { return m_process.state() == QProcess::Running; }

    int port = 0;
    int registered = 0;

private:
    QProcess m_process;
};

// ngIRCd with a configuration of its own, listening on loopback only.
class IrcServerProcess {
public:
    IrcServerProcess()
    {
        QSet<int> chosen;
        while (chosen.size() < NgircdPorts)
            chosen.insert(freeLoopbackPort());
        QStringList portList;
        for (const int port : chosen) {
            ports.push_back(port);
            portList << QString::number(port);
        }
        // Penalties off: ngIRCd would otherwise hold back a writer that sends several lines a
        // second, which is its flood guard and not its delivery.
        QString config = QStringLiteral("[Global]\nName = pace.invalid\nInfo = round pace\n"
                                        "Listen = 127.0.0.1\nPorts = %1\nMotdPhrase = pace\n")
                             .arg(portList.join(QStringLiteral(", ")));
        if (geteuid() == 0)
            config += QStringLiteral("ServerUID = 65534\nServerGID = 65534\n");
        config += QStringLiteral("[Limits]\nMaxConnections = 0\nMaxConnectionsIP = 0\n"
                                 "MaxPenaltyTime = 0\nPingTimeout = 600\nPongTimeout = 600\n"
                                 "[Options]\nDNS = no\nIdent = no\nPAM = no\n");
        QFile file(m_directory.filePath(QStringLiteral("ngircd.conf")));
        if (!m_directory.isValid() || !file.open(QIODevice::WriteOnly) ||
            file.write(config.toUtf8()) < 0)
            return;
        file.close();
        // Its log of every connection goes to a file, not to this benchmark's output.
        m_process.setStandardOutputFile(m_directory.filePath(QStringLiteral("ngircd.log")));
        m_process.setStandardErrorFile(m_directory.filePath(QStringLiteral("ngircd.log")),
                                       QIODevice::Append);
        start(m_process, QString::fromLatin1(NgircdPath),
              {QStringLiteral("-n"), QStringLiteral("-f"), file.fileName()});
        if (!running())
            return;
        Kit::waitUntil(
            [this] {
                const int fd = Loopback::openConnection(ports.back());
                if (fd >= 0)
                    ::close(fd);
                return fd >= 0 || m_process.state() != QProcess::Running;
            },
            10'000, 100);
    }
    // Nothing of it needs to be kept, and with many clients its own shutdown takes minutes.
    ~IrcServerProcess()
    {
        runningServer = 0;
        m_process.kill();
        m_process.waitForFinished(10'000);
    }

    bool running() const { return m_process.state() == QProcess::Running; }

    std::vector<int> ports;

private:
    QTemporaryDir m_directory;
    QProcess m_process;
};

using Crowd = RoundPaceCrowd;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

QString figure(double ms)
{
    return QString::number(ms, 'f', ms < 10 ? 2 : ms < 100 ? 1 : 0);
}

QString timesText(const Cell& cell)
{
    if (!cell.unmeasured.isEmpty())
        return cell.unmeasured;
    if (cell.ms.empty())
        return QStringLiteral("missed %1 of %1").arg(cell.missed);
    QString text =
        QStringLiteral("%1 / %2 (%3)")
            .arg(figure(median(cell.ms)), figure(*std::max_element(cell.ms.begin(), cell.ms.end())))
            .arg(cell.ms.size());
    if (cell.missed > 0)
        text += QStringLiteral(", %1 missed").arg(cell.missed);
    return text;
}

// Only a server that stopped taking clients comes near it: ngIRCd seats some 5 a second at
// 10,000.
int joinTimeoutMs(int clients)
{
    return 60'000 + 1000 * clients;
}

bool joinChat(Crowd& crowd, const ChatServerProcess& server, int more, int total)
{
    crowd.send(QStringLiteral("connect %1 %2 chat").arg(server.port).arg(more));
    return crowd.await(QStringLiteral("joined"), joinTimeoutMs(more)).has_value() &&
           Kit::waitUntil([&] { return server.registered >= total; }, joinTimeoutMs(more));
}

// ngIRCd takes new connections only between the commands it handles, and each join costs it
// more the bigger the channel: clients connect a few per port at a time, so that none waits
// for longer than its listen queue holds.
bool joinIrc(Crowd& crowd, const std::vector<int>& ports, int more)
{
    const int batchMost = int(ports.size()) * IrcConnectsPerPort;
    for (int done = 0; done < more;) {
        const int batch = std::min(batchMost, more - done);
        for (size_t p = 0; p < ports.size(); ++p) {
            const int share =
                batch / int(ports.size()) + (int(p) < batch % int(ports.size()) ? 1 : 0);
            if (share > 0)
                crowd.send(QStringLiteral("connect %1 %2 irc").arg(ports[p]).arg(share));
        }
        if (!crowd.await(QStringLiteral("joined"), joinTimeoutMs(batch)))
            return false;
        done += batch;
    }
    return true;
}

// Grows one room on one contender through every size, filling its column.
std::vector<Cell> runContender(const Contender& contender, bool full, int descriptorLimit)
{
    std::vector<Cell> cells(RoomSizes.size());
    auto giveUp = [&](size_t from, const QString& why) {
        std::printf("  %s\n", qPrintable(why));
        for (size_t i = from; i < cells.size(); ++i)
            if (cells[i].unmeasured.isEmpty())
                cells[i].unmeasured = QStringLiteral("not measured");
        return cells;
    };
    std::printf("%s\n", contender.label);
    std::fflush(stdout);
    if (contender.irc() && !QFile::exists(QString::fromLatin1(NgircdPath)))
        return giveUp(0, QStringLiteral("%1 is not installed (apt-get install ngircd)")
                             .arg(QLatin1String(NgircdPath)));
    std::unique_ptr<ChatServerProcess> chat;
    std::unique_ptr<IrcServerProcess> irc;
    if (contender.irc())
        irc = std::make_unique<IrcServerProcess>();
    else
        chat = std::make_unique<ChatServerProcess>(contender.maxRoundMs);
    if (contender.irc() ? !irc->running() : chat->port == 0)
        return giveUp(0, QStringLiteral("the server did not start"));
    // The clients go first, so that the server does not see them as lost.
    Crowd crowd;
    if (!crowd.started())
        return giveUp(0, QStringLiteral("bench_round_pace_clients did not start"));

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, ChatServer::TickMs);
    int connected = 0;
    for (size_t i = 0; i < RoomSizes.size(); ++i) {
        const int clients = RoomSizes[i];
        const double bound = boundMs(contender, clients);
        if (contender.maxRoundMs == 0 && clients > LargestRoomAtOwnPace && !full) {
            cells[i].unmeasured = QStringLiteral("not measured (bound)");
            continue;
        }
        // Each client holds one descriptor in the clients' process and one in the server's.
        if (clients + 100 > descriptorLimit)
            return giveUp(i, QStringLiteral("%1 clients need more descriptors than the %2 allowed")
                                 .arg(clients)
                                 .arg(descriptorLimit));
        QElapsedTimer joining;
        joining.start();
        const bool joined = contender.irc() ? joinIrc(crowd, irc->ports, clients - connected)
                                            : joinChat(crowd, *chat, clients - connected, clients);
        connected = clients;
        if (!joined)
            return giveUp(i, QStringLiteral("not all %1 clients joined").arg(clients));
        // What the joins set off reaches everyone before the first send.
        crowd.send(QStringLiteral("quiet 300 %1").arg(std::min(10'000.0, bound + 3000)));
        crowd.answer(60'000);
        std::printf("  %d clients joined in %.1f s\n", clients, double(joining.elapsed()) / 1e3);
        std::fflush(stdout);

        const int sends = sendsFor(bound);
        const double timeoutMs = 2 * bound + 10'000;
        for (int s = 0; s < sends; ++s) {
            Kit::waitFor(pause(random));
            crowd.send(QStringLiteral("send %1").arg(timeoutMs));
            const std::optional<QString> answer = crowd.answer(int(timeoutMs) + 10'000);
            if (answer && answer->startsWith(QLatin1String("reached"))) {
                cells[i].ms.push_back(answer->section(QLatin1Char(' '), 1, 1).toDouble());
                cells[i].firstMs.push_back(answer->section(QLatin1Char(' '), 2, 2).toDouble());
            } else {
                ++cells[i].missed;
            }
            if (!answer || !crowd.running())
                return giveUp(i, QStringLiteral("the clients stopped answering"));
        }
        std::printf("  %d clients: last reader %s ms; first reader median %s ms\n", clients,
                    qPrintable(timesText(cells[i])), qPrintable(figure(median(cells[i].firstMs))));
        std::fflush(stdout);
    }
    return cells;
}

void printTable(const std::vector<Contender>& contenders,
                const std::vector<std::vector<Cell>>& columns)
{
    std::printf("\nFrom a send to the last reader, ms: median / max (sends)\n");
    std::printf("%8s | %14s", "clients", "own pace bound");
    for (const Contender& contender : contenders)
        std::printf(" | %-26s", contender.label);
    std::printf("\n");
    for (size_t i = 0; i < RoomSizes.size(); ++i) {
        std::printf("%8d | %14.0f", RoomSizes[i], boundMs(OwnPace, RoomSizes[i]));
        for (const std::vector<Cell>& column : columns)
            std::printf(" | %-26s", qPrintable(timesText(column[i])));
        std::printf("\n");
    }
}

// Whether each measured size at its own pace kept within (k + 1) ticks, plus a tick for the
// send's way there and back, and --max-round-ms 100 within 250 ms at the largest size.
void printGoals(const std::vector<Contender>& contenders,
                const std::vector<std::vector<Cell>>& columns)
{
    for (size_t c = 0; c < contenders.size(); ++c) {
        for (size_t i = 0; i < RoomSizes.size(); ++i) {
            const Cell& cell = columns[c][i];
            if (cell.ms.empty() || contenders[c].irc())
                continue;
            const double worst = *std::max_element(cell.ms.begin(), cell.ms.end());
            if (contenders[c].maxRoundMs == 0) {
                const double bound = boundMs(contenders[c], RoomSizes[i]);
                std::printf("own pace, %d clients: max %s ms, bound (k + 1) x %d ms = %.0f ms: "
                            "%s\n",
                            RoomSizes[i], qPrintable(figure(worst)), ChatServer::TickMs, bound,
                            worst <= bound + ChatServer::TickMs && cell.missed == 0 ? "kept"
                                                                                    : "NOT KEPT");
            } else if (contenders[c].maxRoundMs == 100 && RoomSizes[i] == RoomSizes.back()) {
                std::printf("--max-round-ms 100, %d clients: max %s ms (goal 250 ms: %s)\n",
                            RoomSizes[i], qPrintable(figure(worst)),
                            worst <= 250 && cell.missed == 0 ? "met" : "MISSED");
            }
        }
    }
}

} // namespace

int main(int argc, char* argv[])
{
    const int descriptorLimit = int(std::min<rlim_t>(Kit::raiseDescriptorLimit(), 1 << 30));
    std::signal(SIGINT, endServerAndExit);
    std::signal(SIGTERM, endServerAndExit);
    QCoreApplication app(argc, argv);
    const std::vector<Contender> everyContender = {
        OwnPace, {"--max-round-ms 1000", 1000}, {"--max-round-ms 100", 100}, {"ngIRCd", -1}};
    const QStringList contenderNames = {QStringLiteral("own"), QStringLiteral("1000"),
                                        QStringLiteral("100"), QStringLiteral("irc")};
    Kit::BenchRun run;
    const bool full = run.flag(QStringLiteral("full"));
    QStringList sizes = run.list(QStringLiteral("sizes"), {});
    QStringList servers = run.list(QStringLiteral("servers"), contenderNames);
    bool understood = run.words().isEmpty();
    if (!sizes.isEmpty()) {
        std::vector<int> chosen;
        for (const int size : RoomSizes)
            if (sizes.removeAll(QString::number(size)) > 0)
                chosen.push_back(size);
        understood = understood && sizes.isEmpty() && !chosen.empty();
        RoomSizes = chosen;
    }
    // In the usual order, the own pace first: its bound heads the table.
    std::vector<Contender> contenders;
    for (qsizetype c = 0; c < contenderNames.size(); ++c)
        if (servers.removeAll(contenderNames[c]) > 0)
            contenders.push_back(everyContender[size_t(c)]);
    if (!understood || !servers.isEmpty() || contenders.empty()) {
        std::fprintf(stderr, "Usage: bench_round_pace [--full] [--sizes 10,50,300,1000,10000] "
                             "[--servers own,1000,100,irc]\n");
        return 2;
    }
    std::printf("%ld cores; descriptor limit %d\n\n", sysconf(_SC_NPROCESSORS_ONLN),
                descriptorLimit);
    std::vector<std::vector<Cell>> columns(contenders.size());
    // The quick ones first, so that their figures are out before the long waits.
    for (const int maxRoundMs : {100, 1000, -1, 0})
        for (size_t c = 0; c < contenders.size(); ++c)
            if (contenders[c].maxRoundMs == maxRoundMs)
                columns[c] = runContender(contenders[c], full, descriptorLimit);
    printTable(contenders, columns);
    const bool ownPaceLeftOut =
        contenders.front().maxRoundMs == 0 && RoomSizes.back() > LargestRoomAtOwnPace;
    if (!full && ownPaceLeftOut)
        std::printf("Own pace above %d clients not measured: its bound is the figure; --full "
                    "measures it (%.0f s a send at 1,000 clients, %.0f s at 10,000).\n",
                    LargestRoomAtOwnPace, boundMs(OwnPace, 1000) / 1e3,
                    boundMs(OwnPace, 10000) / 1e3);
    printGoals(contenders, columns);
    return 0;
}
