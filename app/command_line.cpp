#include "app/command_line.h"

#include "app/port_text.h"

#include <QCommandLineParser>

namespace {
CommandLine invalid(const QString& error)
{
    CommandLine line;
    line.mode = CommandLine::Mode::Invalid;
    line.error = error;
    return line;
}
} // namespace

QString usageText()
{
    return QStringLiteral(
        "Usage: quillmoor [--server [--port N]]\n"
        "       quillmoor --find\n"
        "A text chat for a local network. Without options it opens the start window, where you\n"
        "choose to run a server or a client.\n"
        "\n"
        "Options:\n"
        "  --server       run the chat server without a window, logging to standard output\n"
        "  --port N       the port the server listens on, 1 to 32767 (default 1212)\n"
        "  --no-announce  with --server: do not announce the server on the network\n"
        "  --find         list the servers announced on the network and exit\n"
        "  -h, --help     show this help and exit\n"
        "  -v, --version  show the version and exit\n");
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption server(QStringLiteral("server"), {});
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    const QCommandLineOption noAnnounce(QStringLiteral("no-announce"), {});
    const QCommandLineOption find(QStringLiteral("find"), {});
    parser.addOptions({help, version, server, port, noAnnounce, find});
    if (!parser.parse(arguments))
        return invalid(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return invalid(QStringLiteral("Unexpected argument '%1'.")
                           .arg(parser.positionalArguments().constFirst()));

    CommandLine line;
    if (parser.isSet(help)) {
        line.mode = CommandLine::Mode::Help;
        return line;
    }
    if (parser.isSet(version)) {
        line.mode = CommandLine::Mode::Version;
        return line;
    }
    if (parser.isSet(noAnnounce) && !parser.isSet(server))
        return invalid(QStringLiteral("--no-announce goes with --server; the server window "
                                      "always announces itself."));
    if (parser.isSet(find)) {
        if (parser.isSet(server) || parser.isSet(port))
            return invalid(QStringLiteral("--find runs on its own, without --server or --port."));
        line.mode = CommandLine::Mode::Find;
        return line;
    }
    line.announce = !parser.isSet(noAnnounce);
    if (parser.isSet(port)) {
        if (!parser.isSet(server))
            return invalid(QStringLiteral("--port goes with --server; the start window asks for "
                                          "the port itself."));
        const QString text = parser.value(port);
        // Port 0 lets the system choose, which tests need; a person never has to.
        if (text.trimmed() == QLatin1String("0")) {
            line.port = 0;
        } else if (const std::optional<qint16> chosen = parsePortText(text)) {
            line.port = *chosen;
        } else {
            return invalid(PortRuleMessage);
        }
    }
    if (parser.isSet(server))
        line.mode = CommandLine::Mode::Server;
    return line;
}
