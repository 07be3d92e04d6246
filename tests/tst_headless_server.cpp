// The program itself, run as a user or a service manager would on a machine with no display:
// its command line, and the headless server with plain TCP clients and a real nc.
#include "app/port_text.h"
#include "chat/protocol_texts.h"
#include "discovery/service_announcer.h"
#include "net/key_code.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/peer.h"
#include "support/tls_client.h"
#include "support/wire_texts.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>

namespace {
// The bytes a new connection is sent first. The tests keep a running expectation per client that
// starts from this text, because Peer's received() holds everything since the connection opened.
const QByteArray Welcome = Wire::welcome();

// One call stands for one block from the server, so tests append its result to what a client
// should have so far. Within a block, the oldest entry goes first in the argument list.
QByteArray entries(const QStringList& oldestFirst)
{
    return Wire::block(oldestFirst);
}

// The start of a time-stamped log line: local time, ISO 8601, with milliseconds and the offset
// from UTC.
const QString StampPattern =
    QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d) ");

// No display of any kind: what a LAN box or a container offers.
QProcessEnvironment withoutDisplay()
{
    // The copy is taken at the time of the call, so it holds the STATE_DIRECTORY that
    // initTestCase() put into this process's own environment.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // QT_QPA_PLATFORM has to go as well as the two display names: a value such as "offscreen"
    // would let a window open with no display, and the rows that expect "cannot open a window"
    // would fail.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

// Whether a server at address:port takes a connection and sends the welcome.
bool welcomedAt(const char* address, int port)
{
    // Large enough for either family. Zeroing it leaves the fields not set below, such as the IPv6
    // flow information and scope, at 0.
    sockaddr_storage where{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
    // The text itself decides the family: inet_pton gives 1 only for an address it could read, so
    // "::1" falls through to the IPv6 branch and a host name to the last one.
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(quint16(port));
        length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(quint16(port));
        length = sizeof *v6;
    } else {
        return false;
    }
    // Wraps a descriptor made here in the Loopback socket type by setting the base's m_fd, so that
    // connection.fd() serves the calls below.
    struct Adopting : Loopback::Socket {
        explicit Adopting(int fd) { m_fd = fd; }
    } connection(::socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(connection.fd(), reinterpret_cast<sockaddr*>(&where), length) != 0)
        return false;
    QByteArray received;
    pollfd readable{connection.fd(), POLLIN, 0};
    // TCP may deliver the welcome in pieces, so this reads until enough has come. The 5 seconds
    // apply to each wait, not to the whole loop; a timeout or a poll error ends it with what there
    // is.
    while (received.size() < Welcome.size() && ::poll(&readable, 1, 5000) == 1) {
        char buffer[256];
        const ssize_t got = ::recv(connection.fd(), buffer, sizeof buffer, 0);
        // 0 means the server closed the connection and a negative value is an error. Either way
        // the text is left short and the comparison below gives false.
        if (got <= 0)
            break;
        received.append(buffer, got);
    }
    // Compared whole, so extra bytes that came in the same read as the end of the welcome count as
    // a failure too.
    return received == Welcome;
}

// The TLS line of the log: its port, then the key's code.
const QString TlsListeningPattern =
    QStringLiteral("^Server is Listening for TLS on port (\\d+), key code "
                   "([a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4})");

// One run of the program as a child process, started by the constructor and killed by the
// destructor if it is still running. Its standard output is read one line at a time and only
// forwards: a line that waitForLog() passes over is gone for later waits, though log() keeps it.
// Tests must therefore wait for log lines in the order the server writes them.
class Program {
public:
    explicit Program(const QStringList& arguments,
                     const QProcessEnvironment& environment = withoutDisplay())
    {
        // Has to come before start(), which hands the environment to the child.
        m_process.setProcessEnvironment(environment);
        m_process.start(QStringLiteral(QUILLMOOR_PROGRAM), arguments);
    }
    ~Program()
    {
        // A failed check returns from the test at once, so a server may still be running here.
        // Killing it and waiting reaps the child before QProcess is destroyed, and frees its port.
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    bool finished(int ms = 10000)
    {
        // The state is looked at first because waitForFinished() gives false for a process that
        // has already ended.
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
    }

    // The next line of the log, without its time stamp; empty when none came in time.
    QString nextLogLine(int ms = 10000)
    {
        // One read can bring several lines, so buffered ones are used up before waiting for more;
        // waiting first could time out with a whole line at hand. The limit counts anew for each
        // wait.
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(ms))
                return {};
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        // Stored with its time stamp, and before the match, so a line that turns out to have no
        // stamp is in log() as well.
        m_log += line + QLatin1Char('\n');
        const QRegularExpressionMatch stamped = timeStamped().match(line);
        // The words put in front of an unstamped line keep patterns that start with "^" from
        // matching it, so a missing stamp makes the waiting test fail.
        return stamped.hasMatch() ? stamped.captured(1) : QStringLiteral("(no time stamp) ") + line;
    }
    // Reads log lines until one matches; its captures, or none.
    QRegularExpressionMatch waitForLog(const QString& pattern)
    {
        const QRegularExpression wanted(pattern);
        // The end is told by a null string, which nextLogLine() returns when no line came. Since
        // each line gets its own 10 seconds, a server that keeps logging can hold this loop longer
        // than that.
        for (QString line = nextLogLine(); !line.isNull(); line = nextLogLine())
            if (const QRegularExpressionMatch match = wanted.match(line); match.hasMatch())
                return match;
        return {};
    }
    // Reads the log up to and including the listening line. With no such line the capture is null
    // and toInt() gives 0, which is why callers check for a port above 0. The "$" right after the
    // digits means a server started with --listen, whose line goes on with " on ADDRESS", does not
    // match.
    int listeningPort()
    {
        return waitForLog(QStringLiteral("^Server is Listening on port (\\d+)$"))
            .captured(1)
            .toInt();
    }
    // Holds just the lines read so far. A test that counts lines or checks that one is absent must
    // first wait for a later line, or it would judge an incomplete log.
    QString log() const { return m_log; }

private:
    static const QRegularExpression& timeStamped()
    {
        // Built on first use and kept, since every log line goes through it. The group takes all
        // that follows the stamp.
        static const QRegularExpression pattern(StampPattern + QStringLiteral("(.*)$"));
        return pattern;
    }

    QProcess m_process;
    QString m_log;
};
} // namespace

// Each case starts its own process or processes, so no server state carries over between cases.
// What they share is the key folder: a server that finds no key there makes one, and later servers
// read it.
class TestHeadlessServer : public QObject {
    Q_OBJECT
private slots:
    // A server keeps its TLS key where a service manager says: here a folder of the test's own.
    void initTestCase()
    {
        // Runs before the other slots, as the folder must be in the environment before the first
        // program copies it.
        QVERIFY(m_keyFolder.isValid());
        qputenv("STATE_DIRECTORY", m_keyFolder.path().toLocal8Bit());
    }

    // Each row gives a command line, its exit code, and patterns searched for in standard output
    // and standard error, where "^$" asks for silence. The codes fall in three groups: 0 for a
    // request that was answered, 2 for a command line that is wrong, and 1 for a valid one that
    // could not be carried out here.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        // The second line's 17 spaces are the width of "Usage: quillmoor ", 7 and 10 characters,
        // so its options line up under the first one.
        const QString usage = QStringLiteral(
            "^Usage: quillmoor \\[--server \\[--port N\\] \\[--listen ADDRESS\\]\\.\\.\\. "
            "\\[--no-announce\\]\\]\n {17}\\[--max-per-address N\\] \\[--max-round-ms MS\\]\n");
        const QString version = QStringLiteral("^quillmoor " QUILLMOOR_VERSION "\n$");
        // The message is plain text set into a pattern, so its punctuation has to be escaped to
        // match literally.
        const QString badPort = QRegularExpression::escape(QString(PortRuleMessage));
        QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << "^$";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << "^$";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "^$";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "^$";
        QTest::newRow("unknown option") << QStringList{"--colour"} << 2 << "^$"
                                        << "^quillmoor: Unknown option 'colour'\\.\n";
        QTest::newRow("stray argument") << QStringList{"--server", "1212"} << 2 << "^$"
                                        << "^quillmoor: Unexpected argument '1212'\\.\n";
        QTest::newRow("port without a value") << QStringList{"--server", "--port"} << 2 << "^$"
                                              << "Missing value after '--port'";
        QTest::newRow("port without --server") << QStringList{"--port", "1300"} << 2 << "^$"
                                               << "--port goes with --server";
        // 32768 is one more than the largest port this option takes; the others are a sign,
        // trailing letters, a hexadecimal form, an inner space and nothing at all. All must get
        // the same message.
        for (const char* port : {"32768", "-5", "12a", "0x10", "1 2", ""})
            QTest::addRow("bad port '%s'", port)
                << QStringList{"--server", "--port", port} << 2 << "^$"
                << "^quillmoor: " + badPort + "\n";
        // 99 and 86400001 lie one outside each end of the range. "1e3" would be 1000, well inside
        // it, if read as a floating-point number, so this row shows that plain digits are
        // required.
        for (const char* pace : {"99", "0", "-100", "1e3", "86400001", ""})
            QTest::addRow("bad pace '%s'", pace)
                << QStringList{"--server", "--max-round-ms", pace} << 2 << "^$"
                << "^quillmoor: --max-round-ms takes a whole number of milliseconds from 100 "
                   "\\(one tick\\) to 86400000\\.\n";
        QTest::newRow("limit without a value")
            << QStringList{"--server", "--max-per-address"} << 2 << "^$"
            << "Missing value after '--max-per-address'";
        // The start window takes it too, so a bad value is refused before any window opens.
        for (const QStringList& mode : {QStringList{"--server"}, QStringList{}})
            for (const char* limit : {"32768", "-1", "1e3", "0x10", "2 5", ""})
                QTest::addRow("bad limit '%s'%s", limit, mode.isEmpty() ? " for the window" : "")
                    << mode + QStringList{"--max-per-address", limit} << 2 << "^$"
                    << "^quillmoor: --max-per-address takes a whole number from 0 \\(no limit\\) "
                       "to 32767\\.\n";
        // Qt's own options, which it reads itself, go with ours and need no display here.
        QTest::newRow("-style NAME --version")
            << QStringList{"-style", "Fusion", "--version"} << 0 << version << "^$";
        // The dot does not match a line feed, hence "(.|\n)*" to reach from the usage lines to the
        // place further down where Qt's own -style is explained.
        QTest::newRow("--help -reverse -style=NAME")
            << QStringList{"--help", "-reverse", "-style=Fusion"} << 0 << usage + "(.|\n)*-style"
            << "^$";
        // The bad port ends the run before a server starts, and its message shows two things:
        // "offscreen" was taken as the value of --platform, not as a stray argument, and --port
        // behind it was still read.
        QTest::newRow("--platform NAME with ours")
            << QStringList{"--server", "--platform", "offscreen", "--port", "32768"} << 2 << "^$"
            << "^quillmoor: " + badPort + "\n";
        QTest::newRow("Qt's option without its value")
            << QStringList{"--version", "-style"} << 2 << "^$"
            << "Missing value after '-style'";
        // A known option's name is not taken as the port, so the complaint is about a missing
        // value and not about a bad one.
        QTest::newRow("a Qt option's name as a value of ours")
            << QStringList{"--server", "--port", "-reverse"} << 2 << "^$"
            << "Missing value after '--port'";
        // Exit code 1 and the display message show that the options were accepted and that the run
        // got as far as opening a window.
        QTest::newRow("windows without a display, Qt's options given")
            << QStringList{"-style", "Fusion", "-reverse"} << 1 << "^$"
            << "^quillmoor: cannot open a window: no display could be opened";
        QTest::newRow("listen without --server")
            << QStringList{"--listen", "127.0.0.2"} << 2 << "^$"
            << "--listen goes with --server";
        QTest::newRow("listen on a name")
            << QStringList{"--server", "--listen", "localhost"} << 2 << "^$"
            << "^quillmoor: --listen takes an IP address of this machine, such as "
               "192\\.168\\.1\\.5 "
               "or ::1, not 'localhost'\\.\n";
        QTest::newRow("listen without a value") << QStringList{"--server", "--listen"} << 2 << "^$"
                                                << "Missing value after '--listen'";
        QTest::newRow("no-announce without --server") << QStringList{"--no-announce"} << 2 << "^$"
                                                      << "--no-announce goes with --server";
        QTest::newRow("find with --server") << QStringList{"--find", "--server"} << 2 << "^$"
                                            << "--find runs on its own";
        // The tests' system bus does not exist, as on a machine without an Avahi daemon.
        QTest::newRow("find without a daemon")
            << QStringList{"--find"} << 1 << "^$"
            << "^quillmoor: cannot look for servers: no Avahi daemon can be reached \\([^\n]+\\)"
               "\\. Start avahi-daemon, or connect to the server's address directly\\.\n$";
        QTest::newRow("windows without a display")
            << QStringList{} << 1 << "^$"
            << "^quillmoor: cannot open a window: no display could be opened\\. To run a chat "
               "server without one: quillmoor --server \\[--port N\\]\n$";
        // The lowest refused number above the range is 65536 here, against 32768 for --port: the
        // TLS port may use all 16 bits.
        for (const char* port : {"65536", "-1", "1e3", "x", ""})
            QTest::addRow("bad TLS port '%s'", port)
                << QStringList{"--server", "--tls-port", port} << 2 << "^$"
                << "^quillmoor: --tls-port takes a port from 1 to 65535, or 0 for a free one the "
                   "system chooses\\.\n";
        QTest::newRow("TLS port the chat port")
            << QStringList{"--server", "--port", "1300", "--tls-port", "1300"} << 2 << "^$"
            << "^quillmoor: --tls-port must differ from --port";
        QTest::newRow("no TLS, TLS only")
            << QStringList{"--server", "--no-tls", "--tls-only"} << 2 << "^$"
            << "^quillmoor: --no-tls leaves TLS out";
        QTest::newRow("no TLS, a TLS port")
            << QStringList{"--no-tls", "--tls-port", "2000"} << 2 << "^$"
            << "^quillmoor: --no-tls leaves TLS out";
        // Code 1, not 2: unlike --port and --listen, the TLS options are accepted without
        // --server, and the run stops at the missing display.
        QTest::newRow("TLS options for the window, without a display")
            << QStringList{"--tls-port", "2000", "--tls-only"} << 1 << "^$"
            << "^quillmoor: cannot open a window: no display could be opened\\.";
        // Spaces around the number are accepted, while the inner space of "2 5" in the rows above
        // is refused. The 0 stands for no limit.
        QTest::newRow("limit for the window, without a display")
            << QStringList{"--max-per-address", " 0 "} << 1 << "^$"
            << "^quillmoor: cannot open a window: no display could be opened\\.";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        Program program(arguments);
        // A command line that was wrongly accepted would leave a server running, and this fails
        // after 10 seconds.
        QVERIFY(program.finished());
        // The exit code has a meaning only after a normal exit, so this is settled first.
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        const QString printed = QString::fromUtf8(program.process().readAllStandardOutput());
        const QString complained = QString::fromUtf8(program.process().readAllStandardError());
        QCOMPARE(program.process().exitCode(), exitCode);
        QVERIFY2(printed.contains(QRegularExpression(out)), qPrintable(printed));
        QVERIFY2(complained.contains(QRegularExpression(err)), qPrintable(complained));
        // A usage error is one line saying what is wrong, then where the options are told.
        if (exitCode == 2)
            QVERIFY2(complained.contains(QRegularExpression(
                         QStringLiteral("^quillmoor: [^\n]+\nTry 'quillmoor --help' for more "
                                        "information\\.\n$"))),
                     qPrintable(complained));
    }

    // Every option the help explains, besides --help and --version, shows in the usage lines
    // above the explanations, so neither can leave one out.
    void usageLinesNameEveryOption()
    {
        // Splits the help in two: the usage lines, up to the description, and the list under
        // "Options:". The names are gathered from the list and then looked for in the usage lines.
        Program program({QStringLiteral("--help")});
        QVERIFY(program.finished());
        const QString help = QString::fromUtf8(program.process().readAllStandardOutput());
        const qsizetype listStart = help.indexOf(QLatin1String("\nOptions:\n"));
        QVERIFY2(listStart > 0, qPrintable(help));
        const QString usage = help.first(help.indexOf(QLatin1String("\nA text chat")));
        // Two spaces, perhaps a short name, then the long name that is captured: a line starting "
        // -h, --help" gives "--help". The multiline option lets "^" match at every line, not just
        // at the start of the text.
        const QRegularExpression explained(QStringLiteral("^  (?:-\\w, )?(--[\\w-]+)"),
                                           QRegularExpression::MultilineOption);
        QStringList options;
        for (const QRegularExpressionMatch& match : explained.globalMatch(help.sliced(listStart)))
            options << match.captured(1);
        // Guards the loop below: if the layout changed and the pattern found nothing, the loop
        // would have nothing to check and the test would pass.
        QVERIFY2(options.size() >= 8, qPrintable(options.join(u' ')));
        // The word boundary after the name keeps an option from being found inside a longer word,
        // as "--port" would be in "--ports".
        for (const QString& option : std::as_const(options))
            if (option != QLatin1String("--help") && option != QLatin1String("--version"))
                QVERIFY2(usage.contains(QRegularExpression(QRegularExpression::escape(option) +
                                                           QStringLiteral("\\b"))),
                         qPrintable(option + QStringLiteral(" is missing from:\n") + usage));
    }

    // -platform names a display where the environment has none: the start window opens, and
    // Qt reads its other options as well (an unknown style is the one it says it ignores).
    void windowsOnTheNamedPlatform_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<bool>("styleRefused");
        QTest::newRow("-style Fusion -reverse")
            << QStringList{"-platform", "offscreen", "-style", "Fusion", "-reverse"} << false;
        QTest::newRow("--style=NAME unknown")
            << QStringList{"--platform", "offscreen", "--style=NoSuchStyle"} << true;
    }

    void windowsOnTheNamedPlatform()
    {
        QFETCH(QStringList, arguments);
        QFETCH(bool, styleRefused);
        Program program(arguments);
        QVERIFY(program.process().waitForStarted());
        // Success here is the wait running out: a program still alive after 1.5 seconds has got
        // past opening its window. The Program destructor ends it afterwards.
        QVERIFY(!program.process().waitForFinished(1500));
        const QString complained = QString::fromUtf8(program.process().readAllStandardError());
        // The program puts its name before its own complaints, so this tells them from Qt's
        // warnings, which the next check looks at.
        QVERIFY2(!complained.contains(QLatin1String("quillmoor:")), qPrintable(complained));
        QCOMPARE(complained.contains(QLatin1String("invalid style override")), styleRefused);
    }

    void servesPlainClientsAndNetcat()
    {
        // Port 0 lets the system choose a free port, so tests can run side by side; the log then
        // tells which one it was.
        Program server({"--server", "--port", "0"});
        const int port = server.listeningPort();
        QVERIFY(port > 0);

        Peer alice(port);
        QVERIFY(alice.isOpen());
        // QTRY_COMPARE evaluates the expression again on each try, so pump() keeps fetching bytes
        // until the whole text is there or time runs out.
        QTRY_COMPARE(alice.pump().received(), Welcome);
        QVERIFY(server.waitForLog("^Connection from 127\\.0\\.0\\.1:\\d+ on slot 1$").hasMatch());
        // A line end inside a handle stays; the log shows it escaped, so that it cannot start a
        // log line of its own.
        QVERIFY(alice.send("ali\nce"));
        // The four backslashes in the source are two in the pattern, which match one in the log:
        // the line holds a backslash and an "n" where the handle has a line feed.
        QVERIFY(server.waitForLog("^Slot 1 registered the handle \"ali\\\\nce\"$").hasMatch());
        QByteArray expected = Welcome + entries({Wire::joined("ali\nce")});
        QTRY_COMPARE(alice.pump().received(), expected);

        QProcess nc;
        // -N: end of input shuts the connection down, as a client leaving does.
        nc.start("nc", {"-N", "127.0.0.1", QString::number(port)});
        QVERIFY(nc.waitForStarted(5000));
        QByteArray ncOutput;
        // Each read returns just what is new, so this adds it to ncOutput and returns the total,
        // which is what a retried comparison needs.
        const auto ncReceived = [&] { return ncOutput += nc.readAllStandardOutput(); };
        QTRY_COMPARE(ncReceived(), Welcome);
        // nc sends each line with its line end, which ends the handle or line.
        nc.write("bob\n");
        // QProcess buffers what is written to it, and waiting on the server's log does not serve
        // nc's pipe, so the bytes are pushed out first.
        QVERIFY(nc.waitForBytesWritten(5000));
        QVERIFY2(server.waitForLog("^Slot 2 registered the handle \"bob\"$").hasMatch(),
                 qPrintable(server.log()));
        expected += entries({Wire::joined("bob")});
        // Shorter than alice's text by one block: bob connected after she had registered, so he is
        // not sent the entry about her joining.
        QByteArray ncExpected = Welcome + entries({Wire::joined("bob")});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);

        // A line goes to everyone, its sender included, so both expectations grow by the same
        // block.
        QVERIFY(alice.send("secret plans"));
        expected += entries({Wire::said("ali\nce", "secret plans")});
        ncExpected += entries({Wire::said("ali\nce", "secret plans")});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);

        // What would clear a terminal, retitle it and reverse the rest of the line reaches every
        // reader as plain characters, the override closed before the line ends.
        nc.write("\x1b[2J\x1b]0;owned\x07\xe2\x80\xae"
                 "evil\xc2\x9b"
                 "31m\n");
        // The literal above is split after \xae and \x9b because the "e" and "31" that follow are
        // hexadecimal digits and would be read as part of the escape.
        QVERIFY(nc.waitForBytesWritten(5000));
        // ESC and BEL come out as their visible symbols, and U+009B, the one-character form of ESC
        // [, as the symbol for ESC plus "[". The override U+202E stays but gets a closing U+202C
        // at the end of the line.
        const QString harmless = QStringLiteral("␛[2J␛]0;owned␇\u202Eevil␛[31m\u202C");
        expected += entries({Wire::said(QStringLiteral("bob"), harmless)});
        ncExpected += entries({Wire::said(QStringLiteral("bob"), harmless)});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);
        // Looks at the raw bytes nc received. U+009B is looked for as the pair C2 9B, since 9B
        // alone also ends the symbol for ESC, which is E2 90 9B.
        for (const char* control : {"\x1b", "\x07", "\xc2\x9b"})
            QVERIFY(!ncOutput.contains(control));

        // End of input makes nc, run with -N, shut its side down in order, so the log gives
        // "closed by the peer" as the reason.
        nc.closeWriteChannel();
        QTRY_COMPARE(nc.state(), QProcess::NotRunning);
        QVERIFY(server.waitForLog("^Slot 2 left \\(closed by the peer\\): \"bob\"$").hasMatch());
        QTRY_COMPARE(alice.pump().received(), expected + entries({Wire::left("bob")}));
        // A reset in place of an orderly close gives the other reason in the log. Waiting for that
        // last line also brings log() up to the end of the talk, so the check for "secret" below
        // covers all of it.
        alice.reset();
        QVERIFY(
            server.waitForLog("^Slot 1 left \\(reset by the peer\\): \"ali\\\\nce\"$").hasMatch());
        // Chat text is the users' business, not the operator's.
        QVERIFY2(!server.log().contains("secret"), qPrintable(server.log()));
    }

    // Only the addresses named take connections, on one port.
    void listensOnlyWhereTold()
    {
        QStringList arguments{"--server", "--port", "0", "--listen", "127.0.0.2"};
        QString named = QStringLiteral("127.0.0.2");
        // "::1" is added just where the machine has IPv6, as listening there would otherwise stop
        // the server from starting. The log names the addresses in the order of the options.
        if (Loopback::ipv6Available()) {
            arguments << "--listen"
                      << "::1";
            named += QStringLiteral(", ::1");
        }
        Program server(arguments);
        // Has its own pattern because listeningPort() does not match a line that names addresses.
        const QRegularExpressionMatch listening =
            server.waitForLog(QStringLiteral("^Server is Listening on port (\\d+) on (.*)$"));
        QVERIFY2(listening.hasMatch(), qPrintable(server.log()));
        QCOMPARE(listening.captured(2), named);
        const int port = listening.captured(1).toInt();
        QVERIFY(port > 0);
        QVERIFY(welcomedAt("127.0.0.2", port));
        // A server listening on all addresses would answer here too, so this is the check that
        // shows --listen restricts it.
        QVERIFY(!welcomedAt("127.0.0.1", port));
        if (Loopback::ipv6Available())
            QVERIFY(welcomedAt("::1", port));
    }

    void listenOnAnAddressNotHere()
    {
        // With this setting on, Linux lets a program bind an address it does not have, and the
        // error awaited below would not come. Where the file cannot be opened, the test goes
        // ahead.
        QFile nonlocal(QStringLiteral("/proc/sys/net/ipv4/ip_nonlocal_bind"));
        if (nonlocal.open(QIODevice::ReadOnly) && nonlocal.readAll().trimmed() != "0")
            QSKIP("this machine lets a program bind addresses it does not have");
        // TEST-NET-1, which no machine has; binding to it sends nothing anywhere.
        Program server(
            {"--server", "--port", "0", "--listen", "127.0.0.2", "--listen", "192.0.2.1"});
        // The first address could be used, but one that cannot makes the whole start fail. The
        // empty standard output checked below shows that no listening line was printed for the
        // good one.
        QVERIFY(server.finished());
        QCOMPARE(server.process().exitCode(), 1);
        QCOMPARE(QString::fromUtf8(server.process().readAllStandardError()),
                 QStringLiteral("quillmoor: cannot listen on port 0: This machine has no address "
                                "192.0.2.1\n"));
        QCOMPARE(server.process().readAllStandardOutput(), QByteArray());
    }

    // Under systemd, with standard output and error on the journal's stream: each line leads
    // with its priority instead of a time stamp, which the journal keeps itself. Where
    // JOURNAL_STREAM names some other stream, lines are as on a terminal.
    void journalLinesCarryPriorities_data()
    {
        QTest::addColumn<bool>("streamMatches");
        QTest::newRow("the journal's stream") << true;
        QTest::newRow("another stream") << false;
    }

    void journalLinesCarryPriorities()
    {
        QFETCH(bool, streamMatches);
        int ends[2] = {-1, -1};
        // Close-on-exec keeps stray copies of both ends out of the children, which get the pipe
        // through dup2() alone. Non-blocking reads let nextLine() empty the pipe and return
        // instead of hanging.
        QVERIFY(::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0);
        struct Adopted : Loopback::Socket {
            explicit Adopted(int fd) { m_fd = fd; }
        } readEnd(ends[0]), writeEnd(ends[1]);
        // The device and inode number identify the pipe, and the child can obtain the same two
        // numbers from its own standard output.
        struct stat pipeStatus {};
        QVERIFY(::fstat(writeEnd.fd(), &pipeStatus) == 0);
        QProcessEnvironment environment = withoutDisplay();
        // The form is device:inode. For device 13 and inode 4711 the matching row passes "13:4711"
        // and the other one "13:4712", which names a different stream.
        environment.insert(QStringLiteral("JOURNAL_STREAM"),
                           QStringLiteral("%1:%2")
                               .arg(pipeStatus.st_dev)
                               .arg(streamMatches ? pipeStatus.st_ino : pipeStatus.st_ino + 1));
        QByteArray written;
        // Returns the next line from the pipe that all the children write to, or a null string
        // after 10 seconds in all. Bytes beyond the line stay in "written" for the next call.
        const auto nextLine = [&written, &readEnd]() -> QString {
            QDeadlineTimer deadline(10000);
            while (!written.contains('\n') && !deadline.hasExpired()) {
                pollfd readable{readEnd.fd(), POLLIN, 0};
                char buffer[4096];
                // The inner loop reads until the pipe is empty, which a non-blocking read reports
                // as -1. No end of file comes when a child exits, because the test holds a write
                // end itself.
                if (::poll(&readable, 1, int(deadline.remainingTime())) == 1)
                    for (ssize_t got; (got = ::read(readEnd.fd(), buffer, sizeof buffer)) > 0;)
                        written.append(buffer, got);
            }
            const qsizetype end = written.indexOf('\n');
            if (end < 0)
                return {};
            const QString line = QString::fromUtf8(written.first(end));
            written.remove(0, end + 1);
            return line;
        };
        const auto start = [&](QProcess& process, const QStringList& arguments) {
            process.setProcessEnvironment(environment);
            // Copied into a plain int, so that the function run in the child captures a number and
            // no reference to the test's objects.
            const int out = writeEnd.fd();
            // Runs in the child between fork and exec, and puts the pipe in place of the channels
            // QProcess set up. With both streams in one pipe, lines are read in the order they
            // were written.
            process.setChildProcessModifier([out] {
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            });
            process.start(QStringLiteral(QUILLMOOR_PROGRAM), arguments);
            return process.waitForStarted();
        };
        // 6 and 3 are the syslog priorities for information and error. On another stream the log
        // lines have a time stamp, but the error starts directly with the program's name, hence
        // the bare "^".
        const QString info = streamMatches ? QStringLiteral("^<6>") : StampPattern;
        const QString error = streamMatches ? QStringLiteral("^<3>") : QStringLiteral("^");

        QProcess server;
        // This test takes the lines one by one in a fixed order, so the line about not being
        // announced has to be kept out.
        QVERIFY(start(server, {"--server", "--port", "0", "--no-announce"}));
        const QRegularExpressionMatch listening =
            QRegularExpression(info + QStringLiteral("Server is Listening on port (\\d+)$"))
                .match(nextLine());
        QVERIFY(listening.hasMatch());
        const int port = listening.captured(1).toInt();
        QString line = nextLine();
        if (line.contains(QStringLiteral("Made a new server key in ")))
            line = nextLine(); // the first run of the test program's makes its key
        // mid(1) drops the pattern's own "^": with the prefix in front of it, a second
        // start-of-text mark could not match.
        QVERIFY2(
            line.contains(QRegularExpression(info + TlsListeningPattern.mid(1) + QLatin1Char('$'))),
            qPrintable(line));
        Peer peer(port);
        QVERIFY(peer.isOpen());
        QVERIFY(nextLine().contains(QRegularExpression(
            info + QStringLiteral("Connection from 127\\.0\\.0\\.1:\\d+ on slot 1$"))));

        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        QProcess second;
        // The second program writes to the same pipe. The first is idle meanwhile, so the next
        // line read is the second one's error.
        QVERIFY(start(second, {"--server", "--port", QString::number(blocker.port())}));
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        QVERIFY(nextLine().contains(QRegularExpression(
            error + QStringLiteral("quillmoor: cannot listen on port %1: Address already in use$")
                        .arg(blocker.port()))));

        ::kill(pid_t(server.processId()), SIGTERM);
        QVERIFY(server.waitForFinished(10000));
        QVERIFY(
            nextLine().contains(QRegularExpression(info + QStringLiteral("Stopping on SIGTERM$"))));
    }

    void withoutDaemonSaysSoOnce_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("lines");
        QTest::newRow("announcing") << QStringList{} << 1;
        QTest::newRow("--no-announce") << QStringList{"--no-announce"} << 0;
    }

    // The tests' system bus does not exist: the server serves all the same, and says once,
    // not at every retry, that it is not announced.
    void withoutDaemonSaysSoOnce()
    {
        QFETCH(QStringList, options);
        QFETCH(int, lines);
        Program server(QStringList{"--server", "--port", "0"} + options);
        QVERIFY(server.listeningPort() > 0);
        // Long enough for at least one retry to have taken place. A server that warned on every
        // attempt would have logged two lines by then, and the count below would not be 1.
        QTest::qWait(ServiceAnnouncer::RetryMs + 1000);
        QVERIFY(server.process().state() == QProcess::Running);
        ::kill(pid_t(server.process().processId()), SIGTERM);
        // Reading on to this last line puts everything logged before it into log(), which the
        // count needs.
        QVERIFY(server.waitForLog("^Stopping on SIGTERM$").hasMatch());
        QVERIFY(server.finished());
        QCOMPARE(server.process().exitCode(), 0);
        const QRegularExpression notAnnounced(QStringLiteral(
            "Not announced on the network \\(.+\\): clients must type this machine's address\\."));
        QCOMPARE(server.log().count(notAnnounced), lines);
    }

    // Which ports the program listens on: the plain one and the TLS one the system chose, the
    // plain one alone, or TLS alone, with nothing on the plain port. A TLS client is welcomed,
    // pins the key whose code the log named, and is logged as having come over TLS.
    void tlsPorts_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("secure");
        QTest::newRow("beside") << QStringList{"--tls-port", "0"} << true << true;
        QTest::newRow("--no-tls") << QStringList{"--no-tls"} << true << false;
        QTest::newRow("--tls-only")
            << QStringList{"--tls-only", "--tls-port", "0"} << false << true;
    }

    void tlsPorts()
    {
        QFETCH(QStringList, options);
        QFETCH(bool, plain);
        QFETCH(bool, secure);
        // Chosen beforehand instead of passing 0: with --tls-only no log line names the plain
        // port, yet the test has to know it to see that nothing answers there.
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        Program server(QStringList{"--server", "--no-announce", "--port", QString::number(port)} +
                       options);
        if (plain)
            QVERIFY2(server.listeningPort() == port,
                     qPrintable(server.log() + server.process().readAllStandardError()));
        QRegularExpressionMatch listening;
        if (secure) {
            listening = server.waitForLog(TlsListeningPattern + "$");
            QVERIFY2(listening.hasMatch(), qPrintable(server.log()));
        }
        // Declared outside the branch so that the plain connection stays open and holds slot 1.
        // That is why the TLS client is expected on slot 2 when both ports are served, and on slot
        // 1 when it comes alone.
        Peer peer;
        if (plain) {
            QVERIFY(peer.open(port));
            QTRY_COMPARE(peer.pump().received(), Welcome);
            QVERIFY2(
                server.waitForLog("^Connection from 127\\.0\\.0\\.1:\\d+ on slot 1$").hasMatch(),
                qPrintable(server.log()));
        }
        if (!secure) {
            QVERIFY2(!server.log().contains(QStringLiteral("TLS")), qPrintable(server.log()));
            return;
        }
        TlsClient client(listening.captured(1).toInt());
        QTRY_VERIFY(client.welcomed());
        // The code worked out from the key the client was shown must equal the one in the log,
        // since comparing the two is how a user recognises the server.
        QCOMPARE(KeyCode(client.socket.PeerKeyHash()), listening.captured(2));
        QVERIFY2(server
                     .waitForLog(QStringLiteral("^Connection from 127\\.0\\.0\\.1:\\d+ on slot "
                                                "%1 over TLS$")
                                     .arg(plain ? 2 : 1))
                     .hasMatch(),
                 qPrintable(server.log()));
        if (!plain) {
            QVERIFY2(!server.log().contains(QStringLiteral("Server is Listening on port")),
                     qPrintable(server.log()));
            // A raw socket, because the connection is meant to fail. ECONNREFUSED says that
            // nothing listens on the port, where another error could have a different cause.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            QCOMPARE(Loopback::connectTo(fd, port), -1);
            QCOMPARE(errno, ECONNREFUSED);
            ::close(fd);
        }
    }

    // TLS that cannot be had, for a key that cannot be read or a port another program holds: one
    // warning in the log and the plain port serves on, the key file left as it was; with
    // --tls-only the program stops as for a plain port it cannot have.
    void tlsThatCannotBeHad_data()
    {
        QTest::addColumn<bool>("corruptKey");
        QTest::addColumn<bool>("tlsOnly");
        QTest::newRow("corrupt key") << true << false;
        QTest::newRow("corrupt key, --tls-only") << true << true;
        QTest::newRow("port taken") << false << false;
        QTest::newRow("port taken, --tls-only") << false << true;
    }

    void tlsThatCannotBeHad()
    {
        QFETCH(bool, corruptKey);
        QFETCH(bool, tlsOnly);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString keyPath = folder.filePath(QStringLiteral("key.pem"));
        const QByteArray garbage("not a key\n");
        // The file is closed at the end of this block, which writes out its buffered bytes before
        // the server looks for a key.
        if (corruptKey) {
            QFile key(keyPath);
            QVERIFY(key.open(QIODevice::WriteOnly));
            QCOMPARE(key.write(garbage), garbage.size());
        }
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        QProcessEnvironment environment = withoutDisplay();
        // Replaces the shared folder for this one server, so the unreadable key does not reach the
        // other tests.
        environment.insert(QStringLiteral("STATE_DIRECTORY"), folder.path());
        // One cause at a time: with the bad key the system picks the TLS port, and with the taken
        // port the folder starts without a key file.
        QStringList arguments{
            "--server",   "--no-announce",
            "--port",     "0",
            "--tls-port", corruptKey ? QStringLiteral("0") : QString::number(blocker.port())};
        if (tlsOnly)
            arguments << "--tls-only";
        Program server(arguments, environment);
        const QString why = corruptKey
                                ? QStringLiteral("The server's key %1 is not a key").arg(keyPath)
                                : QStringLiteral("cannot listen on port %1: Address already in use")
                                      .arg(blocker.port());
        if (tlsOnly) {
            QVERIFY(server.finished());
            QCOMPARE(server.process().exitCode(), 1);
            const QString complained = QString::fromUtf8(server.process().readAllStandardError());
            QVERIFY2(complained.startsWith(QStringLiteral("quillmoor: ") + why),
                     qPrintable(complained));
            QCOMPARE(complained.count(QLatin1Char('\n')), 1);
        } else {
            const int port = server.listeningPort();
            QVERIFY(port > 0);
            // The reason is escaped because it may hold a path, whose dots would otherwise match
            // any character. The warning is looked for after the plain listening line, the order
            // in which the server logs them.
            QVERIFY2(
                server.waitForLog(QStringLiteral("^TLS is off: ") + QRegularExpression::escape(why))
                    .hasMatch(),
                qPrintable(server.log()));
            Peer peer(port);
            QTRY_COMPARE(peer.pump().received(), Welcome);
            QVERIFY(
                server.waitForLog("^Connection from 127\\.0\\.0\\.1:\\d+ on slot 1$").hasMatch());
            // The connection line has been read by now, so a second mention of TLS before it, such
            // as a repeated warning, would be counted.
            QCOMPARE(server.log().count(QStringLiteral("TLS")), 1);
        }
        if (corruptKey) {
            QFile key(keyPath);
            QVERIFY(key.open(QIODevice::ReadOnly));
            QCOMPARE(key.readAll(), garbage);
        }
    }

    void busyPort()
    {
        // Holds its port for as long as it exists, so it has to outlive the program started below.
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        Program server({"--server", "--port", QString::number(blocker.port())});
        QVERIFY(server.finished());
        QCOMPARE(server.process().exitCode(), 1);
        QCOMPARE(QString::fromUtf8(server.process().readAllStandardError()),
                 QStringLiteral("quillmoor: cannot listen on port %1: Address already in use\n")
                     .arg(blocker.port()));
        QCOMPARE(server.process().readAllStandardOutput(), QByteArray());
    }

    void stopSignalLetsQueuedTextOut_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << int(SIGTERM);
        QTest::newRow("SIGINT") << int(SIGINT);
    }

    void stopSignalLetsQueuedTextOut()
    {
        QFETCH(int, signal);
        Program server({"--server", "--port", "0"});
        const int port = server.listeningPort();
        QVERIFY(port > 0);

        // A small receive window and no reading: the server's blocks wait in its queue, more
        // of them than the system's buffers hold. The reader's slot comes first in every round.
        Peer reader(port, Peer::Options{.receiveBuffer = 4096});
        // Connected first, this client has the first slot. Handles are sent without a line end, so
        // the test waits for each registration before sending more, or the next bytes could run
        // into the handle.
        QVERIFY(reader.send("reader"));
        QVERIFY(server.waitForLog("registered the handle \"reader\"").hasMatch());
        Peer first(port);
        Peer last(port);
        QVERIFY(first.send("first"));
        QVERIFY(server.waitForLog("registered the handle \"first\"").hasMatch());
        QVERIFY(last.send("last"));
        QVERIFY(server.waitForLog("registered the handle \"last\"").hasMatch());
        // 3 MiB, or 3145728 bytes. Two such lines make 6291456 bytes for the reader, far more than
        // its 4096-byte receive window takes while it is not reading.
        const qsizetype lineLength = 3 * 1024 * 1024;
        QVERIFY(first.send(QByteArray(lineLength, 'x')));
        QVERIFY(last.send(QByteArray(lineLength, 'x')));
        // Collects what "last" receives. The loop below also pumps "first" and drops its bytes, so
        // that neither of the two holds text back. Since the handles contain no "x", counting that
        // letter measures the long lines alone.
        QByteArray echoed;
        QTRY_COMPARE_WITH_TIMEOUT((first.pump().take(), echoed += last.pump().take()).count('x'),
                                  2 * lineLength, 30000);
        // Once the last slot has its own later line back, the reader's turn of that round has
        // handed it both long lines.
        QVERIFY(last.send("end"));
        QTRY_VERIFY_WITH_TIMEOUT(
            (echoed += last.pump().take()).endsWith(Wire::block({Wire::said("last", "end")})),
            20000);

        ::kill(pid_t(server.process().processId()), signal);
        // The reader starts reading only now, after the signal. The loop goes on until the server
        // closes the connection, so what it gathers includes everything that was still queued.
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((reader.pump(), received += reader.take(), reader.ended()), 20000);
        QVERIFY(server.finished());
        // A normal exit shows that the program handled the signal and ended by itself; dying from
        // it would be reported as a crash.
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);
        QVERIFY(received.startsWith(Welcome));
        // All 6291456 letters must have arrived: a server that dropped its queue on the signal
        // would leave the count short.
        QCOMPARE(received.count('x'), 2 * lineLength);
        // Can be read after the exit, because QProcess keeps the output it has collected from the
        // child.
        QVERIFY(
            server.waitForLog(signal == SIGTERM ? "^Stopping on SIGTERM$" : "^Stopping on SIGINT$")
                .hasMatch());
    }

private:
    // A member, so that the folder lasts for all the cases; QTemporaryDir removes it together with
    // the key when the test object goes.
    QTemporaryDir m_keyFolder;
};

// Gives the test a core application without a GUI, so it runs on a machine with no display itself,
// and provides the event loop that the QTRY macros and qWait() run.
QTEST_GUILESS_MAIN(TestHeadlessServer)
#include "tst_headless_server.moc"
