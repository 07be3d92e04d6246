#include "app/command_line.h"
#include "app/desktop_identity.h"
#include "app/find_servers.h"
#include "app/frm_start.h"
#include "app/headless_server.h"
#include "net/descriptor_limit.h"

#include <QApplication>
#include <cstdio>
#include <cstdlib>

namespace {
QList<QPair<QtMsgType, QString>> heldMessages;
QtMessageHandler qtHandler = nullptr;

// While the windowing system is being opened: Qt's own words when none can be are wrong advice
// ("reinstalling the application may fix this problem"); say what is wrong and what works.
void holdOrExplain(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        heldMessages.append({type, message});
        return;
    }
    Q_UNUSED(context);
    std::fprintf(
        stderr,
        "quillmoor: cannot open a window: no display could be opened%s. To run a chat "
        "server without one: quillmoor --server [--port N]\n",
        qEnvironmentVariableIsEmpty("DISPLAY")
            ? ""
            : qPrintable(QStringLiteral(" (DISPLAY is %1)").arg(qEnvironmentVariable("DISPLAY"))));
    std::_Exit(1);
}

bool noDisplayAtAll(const CommandLine& commandLine)
{
    // -platform and -display name one where the environment names none.
    return !commandLine.qtOptions.contains(QLatin1String("platform")) &&
           !commandLine.qtOptions.contains(QLatin1String("display")) &&
           qEnvironmentVariableIsEmpty("DISPLAY") &&
           qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

int runWindows(const CommandLine& commandLine, int argc, char* argv[])
{
    if (noDisplayAtAll(commandLine))
        holdOrExplain(QtFatalMsg, QMessageLogContext(), {});
    qtHandler = qInstallMessageHandler(holdOrExplain);
    QApplication app(argc, argv);
    qInstallMessageHandler(qtHandler);
    for (const auto& [type, message] : std::as_const(heldMessages))
        qtHandler(type, QMessageLogContext(), message);
    heldMessages.clear();

    applyDesktopIdentity();
    QApplication::setApplicationName(QStringLiteral("Quillmoor Chat"));
    auto* start = new frmStart(commandLine.server);
    start->setAttribute(Qt::WA_DeleteOnClose);
    start->show();
    const int exitCode = app.exec();
    // The last window closed and asked to be deleted; let it go, and its sockets with it,
    // while the socket layer can still let their queued text out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return exitCode;
}
} // namespace

int main(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    const CommandLine commandLine = parseCommandLine(arguments);
    switch (commandLine.mode) {
    case CommandLine::Mode::Help:
        std::fputs(qPrintable(usageText()), stdout);
        return 0;
    case CommandLine::Mode::Version:
        std::puts("quillmoor " QUILLMOOR_VERSION);
        return 0;
    case CommandLine::Mode::Invalid:
        std::fprintf(stderr, "quillmoor: %s\nTry 'quillmoor --help' for more information.\n",
                     qPrintable(commandLine.error));
        return 2;
    case CommandLine::Mode::Server: {
        raiseOpenFileLimit();
        QCoreApplication app(argc, argv);
        return runHeadlessServer(commandLine);
    }
    case CommandLine::Mode::Find: {
        QCoreApplication app(argc, argv);
        return runFindServers();
    }
    case CommandLine::Mode::Windows:
        raiseOpenFileLimit();
        return runWindows(commandLine, argc, argv);
    }
    return 0;
}
