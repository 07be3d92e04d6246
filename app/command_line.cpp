#include "app/command_line.h"

#include "app/port_text.h"

#include <QCommandLineParser>
#include <algorithm>

namespace {
CommandLine invalid(const QString& error)
{
    CommandLine line;
    line.mode = CommandLine::Mode::Invalid;
    line.error = error;
    return line;
}

// QGuiApplication's and QApplication's documented options, and how each takes its value.
// Qt reads them from the arguments before anything is shown; here they are only set aside.
enum class QtValue { None, Next, NextOrEquals };
struct QtOption {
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
    ours = {arguments.value(0)};
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        const QStringView bare = QStringView(argument).mid(argument.startsWith(u"--") ? 2 : 1);
        const qsizetype equals = bare.indexOf(u'=');
        const QStringView name = equals < 0 ? bare : bare.first(equals);
        const auto option = std::find_if(std::begin(QtOptions), std::end(QtOptions),
                                         [name](const QtOption& o) { return o.name == name; });
        const bool isQt = argument.startsWith(u'-') && option != std::end(QtOptions) &&
                          (equals < 0 || option->value == QtValue::NextOrEquals);
        if (!isQt) {
            ours.append(argument);
            continue;
        }
        qt.append(name.toString());
        if (option->value != QtValue::None && equals < 0 && ++i >= arguments.size())
            return QStringLiteral("Missing value after '%1'.").arg(argument);
    }
    return {};
}
} // namespace

QString usageText()
{
    return QStringLiteral(
        "Usage: quillmoor [--server [--port N]]\n"
        "A text chat for a local network. Without options it opens the start window, where you\n"
        "choose to run a server or a client.\n"
        "\n"
        "Options:\n"
        "  --server       run the chat server without a window, logging to standard output\n"
        "  --port N       the port the server listens on, 1 to 32767 (default 1212)\n"
        "  -h, --help     show this help and exit\n"
        "  -v, --version  show the version and exit\n"
        "\n"
        "Qt's standard options, such as -style NAME, -platform NAME and -reverse, work too.\n");
}

CommandLine parseCommandLine(const QStringList& arguments)
{
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, {});
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, {});
    const QCommandLineOption server(QStringLiteral("server"), {});
    const QCommandLineOption port(QStringLiteral("port"), {}, QStringLiteral("N"));
    parser.addOptions({help, version, server, port});
    QStringList ours;
    QStringList qtOptions;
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
