/*
 * Runs a ServerRun under the event loop and writes its doings to standard output as log lines. The
 * server's signals are turned into text by logForOperator and written by printLine. SIGTERM and
 * SIGINT travel through a socket pair into the event loop, where the run is stopped and the loop
 * told to quit. The log and the signal handling are set up before the server starts.
 */
#include "app/headless_server.h"

#include "app/command_line.h"
#include "app/journal_log.h"
#include "chat/global_vars.h"
#include "net/socket_control.h"
#include "server/server_run.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The handler writes to the second end and the notifier reads from the first. They are global
// because a signal handler is given nothing but the signal's number.
int signalPipe[2] = {-1, -1};

void onTerminationSignal(int number)
{
    const char byte = char(number);
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

// Has to be set before the first printLine, which chooses the form of the line by it.
bool stdoutIsJournal = false;

void printLine(const QString& text, LogPriority priority = LogPriority::Info)
{
    QString line;
    if (stdoutIsJournal) {
        line = journalPrefix(priority) + text;
    } else {
        // Local time with its offset, so that lines from before and after a clock change still
        // sort.
        const QDateTime now = QDateTime::currentDateTime();
        line = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODateWithMs) +
               QLatin1Char(' ') + text;
    }
    std::fputs(QString(line + QLatin1Char('\n')).toUtf8().constData(), stdout);
    // Standard output is buffered in blocks when it is not a terminal, so without the flush lines
    // would sit unseen in a pipe or file.
    std::fflush(stdout);
}

void printError(const QString& text)
{
    // Standard error is tested on its own, since the two streams may lead to different places.
    const QString prefix =
        isJournalStream(STDERR_FILENO) ? journalPrefix(LogPriority::Error) : QString();
    std::fputs(QString(prefix + QStringLiteral("quillmoor: ") + text + QLatin1Char('\n'))
                   .toLocal8Bit()
                   .constData(),
               stderr);
}

// A handle is whatever the peer sent, line ends included: quoted and escaped, it cannot pass
// itself off as a log line of its own.
QString quoted(const QString& text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        // The backslash is escaped as well, so a handle with a typed backslash and n reads
        // differently from one with a real line feed.
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            out += QLatin1Char('\\') + c;
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format ||
                 c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out + QLatin1Char('"');
}

QString departureText(ChatServer::Departure cause, const QString& detail)
{
    // There is no default case, so a compiler that checks switches can point out a Departure added
    // later. detail is used for Failed alone.
    switch (cause) {
    case ChatServer::Departure::Closed:
        return QStringLiteral("closed by the peer");
    case ChatServer::Departure::Reset:
        return QStringLiteral("reset by the peer");
    case ChatServer::Departure::NotReading:
        return QStringLiteral("dropped for not reading");
    case ChatServer::Departure::Failed:
        return QStringLiteral("connection failed: ") + detail;
    }
    return {};
}

// What an operator reads: the server log's own lines, and who came and went. Chat text is the
// users' business and stays out of it.
void logForOperator(ChatServer& server)
{
    QObject::connect(&server, &ChatServer::ServerLogAdded, &server,
                     [](const QString& entry) { printLine(entry, serverLogPriority(entry)); });
    QObject::connect(&server, &ChatServer::ClientConnected, &server, [&server](int slot) {
        printLine(QStringLiteral("Connection from %1 on slot %2%3")
                      .arg(server.PeerAddress(slot))
                      .arg(slot)
                      .arg(QLatin1String(server.SlotIsTls(slot) ? " over TLS" : "")));
    });
    QObject::connect(
        &server, &ChatServer::HandleRegistered, &server, [](int slot, const QString& handle) {
            // The handle is put in last. Put in earlier, a %1 or %2 inside it would be taken for a
            // place still to be filled.
            printLine(
                QStringLiteral("Slot %1 registered the handle %2").arg(slot).arg(quoted(handle)));
        });
    QObject::connect(
        &server, &ChatServer::ClientLeft, &server,
        [](int slot, const QString& handle, ChatServer::Departure cause, const QString& detail) {
            const bool failed = cause == ChatServer::Departure::Failed ||
                                cause == ChatServer::Departure::NotReading;
            // The last two texts go in with a single arg call, which fills both places in one
            // pass, so a %3 within the detail is left as it is.
            printLine(QStringLiteral("Slot %1 left (%2): %3")
                          .arg(slot)
                          .arg(departureText(cause, detail), quoted(handle)),
                      failed ? LogPriority::Warning : LogPriority::Info);
        });
}

// Returns false when the socket pair or either handler cannot be set up. The pair comes first,
// because a handler installed earlier would write to descriptor -1.
bool catchTerminationSignals(QObject* context, const std::function<void()>& stop)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0)
        return false;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [stop] {
        // Takes one byte, thus one signal, at a time; another byte still waiting wakes the
        // notifier again.
        char number = 0;
        if (::read(signalPipe[0], &number, 1) == 1) {
            printLine(QStringLiteral("Stopping on %1")
                          .arg(QLatin1String(number == SIGTERM ? "SIGTERM" : "SIGINT")));
            stop();
        }
    });
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Lets system calls that can be restarted carry on after the signal instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    return sigaction(SIGTERM, &action, nullptr) == 0 && sigaction(SIGINT, &action, nullptr) == 0;
}
} // namespace

int runHeadlessServer(const CommandLine& commandLine)
{
    // Stored before ProgramPort() is asked for the port, the order frmStart keeps too.
    gPort = commandLine.port;
    stdoutIsJournal = isJournalStream(STDOUT_FILENO);
    ServerRun::Settings settings;
    settings.port = ProgramPort();
    settings.options = commandLine.server;
    settings.listenAddresses = commandLine.listenAddresses;
    settings.announce = commandLine.announce;
    ServerRun run(ProgramRecords(), settings, SocketControl::Kind());
    ChatServer& server = run.Server();
    // Connected before Start, so that entries the server logs while starting are printed as well.
    logForOperator(server);
    if (!catchTerminationSignals(&run, [&run] {
            run.Stop();
            QCoreApplication::quit();
        })) {
        printError(QStringLiteral("cannot catch SIGTERM and SIGINT"));
        return 1;
    }
    if (!run.Start()) {
        printError(run.StartError());
        return 1;
    }
    // quit makes exec return 0, which becomes the exit status after a signal.
    return QCoreApplication::exec();
}
