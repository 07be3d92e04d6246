// The real chat server, headless, in a process of its own, for fault and load harnesses that
// need to misbehave against it, count its descriptors or starve it. It listens on a port the system
// picks, says which on its first line, and answers one-word commands on standard input:
//   ticks       "ticks <count> <median ms> <p99 ms> <max ms>" for the intervals since last asked
//   log         the server log, newest first, then a line "end"
//   transcript  "transcript <entries> <characters>"
//   kept        "kept <characters>": how much of the newest transcript is still held
//   entries     the transcript, newest first, then a line "end"
//   close       closes every slot as "Close" does; the process then ends
// It ends as well when its standard input does, so that it never outlives the harness.
// Options: --slots N (slot capacity), --nofile N (soft open-files limit after start-up),
// --queue-limit N (bytes of output a client may leave untaken; 0 for no limit), --port N (the
// port to listen on; 0, the system's choice, unless told), --intake-rate N and --intake-burst N
// (bytes per second and burst each client may add to the transcript; a rate of 0 for no limit),
// --round-intake N (bytes all clients together may add over a round; 0 for no limit), --keep N
// (newest characters of the transcript kept whatever the clients have been sent, as a window keeps
// its boxes' worth; unless told, the whole transcript, so that "entries" can tell it),
// --max-per-address N (connections one address may hold; 0 for no limit).
#include "chat/chat_server.h"
#include "net/descriptor_limit.h"
#include "net/socket_control.h"
#include "support/command_options.h"
#include "support/descriptor_limits.h"
#include "support/own_records.h"
#include "support/process_figures.h"
#include "support/steering_commands.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {
std::vector<double> tickIntervals;

void reportTicks()
{
    const std::vector<double> intervals = std::exchange(tickIntervals, {});
    char line[160];
    std::snprintf(line, sizeof line, "ticks %zu %.2f %.2f %.2f", intervals.size(),
                  Kit::percentile(intervals, 0.5), Kit::percentile(intervals, 0.99),
                  intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()));
    Kit::answer(line);
}
} // namespace

int main(int argc, char* argv[])
{
    raiseOpenFileLimit();
    QCoreApplication app(argc, argv);
    Kit::CommandOptions options;
    const auto number = [&options](const char* name, qint64 otherwise) {
        return options.number(QLatin1String(name), otherwise);
    };
    const int slotCapacity = int(number("slots", ChatServer::DefaultSlotCapacity));
    const qint64 nofile = number("nofile", 0);
    const qint64 queueLimit = number("queue-limit", ChatServer::DefaultQueuedOutputLimit);
    const qint64 intakeRate = number("intake-rate", ChatServer::DefaultIntakeRate);
    const qint64 intakeBurst = number("intake-burst", ChatServer::DefaultIntakeBurst);
    const qint64 roundIntake = number("round-intake", ChatServer::DefaultRoundIntake);
    const qsizetype kept = number("keep", ChatServer::KeepWholeTranscript);
    const int maxPerAddress = int(number("max-per-address", ChatServer::DefaultMaxPerAddress));
    const auto port = qint16(number("port", 0));

    OwnRecords records;
    ChatServer server(records, port, SocketControl::Kind(), slotCapacity);
    server.setQueuedOutputLimit(queueLimit > 0 ? queueLimit : std::numeric_limits<qint64>::max());
    server.setIntakeBudget(intakeRate, intakeBurst);
    server.setRoundIntake(roundIntake);
    server.setNewestKept(kept);
    server.setMaxPerAddress(maxPerAddress);
    server.Listen();
    if (nofile > 0)
        Kit::setSoftDescriptorLimit(rlim_t(nofile));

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
    Kit::answer("listening " + std::to_string(server.ListeningPort()));

    Kit::CommandLines lines;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    const auto command = [&](const std::string& command) {
        if (command == "ticks") {
            reportTicks();
        } else if (command == "log") {
            Kit::answer(records.log.text().toStdString());
            Kit::answer("end");
        } else if (command == "entries") {
            Kit::answer(records.transcript.text().toStdString());
            Kit::answer("end");
        } else if (command == "transcript") {
            Kit::answer("transcript " + std::to_string(records.transcript.entryCount()) + " " +
                        std::to_string(records.transcript.length()));
        } else if (command == "kept") {
            Kit::answer("kept " + std::to_string(records.transcript.keptLength()));
        } else if (command == "close") {
            server.CloseAll();
            return false;
        }
        return true;
    };
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        if (!lines.readFrom(STDIN_FILENO, command)) {
            commands.setEnabled(false);
            QCoreApplication::quit();
        }
    });
    return app.exec();
}
