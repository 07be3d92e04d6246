/*
 * Turns the arguments main received into a CommandLine, or into one of mode Invalid that carries
 * the reason for the refusal. Qt's own options are set aside first, the rest goes through
 * QCommandLineParser, and then the combinations and figures are checked. The first fault found
 * ends the work, so an error names one problem at a time. Parsing opens nothing and prints
 * nothing; main acts on the mode. usageText is written by hand apart from the parser's option
 * list, so a new option has to be added to both.
 */
#include "app/command_line.h"

#include "app/port_text.h"

#include "chat/chat_server.h"

#include <QCommandLineParser>
#include <algorithm>
#include <arpa/inet.h>
#include <optional>

namespace {
// A day is more than any room needs; beyond it the figure is surely a slip.
constexpr int LongestRoundMs = 24 * 60 * 60 * 1000;

// Builds a fresh CommandLine instead of marking the one being filled, so a refusal carries its
// mode and its error while the other fields stay at their defaults.
CommandLine invalid(const QString& error)
{
    CommandLine line;
    line.mode = CommandLine::Mode::Invalid;
    line.error = error;
    return line;
}

// Decimal digits only, surrounding blanks aside, least to most.
std::optional<int> parseCount(const QString& text, int least, int most)
{
    const QString digits = text.trimmed();
    // toInt alone would also take a sign, such as +5. all_of holds for an empty text too, which is
    // why emptiness is tested separately below.
    const bool allDigits = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    bool ok = false;
    // A figure too big for an int, such as 99999999999, clears ok and gives 0, so the range test
    // alone would let it through where least is 0.
    const int value = digits.toInt(&ok);
    // Both ends are allowed: with least 0 and most 65535, 65535 passes and 65536 gives nullopt.
    if (digits.isEmpty() || !allDigits || !ok || value < least || value > most)
        return std::nullopt;
    return value;
}

// QGuiApplication's and QApplication's documented options, and how each takes its value.
// Qt reads them from the arguments before anything is shown; here they are only set aside.
enum class QtValue { None, Next, NextOrEquals };
// The value kind decides whether the argument after the option is skipped with it. Were style
// entered as None, the Fusion of -style Fusion would reach our parser as a positional argument and
// be refused.
struct QtOption {
    // Without dashes, and compared exactly, case included.
    QLatin1StringView name;
    QtValue value;
};
constexpr QtOption QtOptions[] = {
    {QLatin1StringView("platform"), QtValue::Next},
    {QLatin1StringView("platformpluginpath"), QtValue::Next},
    {QLatin1StringView("platformtheme"), QtValue::Next},
    {QLatin1StringView("plugin"), QtValue::Next},
    {QLatin1StringView("qwindowgeometry"), QtValue::Next},
    {QLatin1StringView("qwindowicon"), QtValue::Next},
    {QLatin1StringView("qwindowtitle"), QtValue::Next},
    {QLatin1StringView("session"), QtValue::Next},
    {QLatin1StringView("display"), QtValue::Next},
    {QLatin1StringView("geometry"), QtValue::Next},
    {QLatin1StringView("style"), QtValue::NextOrEquals},
    {QLatin1StringView("stylesheet"), QtValue::NextOrEquals},
    {QLatin1StringView("reverse"), QtValue::None},
    {QLatin1StringView("widgetcount"), QtValue::None},
};

// Splits Qt's options, written as Qt takes them (-style Fusion, --style Fusion, -style=Fusion),
// from the rest. Returns an error for a Qt option that lacks its value.
QString setQtOptionsAside(const QStringList& arguments, QStringList& ours, QStringList& qt)
{
    // QCommandLineParser::parse takes the first entry for the program's name, so ours has to start
    // with it. value(0) gives an empty string for an empty list, where arguments[0] would be out
    // of range.
    ours = {arguments.value(0)};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        // -style=Fusion gives the name style with equals at 5; --reverse gives the name reverse
        // with equals at -1. One character is cut from an argument without a dash too, so the test
        // for a leading dash below is what keeps xstyle from passing for style.
        const QStringView bare = QStringView(argument).mid(argument.startsWith(u"--") ? 2 : 1);
        const qsizetype equals = bare.indexOf(u'=');
        const QStringView name = equals < 0 ? bare : bare.first(equals);
        const auto option = std::find_if(std::begin(QtOptions), std::end(QtOptions),
                                         [name](const QtOption& o) { return o.name == name; });
        // An equals sign counts only where the table allows it: -platform=xcb stays among our
        // arguments, and the parser then refuses it.
        const bool isQt = argument.startsWith(u'-') && option != std::end(QtOptions) &&
                          (equals < 0 || option->value == QtValue::NextOrEquals);
        if (!isQt) {
            ours.append(argument);
            continue;
        }
        qt.append(name.toString());
        // Steps over a separate value, which goes into neither list; the loop's own ++i then moves
        // past it. With three arguments, -style at 1 moves i to 2 and the loop goes on; with two,
        // 2 is the end and the value is missing. The ++i stands last so that i moves only when a
        // separate value is due. argument was bound before the step, so the message still names
        // the option.
        if (option->value != QtValue::None && equals < 0 && ++i >= arguments.size())
            return QStringLiteral("Missing value after '%1'.").arg(argument);
    }
    return {};
}

// Numbers only: a name would have to be looked up, and may stand for several addresses.
bool isIpAddress(const QString& text)
{
    const QByteArray bytes = text.toUtf8();
    // Room for an address of either family; the result itself is not used, just whether inet_pton
    // could read the text.
    in6_addr address{};
    return inet_pton(AF_INET, bytes.constData(), &address) == 1 ||
           inet_pton(AF_INET6, bytes.split('%').constFirst().constData(), &address) == 1;
}
} // namespace

// The defaults and limits are spelled out in the text, so a change to CommandLine::DefaultPort,
// ChatServer::TickMs or ChatServer::DefaultSlotCapacity has to be checked against it.
QString usageText()
{
    return QStringLiteral(
        "Usage: quillmoor [--server [--port N] [--listen ADDRESS]... [--no-announce]]\n"
        "                 [--max-per-address N] [--max-round-ms MS]\n"
        "                 [--tls-port N | --no-tls | --tls-only]\n"
        "       quillmoor --find\n"
        "A text chat for a local network. Without --server it opens the start window, where you\n"
        "choose to run a server or a client.\n"
        "\n"
        "Options:\n"
        "  --server               run the chat server without a window, logging to standard\n"
        "                         output\n"
        "  --port N               the port the server listens on, 1 to 32767 (default 1212),\n"
        "                         or 0 for a free one the system chooses\n"
        "  --listen ADDRESS       listen only on this IP address of the machine; repeat it for\n"
        "                         more than one (default: every address, IPv6 and IPv4)\n"
        "  --max-per-address N    connections the server, in its window or headless, takes from\n"
        "                         one address at a time: 0 to 32767, 0 for no limit (default\n"
        "                         256). An IPv6 /64 counts as one address; this machine itself\n"
        "                         is not limited\n"
        "  --max-round-ms MS      the server, in its window or headless, hands every client its\n"
        "                         new lines within MS milliseconds (100 or more), serving\n"
        "                         several clients a tick in big rooms; without it, one client\n"
        "                         every 100 ms\n"
        "  --tls-port N           the port the server, in its window or headless, takes TLS\n"
        "                         on: 1 to 65535, or 0 for a free one the system chooses\n"
        "                         (default: the chat port + 1, 1213)\n"
        "  --no-tls               the server takes no TLS, only the plain chat port\n"
        "  --tls-only             the server takes TLS only: nothing listens on the plain port\n"
        "  --no-announce          with --server: do not announce the server on the network\n"
        "  --find                 list the servers announced on the network and exit\n"
        "  -h, --help             show this help and exit\n"
        "  -v, --version          show the version and exit\n"
        "\n"
        "Qt's standard options, such as -style NAME, -platform NAME and -reverse, work too.\n");
}

// Help, Version and Find return before the figures are read, so --help --max-round-ms x still
// shows the help. Unknown options and stray arguments are refused earlier, so --help --bogus is an
// error. Help wins over Version when both are given.
CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    // The descriptions stay empty because the parser's own help text is not used; usageText has
    // the wording.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption server(QStringLiteral("server"), {});
    // The value name, N here, is what tells the parser that the option takes a value. Without it
    // the figure would be left over as a positional argument and refused.
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    const QCommandLineOption listen(QStringLiteral("listen"), {}, QStringLiteral("ADDRESS"));
    const QCommandLineOption maxPerAddress(QStringLiteral("max-per-address"), {},
                                           QStringLiteral("N"));
    const QCommandLineOption maxRound(QStringLiteral("max-round-ms"), {}, QStringLiteral("MS"));
    const QCommandLineOption tlsPort(QStringLiteral("tls-port"), {}, QStringLiteral("N"));
    const QCommandLineOption noTls(QStringLiteral("no-tls"), {});
    const QCommandLineOption tlsOnly(QStringLiteral("tls-only"), {});
    const QCommandLineOption noAnnounce(QStringLiteral("no-announce"), {});
    const QCommandLineOption find(QStringLiteral("find"), {});
    parser.addOptions({help, version, server, port, listen, maxPerAddress, maxRound, tlsPort, noTls,
                       tlsOnly, noAnnounce, find});
    QStringList ours;
    QStringList qtOptions;
    // This has to come before parse: the parser knows none of Qt's options and would read
    // -platform as a run of one-letter options.
    if (const QString error = setQtOptionsAside(arguments, ours, qtOptions); !error.isEmpty())
        return invalid(error);
    if (!parser.parse(ours))
        return invalid(parser.errorText());
    if (!parser.positionalArguments().isEmpty())
        return invalid(QStringLiteral("Unexpected argument '%1'.")
                           .arg(parser.positionalArguments().constFirst()));

    CommandLine line;
    line.qtOptions = qtOptions;
    if (parser.isSet(help)) {
        line.mode = CommandLine::Mode::Help;
        return line;
    }
    if (parser.isSet(version)) {
        line.mode = CommandLine::Mode::Version;
        return line;
    }
    // Tested ahead of --find, so --find --no-announce is refused with this message.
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
        // When an option is repeated, value returns the last one: --port 1300 --port 1400 gives
        // 1400.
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
    // Without the option, line.server keeps the figure ServerOptions starts with; the same goes
    // for the other server options below.
    if (parser.isSet(maxRound)) {
        const std::optional<int> ms =
            parseCount(parser.value(maxRound), ChatServer::TickMs, LongestRoundMs);
        if (!ms)
            return invalid(QStringLiteral("--max-round-ms takes a whole number of milliseconds "
                                          "from %1 (one tick) to %2.")
                               .arg(ChatServer::TickMs)
                               .arg(LongestRoundMs));
        line.server.maxRoundMs = *ms;
    }
    if (parser.isSet(maxPerAddress)) {
        const std::optional<int> limit =
            parseCount(parser.value(maxPerAddress), 0, ChatServer::DefaultSlotCapacity);
        if (!limit)
            return invalid(QStringLiteral("--max-per-address takes a whole number from 0 (no "
                                          "limit) to %1.")
                               .arg(ChatServer::DefaultSlotCapacity));
        line.server.maxPerAddress = *limit;
    }
    // Tested before any of the three is applied. Otherwise --tls-only, assigned later, would
    // silently override --no-tls.
    if (parser.isSet(noTls) && (parser.isSet(tlsOnly) || parser.isSet(tlsPort)))
        return invalid(QStringLiteral("--no-tls leaves TLS out; it goes with neither --tls-only "
                                      "nor --tls-port."));
    if (parser.isSet(noTls))
        line.server.tls = ServerOptions::Tls::Off;
    if (parser.isSet(tlsOnly))
        line.server.tls = ServerOptions::Tls::Only;
    if (parser.isSet(tlsPort)) {
        const std::optional<int> chosen = parseCount(parser.value(tlsPort), 0, 0xffff);
        if (!chosen)
            return invalid(QStringLiteral("--tls-port takes a port from 1 to 65535, or 0 for a "
                                          "free one the system chooses."));
        // Two zeros do not clash, since each asks the system for a free port of its own. --port
        // 1300 --tls-port 1300 is refused.
        if (*chosen != 0 && *chosen == line.port && parser.isSet(port))
            return invalid(QStringLiteral("--tls-port must differ from --port: one port cannot "
                                          "take both plain and TLS connections."));
        // parseCount has kept the figure within 65535, so the cast loses nothing. The plain port's
        // qint16 would end at 32767.
        line.server.tlsPort = quint16(*chosen);
    }
    if (parser.isSet(listen)) {
        if (!parser.isSet(server))
            return invalid(QStringLiteral("--listen goes with --server; the server window "
                                          "listens on every address."));
        line.listenAddresses = parser.values(listen);
        // One bad address refuses the whole run, so the server never starts on fewer addresses
        // than were asked for. as_const keeps the loop from detaching the shared list.
        for (const QString& address : std::as_const(line.listenAddresses))
            if (!isIpAddress(address))
                return invalid(QStringLiteral("--listen takes an IP address of this machine, "
                                              "such as 192.168.1.5 or ::1, not '%1'.")
                                   .arg(address));
    }
    // Without --server the mode is still Windows, and line.server travels through the start window
    // to the server window.
    if (parser.isSet(server))
        line.mode = CommandLine::Mode::Server;
    return line;
}
