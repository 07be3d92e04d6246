// The program itself, run as a user or a service manager would on a machine with no display:
// its command line, and the headless server with plain TCP clients and a real nc.
#include "app/port_text.h"
#include "chat/protocol_texts.h"
#include "net/service_announcer.h"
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

        const QString usage = QStringLiteral("^Usage: quillmoor \\[--server \\[--port N\\]\\]\n");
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
        QVERIFY(alice.send("alice"));
        QVERIFY(server.waitForLog("^Slot 1 registered the handle \"alice\"$").hasMatch());
        QByteArray expected = Welcome + entries({Wire::joined("alice")});
        QTRY_COMPARE(alice.pump().received(), expected);

        QProcess nc;
        // -N: end of input shuts the connection down, as a client leaving does.
        nc.start("nc", {"-N", "127.0.0.1", QString::number(port)});
        QVERIFY(nc.waitForStarted(5000));
        QByteArray ncOutput;
        const auto ncReceived = [&] { return ncOutput += nc.readAllStandardOutput(); };
        QTRY_COMPARE(ncReceived(), Welcome);
        nc.write("bob\n");
        QVERIFY(nc.waitForBytesWritten(5000));
        // The handle is logged escaped, so a peer's line end cannot start a log line of its own.
        QVERIFY2(server.waitForLog("^Slot 2 registered the handle \"bob\\\\n\"$").hasMatch(),
                 qPrintable(server.log()));
        expected += entries({Wire::joined("bob\n")});
        QByteArray ncExpected = Welcome + entries({Wire::joined("bob\n")});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);

        QVERIFY(alice.send("secret plans"));
        expected += entries({Wire::said("alice", "secret plans")});
        ncExpected += entries({Wire::said("alice", "secret plans")});
        QTRY_COMPARE(alice.pump().received(), expected);
        QTRY_COMPARE(ncReceived(), ncExpected);

        nc.closeWriteChannel();
        QTRY_COMPARE(nc.state(), QProcess::NotRunning);
        QVERIFY(
            server.waitForLog("^Slot 2 left \\(closed by the peer\\): \"bob\\\\n\"$").hasMatch());
        QTRY_COMPARE(alice.pump().received(), expected + entries({Wire::left("bob\n")}));
        alice.reset();
        QVERIFY(server.waitForLog("^Slot 1 left \\(reset by the peer\\): \"alice\"$").hasMatch());
        // Chat text is the users' business, not the operator's.
        QVERIFY2(!server.log().contains("secret"), qPrintable(server.log()));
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
        QTest::qWait(ServiceAnnouncer::RetryMs + 1000);
        QVERIFY(server.process().state() == QProcess::Running);
        ::kill(pid_t(server.process().processId()), SIGTERM);
        QVERIFY(server.waitForLog("^Stopping on SIGTERM$").hasMatch());
        QVERIFY(server.finished());
        QCOMPARE(server.process().exitCode(), 0);
        const QRegularExpression notAnnounced(QStringLiteral(
            "Not announced on the network \\(.+\\): clients must type this machine's address\\."));
        QCOMPARE(server.log().count(notAnnounced), lines);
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
