#include "support/harness_process.h"
#include "support/steering_commands.h"

#include <QtTest>
#include <string>
#include <unistd.h>
#include <vector>

// Both ends of the steering protocol: the lines a steered program takes in, the listening line
// a steering one reads the port from, and a round trip with the real harness server.
class TestSteering : public QObject {
    Q_OBJECT
private slots:
    void listeningPort_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("port");
        QTest::newRow("steered") << QByteArray("listening 40123") << 40123;
        QTest::newRow("server log") << QByteArray("Server is Listening on port 1212") << 1212;
        QTest::newRow("stamped log")
            << QByteArray("2027-01-02T15:00:00.000+00:00 Server is Listening on port 9") << 9;
        QTest::newRow("log naming addresses")
            << QByteArray("Server is Listening on port 5000 on ::1, 127.0.0.1") << 5000;
        QTest::newRow("another line") << QByteArray("ticks 3 100.00 101.00 102.00") << -1;
        QTest::newRow("no number") << QByteArray("listening soon") << -1;
        QTest::newRow("not at the start") << QByteArray("not listening 5") << -1;
    }

    void listeningPort()
    {
        QFETCH(QByteArray, line);
        QTEST(listeningPortIn(line), "port");
    }

    // However the input is cut into reads, each whole line is one command, and a command that
    // says to stop stops the rest.
    void commandLines_data()
    {
        QTest::addColumn<QByteArrayList>("reads");
        QTest::addColumn<QStringList>("commands");
        QTest::addColumn<bool>("goesOn");
        QTest::newRow("one a read")
            << QByteArrayList{"ticks\n", "log\n"} << QStringList{"ticks", "log"} << true;
        QTest::newRow("two in one read")
            << QByteArrayList{"ticks\nlog\n"} << QStringList{"ticks", "log"} << true;
        QTest::newRow("cut inside a line")
            << QByteArrayList{"tic", "ks\nlo", "g\n"} << QStringList{"ticks", "log"} << true;
        QTest::newRow("unfinished line waits")
            << QByteArrayList{"ticks\nlo"} << QStringList{"ticks"} << true;
        QTest::newRow("stop ends it")
            << QByteArrayList{"ticks\nstop\nlog\n"} << QStringList{"ticks", "stop"} << false;
    }

    void commandLines()
    {
        QFETCH(QByteArrayList, reads);
        int ends[2];
        QVERIFY(::pipe(ends) == 0);
        Kit::CommandLines lines;
        QStringList commands;
        bool goesOn = true;
        for (const QByteArray& read : reads) {
            QCOMPARE(::write(ends[1], read.constData(), size_t(read.size())), read.size());
            goesOn = lines.readFrom(ends[0], [&](const std::string& command) {
                commands << QString::fromStdString(command);
                return command != "stop";
            });
            if (!goesOn)
                break;
        }
        ::close(ends[1]);
        if (goesOn) // the writer is gone: input has ended
            QVERIFY(!lines.readFrom(ends[0], [](const std::string&) { return true; }));
        ::close(ends[0]);
        QTEST(commands, "commands");
        QTEST(goesOn, "goesOn");
    }

    void harnessRoundTrip()
    {
        HarnessServer server;
        QVERIFY(server.port() > 0);
        QCOMPARE(server.ask("transcript"), QByteArray("transcript 0 0"));
        QVERIFY2(server.log().contains(
                     QStringLiteral("Server is Listening on port %1").arg(server.port())),
                 qPrintable(server.log()));
        // An answer waited for out of turn leaves the ones before it to be read in turn.
        server.send("kept");
        server.send("transcript");
        QCOMPARE(server.await("transcript", 10000), std::optional<QString>("transcript 0 0"));
        QCOMPARE(server.nextLine(), QByteArray("kept 0"));
    }

    // A steered program must not outlive the one steering it.
    void endsWithItsInput()
    {
        HarnessServer server;
        QVERIFY(server.port() > 0);
        server.process().closeWriteChannel();
        QVERIFY(server.process().waitForFinished(10000));
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSteering)
#include "tst_steering.moc"
