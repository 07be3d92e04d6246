// The real chat server, headless, in a process of its own, for fault and load harnesses that
// need to misbehave against it, count its descriptors or starve it. It listens on a port the system
// picks, says which on its first line, and answers one-word commands on standard input:
//   ticks       "ticks <count> <median ms> <p99 ms> <max ms>" for the intervals since last asked
//   log         the server log, newest first, then a line "end"
//   transcript  "transcript <entries> <characters>"
//   kept        "kept <characters>": how much of the newest transcript is still held
//   entries     the transcript, newest first, then a line "end"
//   close       closes every slot as "Close" does; the process then ends
// Options: --slots N (slot capacity), --nofile N (soft open-files limit after start-up),
// --queue-limit N (bytes of output a client may leave untaken; 0 for no limit), --port N (the
// port to listen on; 0, the system's choice, unless told), --intake-rate N and --intake-burst N
// (bytes per second and burst each client may add to the transcript; a rate of 0 for no limit),
// --round-intake N (bytes all clients together may add over a round; 0 for no limit), --keep N
// (newest characters of the transcript kept whatever the clients have been sent, as a window keeps
// its boxes' worth; unless told, the whole transcript, so that "entries" can tell it),
// --max-per-address N (connections one address may hold; 0 for no limit).
#include "chat/chat_server.h"
#include "chat/global_vars.h"
#include "net/descriptor_limit.h"
#include "net/socket_control.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {
std::vector<double> tickIntervals;

void reply(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void reportTicks()
{
    std::vector<double> sorted = tickIntervals;
    tickIntervals.clear();
    std::sort(sorted.begin(), sorted.end());
    const auto at = [&](double q) {
        return sorted.empty() ? 0.0
                              : sorted[std::min(sorted.size() - 1, size_t(q * sorted.size()))];
    };
    char line[160];
    std::snprintf(line, sizeof line, "ticks %zu %.2f %.2f %.2f", sorted.size(), at(0.5), at(0.99),
                  sorted.empty() ? 0.0 : sorted.back());
    reply(line);
}
} // namespace

int main(int argc, char* argv[])
{
    raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    int slotCapacity = ChatServer::DefaultSlotCapacity;
    long nofile = 0;
    qint64 queueLimit = ChatServer::DefaultQueuedOutputLimit;
    qint64 intakeRate = ChatServer::DefaultIntakeRate;
    qint64 intakeBurst = ChatServer::DefaultIntakeBurst;
    qint64 roundIntake = ChatServer::DefaultRoundIntake;
    qsizetype kept = ChatServer::KeepWholeTranscript;
    int maxPerAddress = ChatServer::DefaultMaxPerAddress;
    gPort = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--slots") == 0)
            slotCapacity = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--nofile") == 0)
            nofile = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "--queue-limit") == 0)
            queueLimit = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--intake-rate") == 0)
            intakeRate = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--intake-burst") == 0)
            intakeBurst = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--round-intake") == 0)
            roundIntake = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--keep") == 0)
            kept = std::atoll(argv[i + 1]);
        else if (std::strcmp(argv[i], "--max-per-address") == 0)
            maxPerAddress = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--port") == 0)
            gPort = qint16(std::atoi(argv[i + 1]));
    }

    ChatServer server(ProgramRecords(), gPort, SocketControl::Kind(), slotCapacity);
    server.setQueuedOutputLimit(queueLimit > 0 ? queueLimit : std::numeric_limits<qint64>::max());
    server.setIntakeBudget(intakeRate, intakeBurst);
    server.setRoundIntake(roundIntake);
    server.setNewestKept(kept);
    server.setMaxPerAddress(maxPerAddress);
    server.Listen();
    if (nofile > 0) {
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = rlim_t(nofile);
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    QElapsedTimer clock;
    clock.start();
    qint64 lastTickNs = -1;
    QTimer tick;
    server.setTickTimer(&tick);
    QObject::connect(&tick, &QTimer::timeout, &server, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (lastTickNs >= 0)
            tickIntervals.push_back((now - lastTickNs) / 1e6);
        lastTickNs = now;
        server.BroadcastNext();
    });
    tick.start();
    reply("listening " + std::to_string(server.ListeningPort()));

    std::string pending;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) {
            commands.setEnabled(false);
            return;
        }
        pending.append(buffer, size_t(got));
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command == "ticks") {
                reportTicks();
            } else if (command == "log") {
                reply(gServerLog.text().toStdString());
                reply("end");
            } else if (command == "entries") {
                reply(gTotalIncoming.text().toStdString());
                reply("end");
            } else if (command == "transcript") {
                reply("transcript " + std::to_string(gTotalIncoming.entryCount()) + " " +
                      std::to_string(gTotalIncoming.length()));
            } else if (command == "kept") {
                reply("kept " + std::to_string(gTotalIncoming.keptLength()));
            } else if (command == "close") {
                server.CloseAll();
                QCoreApplication::quit();
            }
        }
    });
    return app.exec();
}
