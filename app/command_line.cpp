#include "app/command_line.h"

#include "app/port_text.h"

#include "chat/chat_server.h"

#include <QCommandLineParser>
#include <algorithm>
#include <optional>

namespace {
// A day is more than any room needs; beyond it the figure is surely a slip.
constexpr int LongestRoundMs = 24 * 60 * 60 * 1000;

CommandLine invalid(const QString& error)
{
    CommandLine line;
    line.mode = CommandLine::Mode::Invalid;
    line.error = error;
    return line;
}

// Decimal digits only, surrounding blanks aside, 0 to 32767.
std::optional<int> parseCount(const QString& text)
{
    const QString digits = text.trimmed();
    const bool allDigits = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    bool ok = false;
    const int value = digits.toInt(&ok);
    if (digits.isEmpty() || !allDigits || !ok || value > ChatServer::DefaultSlotCapacity)
        return std::nullopt;
    return value;
}
} // namespace

QString usageText()
{
    return QStringLiteral(
        "Usage: quillmoor [--server [--port N]] [--max-per-address N] [--max-round-ms MS]\n"
        "A text chat for a local network. Without --server it opens the start window, where you\n"
        "choose to run a server or a client.\n"
        "\n"
        "Options:\n"
        "  --server               run the chat server without a window, logging to standard\n"
        "                         output\n"
        "  --port N               the port the server listens on, 1 to 32767 (default 1212)\n"
        "  --max-per-address N    connections the server, in its window or headless, takes from\n"
        "                         one address at a time: 0 to 32767, 0 for no limit (default\n"
        "                         256). An IPv6 /64 counts as one address; this machine itself\n"
        "                         is not limited\n"
        "  --max-round-ms MS      the server, in its window or headless, hands every client its\n"
        "                         new lines within MS milliseconds (100 or more), serving\n"
        "                         several clients a tick in big rooms; without it, one client\n"
        "                         every 100 ms\n"
        "  -h, --help             show this help and exit\n"
        "  -v, --version          show the version and exit\n");
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption server(QStringLiteral("server"), {});
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    const QCommandLineOption maxPerAddress(QStringLiteral("max-per-address"), {},
                                           QStringLiteral("N"));
    const QCommandLineOption maxRound(QStringLiteral("max-round-ms"), {}, QStringLiteral("MS"));
    parser.addOptions({help, version, server, port, maxPerAddress, maxRound});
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
    if (parser.isSet(maxRound)) {
        bool isNumber = false;
        const int ms = parser.value(maxRound).toInt(&isNumber);
        if (!isNumber || ms < ChatServer::TickMs || ms > LongestRoundMs)
            return invalid(QStringLiteral("--max-round-ms takes a whole number of milliseconds "
                                          "from %1 (one tick) to %2.")
                               .arg(ChatServer::TickMs)
                               .arg(LongestRoundMs));
        line.server.maxRoundMs = ms;
    }
    if (parser.isSet(maxPerAddress)) {
        const std::optional<int> limit = parseCount(parser.value(maxPerAddress));
        if (!limit)
            return invalid(QStringLiteral("--max-per-address takes a whole number from 0 (no "
                                          "limit) to %1.")
                               .arg(ChatServer::DefaultSlotCapacity));
        line.server.maxPerAddress = *limit;
    }
    if (parser.isSet(server))
        line.mode = CommandLine::Mode::Server;
    return line;
}
