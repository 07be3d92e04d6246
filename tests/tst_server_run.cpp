// What a server run puts together: the run's options reach its server, the tick refreshes the
// views before it serves, and every log line, the announcement's included, reaches the log and
// the server's signal alike.
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/server_runs.h"

#include <QSignalSpy>
#include <QtTest>

class TestServerRun : public QObject {
    Q_OBJECT
private slots:
    void optionsReachTheServer()
    {
        OwnRecords records;
        ServerRun::Settings settings;
        settings.options.maxPerAddress = 3;
        settings.options.maxRoundMs = 500;
        settings.slotCapacity = 7;
        ServerRun run(records, settings, SocketControl::Kind());
        QCOMPARE(run.Server().MaxPerAddress(), 3);
        QCOMPARE(run.Server().MaxRoundMs(), 500);
        QCOMPARE(run.Server().SlotCapacity(), 7);
    }

    // The tests' system bus does not exist: the announcement says so once, after the listening
    // line, through the same route as the server's own lines.
    void everyLogLineTakesOneRoute()
    {
        OwnRecords records;
        ServerRun run(records, {}, SocketControl::Kind());
        QSignalSpy logged(&run.Server(), &ChatServer::ServerLogAdded);
        QVERIFY(run.Start());
        QTRY_COMPARE(logged.count(), 2);
        QCOMPARE(
            logged.at(0).at(0).toString(),
            QStringLiteral("Server is Listening on port %1").arg(run.Server().ListeningPort()));
        QVERIFY2(logged.at(1).at(0).toString().startsWith("Not announced on the network ("),
                 qPrintable(logged.at(1).at(0).toString()));
        QCOMPARE(records.log.entryCount(), 2);
        QVERIFY(records.log.text().startsWith(logged.at(1).at(0).toString() + "\r\n"));
    }

    void unannouncedRunSaysNothingOfIt()
    {
        OwnRecords records;
        ServerRun::Settings settings;
        settings.announce = false;
        ServerRun run(records, settings, SocketControl::Kind());
        QSignalSpy logged(&run.Server(), &ChatServer::ServerLogAdded);
        QVERIFY(run.Start());
        QTest::qWait(200);
        QCOMPARE(logged.count(), 1);
    }

    // A window keeps showing its log when the port is taken: the tick runs all the same.
    void tickRunsWhenListeningFails()
    {
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        OwnRecords records;
        ServerRun::Settings settings;
        settings.port = quint16(blocker.port());
        ServerRun run(records, settings, SocketControl::Kind());
        QSignalSpy ticks(&run, &ServerRun::Ticking);
        QVERIFY(!run.Start());
        QTRY_COMPARE(records.log.text(), "Socket error on #0 Address already in use\r\n");
        QVERIFY(ticks.wait(1000));
        run.Stop();
        const int seen = ticks.count();
        QTest::qWait(3 * ChatServer::TickMs);
        QCOMPARE(ticks.count(), seen);
    }
};

QTEST_GUILESS_MAIN(TestServerRun)
#include "tst_server_run.moc"
