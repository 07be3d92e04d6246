// The program itself, run as a user or a service manager would on a machine with no display:
// its command line, and the headless server with plain TCP clients and a real nc.
#include "app/port_text.h"
#include "chat/protocol_texts.h"
#include "support/loopback.h"
#include "support/peer.h"
#include "support/wire_texts.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QtTest>
#include <csignal>

namespace {
const QByteArray Welcome = Wire::welcome();

QByteArray entries(const QStringList& oldestFirst)
{
    return Wire::block(oldestFirst);
}

// No display of any kind: what a LAN box or a container offers.
QProcessEnvironment withoutDisplay()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        environment.remove(QLatin1String(name));
    return environment;
}

class Program {
public:
    explicit Program(const QStringList& arguments)
    {
        m_process.setProcessEnvironment(withoutDisplay());
        m_process.start(QStringLiteral(QUILLMOOR_PROGRAM), arguments);
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    QProcess& process() { return m_process; }
    bool finished(int ms = 10000)
    {
        return m_process.state() == QProcess::NotRunning || m_process.waitForFinished(ms);
    }

    // The next line of the log, without its time stamp; empty when none came in time.
    QString nextLogLine(int ms = 10000)
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(ms))
                return {};
        const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
        m_log += line + QLatin1Char('\n');
        const QRegularExpressionMatch stamped = timeStamped().match(line);
        return stamped.hasMatch() ? stamped.captured(1) : QStringLiteral("(no time stamp) ") + line;
    }
    // Reads log lines until one matches; its captures, or none.
    QRegularExpressionMatch waitForLog(const QString& pattern)
    {
        const QRegularExpression wanted(pattern);
        for (QString line = nextLogLine(); !line.isNull(); line = nextLogLine())
            if (const QRegularExpressionMatch match = wanted.match(line); match.hasMatch())
                return match;
        return {};
    }
    int listeningPort()
    {
        return waitForLog(QStringLiteral("^Server is Listening on port (\\d+)$"))
            .captured(1)
            .toInt();
    }
    QString log() const { return m_log; }

private:
    static const QRegularExpression& timeStamped()
    {
        // Local time, ISO 8601, with milliseconds and the offset from UTC.
        static const QRegularExpression pattern(QStringLiteral(
            "^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(?:Z|[+-]\\d\\d:\\d\\d) (.*)$"));
        return pattern;
    }

    QProcess m_process;
    QString m_log;
};
} // namespace

class TestHeadlessServer : public QObject {
    Q_OBJECT
private slots:
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");

        const QString usage = QStringLiteral(
            "^Usage: quillmoor \\[--server \\[--port N\\]\\] \\[--max-per-address N\\] "
            "\\[--max-round-ms MS\\]\n");
        const QString version = QStringLiteral("^quillmoor " QUILLMOOR_VERSION "\n$");
        const QString badPort = QRegularExpression::escape(QString(PortRuleMessage));
        QTest::newRow("--help") << QStringList{"--help"} << 0 << usage << "^$";
        QTest::newRow("-h") << QStringList{"-h"} << 0 << usage << "^$";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << version << "^$";
        QTest::newRow("-v") << QStringList{"-v"} << 0 << version << "^$";
        QTest::newRow("unknown option")
            << QStringList{"--colour"} << 2 << "^$"
            << "^quillmoor: Unknown option 'colour'\\.\n\nUsage: quillmoor";
        QTest::newRow("stray argument") << QStringList{"--server", "1212"} << 2 << "^$"
                                        << "^quillmoor: Unexpected argument '1212'\\.\n";
        QTest::newRow("port without a value") << QStringList{"--server", "--port"} << 2 << "^$"
                                              << "Missing value after '--port'";
        QTest::newRow("port without --server") << QStringList{"--port", "1300"} << 2 << "^$"
                                               << "--port goes with --server";
        for (const char* port : {"32768", "-5", "12a", "0x10", "1 2", ""})
            QTest::addRow("bad port '%s'", port)
                << QStringList{"--server", "--port", port} << 2 << "^$"
                << "^quillmoor: " + badPort + "\n\nUsage: quillmoor";
        for (const char* pace : {"99", "0", "-100", "1e3", "86400001", ""})
            QTest::addRow("bad pace '%s'", pace)
                << QStringList{"--server", "--max-round-ms", pace} << 2 << "^$"
                << "^quillmoor: --max-round-ms takes a whole number of milliseconds from 100 "
                   "\\(one tick\\) to 86400000\\.\n\nUsage: quillmoor";
        QTest::newRow("limit without a value")
            << QStringList{"--server", "--max-per-address"} << 2 << "^$"
            << "Missing value after '--max-per-address'";
        // The start window takes it too, so a bad value is refused before any window opens.
        for (const QStringList& mode : {QStringList{"--server"}, QStringList{}})
            for (const char* limit : {"32768", "-1", "1e3", "0x10", "2 5", ""})
                QTest::addRow("bad limit '%s'%s", limit, mode.isEmpty() ? " for the window" : "")
                    << mode + QStringList{"--max-per-address", limit} << 2 << "^$"
                    << "^quillmoor: --max-per-address takes a whole number from 0 \\(no limit\\) "
                       "to 32767\\.\n\nUsage: quillmoor";
        QTest::newRow("windows without a display")
            << QStringList{} << 1 << "^$"
            << "^quillmoor: cannot open a window: no display could be opened\\. To run a chat "
               "server without one: quillmoor --server \\[--port N\\]\n$";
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
        QVERIFY(program.finished());
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        const QString printed = QString::fromUtf8(program.process().readAllStandardOutput());
        const QString complained = QString::fromUtf8(program.process().readAllStandardError());
        QCOMPARE(program.process().exitCode(), exitCode);
        QVERIFY2(printed.contains(QRegularExpression(out)), qPrintable(printed));
        QVERIFY2(complained.contains(QRegularExpression(err)), qPrintable(complained));
    }

    void servesPlainClientsAndNetcat()
    {
        Program server({"--server", "--port", "0"});
        const int port = server.listeningPort();
        QVERIFY(port > 0);

        Peer alice(port);
        QVERIFY(alice.isOpen());
        QTRY_COMPARE(alice.pump().received(), Welcome);
        QVERIFY(server.waitForLog("^Connection from 127\\.0\\.0\\.1:\\d+ on slot 1$").hasMatch());
        // A line end inside a handle stays; the log shows it escaped, so that it cannot start a
        // log line of its own.
        QVERIFY(alice.send("ali\nce"));
        QVERIFY(server.waitForLog("^Slot 1 registered the handle \"ali\\\\nce\"$").hasMatch());
        QByteArray expected = Welcome + entries({Wire::joined("ali\nce")});
        QTRY_COMPARE(alice.pump().received(), expected);

        QProcess nc;
        // -N: end of input shuts the connection down, as a client leaving does.
        nc.start("nc", {"-N", "127.0.0.1", QString::number(port)});
        QVERIFY(nc.waitForStarted(5000));
        QByteArray ncOutput;
        const auto ncReceived = [&] { return ncOutput += nc.readAllStandardOutput(); };
        QTRY_COMPARE(ncReceived(), Welcome);
        // nc sends each line with its line end, which ends the handle or line.
        nc.write("bob\n");
        QVERIFY(nc.waitForBytesWritten(5000));
        QVERIFY2(server.waitForLog("^Slot 2 registered the handle \"bob\"$").hasMatch(),
                 qPrintable(server.log()));
        expected += entries({Wire::joined("bob")});
        QByteArray ncExpected = Welcome + entries({Wire::joined("bob")});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);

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
        QVERIFY(nc.waitForBytesWritten(5000));
        const QString harmless = QStringLiteral("␛[2J␛]0;owned␇\u202Eevil␛[31m\u202C");
        expected += entries({Wire::said(QStringLiteral("bob"), harmless)});
        ncExpected += entries({Wire::said(QStringLiteral("bob"), harmless)});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);
        for (const char* control : {"\x1b", "\x07", "\xc2\x9b"})
            QVERIFY(!ncOutput.contains(control));

        nc.closeWriteChannel();
        QTRY_COMPARE(nc.state(), QProcess::NotRunning);
        QVERIFY(server.waitForLog("^Slot 2 left \\(closed by the peer\\): \"bob\"$").hasMatch());
        QTRY_COMPARE(alice.pump().received(), expected + entries({Wire::left("bob")}));
        alice.reset();
        QVERIFY(
            server.waitForLog("^Slot 1 left \\(reset by the peer\\): \"ali\\\\nce\"$").hasMatch());
        // Chat text is the users' business, not the operator's.
        QVERIFY2(!server.log().contains("secret"), qPrintable(server.log()));
    }

    void busyPort()
    {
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
        QVERIFY(reader.send("reader"));
        QVERIFY(server.waitForLog("registered the handle \"reader\"").hasMatch());
        Peer first(port);
        Peer last(port);
        QVERIFY(first.send("first"));
        QVERIFY(server.waitForLog("registered the handle \"first\"").hasMatch());
        QVERIFY(last.send("last"));
        QVERIFY(server.waitForLog("registered the handle \"last\"").hasMatch());
        const qsizetype lineLength = 3 * 1024 * 1024;
        QVERIFY(first.send(QByteArray(lineLength, 'x')));
        QVERIFY(last.send(QByteArray(lineLength, 'x')));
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
        QByteArray received;
        QTRY_VERIFY_WITH_TIMEOUT((reader.pump(), received += reader.take(), reader.ended()), 20000);
        QVERIFY(server.finished());
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);
        QVERIFY(received.startsWith(Welcome));
        QCOMPARE(received.count('x'), 2 * lineLength);
        QVERIFY(
            server.waitForLog(signal == SIGTERM ? "^Stopping on SIGTERM$" : "^Stopping on SIGINT$")
                .hasMatch());
    }
};

QTEST_GUILESS_MAIN(TestHeadlessServer)
#include "tst_headless_server.moc"
