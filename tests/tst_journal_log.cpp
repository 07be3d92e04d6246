// The priorities the journal files the server log's entries under, from a real server's log.
#include "app/journal_log.h"
#include "chat/chat_server.h"
#include "chat/global_vars.h"
#include "net/socket_control.h"
#include "server/server_run.h"
#include "support/own_records.h"
#include "support/peer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// The log texts come from two sources: the first two tests spy on ServerLogAdded and judge what a
// server really wrote, while socketErrorsWarn passes in fixed texts. If the server's wording and
// serverLogPriority drift apart, only the first two notice.
class TestJournalLog : public QObject {
    Q_OBJECT
private slots:
    void serverLogPriorities()
    {
        OwnRecords records;
        ChatServer server(records, 0, SocketControl::Kind(), 1);
        QSignalSpy logged(&server, &ChatServer::ServerLogAdded);
        // ListeningPort is read only after Listen has succeeded, since both peers dial the port it
        // reports.
        QVERIFY(server.Listen());
        Peer first(server.ListeningPort());
        Peer refused(server.ListeningPort());
        // One entry per peer: the first connection is news, the second finds the slots taken.
        // Waiting for exactly two makes the indexes 0 and 1 below valid.
        QTRY_COMPARE(logged.size(), 2);
        QCOMPARE(serverLogPriority(logged.at(0).at(0).toString()), LogPriority::Info);
        QVERIFY(logged.at(1).at(0).toString().contains(QLatin1String("slots are in use")));
        QCOMPARE(serverLogPriority(logged.at(1).at(0).toString()), LogPriority::Warning);
    }

    // A run's TLS lines: its key made and its port are news, TLS turned off is a warning.
    void tlsLinePriorities_data()
    {
        QTest::addColumn<bool>("keyReadable");
        QTest::addColumn<QString>("tlsLine");
        QTest::addColumn<int>("priority");
        // tlsLine is only the start of the log line, because what follows, such as the port
        // number, differs from run to run.
        QTest::newRow("listening")
            << true << "Server is Listening for TLS on port " << int(LogPriority::Info);
        QTest::newRow("key made") << true << "Made a new server key in " << int(LogPriority::Info);
        QTest::newRow("off") << false << "TLS is off: " << int(LogPriority::Warning);
    }

    void tlsLinePriorities()
    {
        QFETCH(bool, keyReadable);
        QFETCH(QString, tlsLine);
        QFETCH(int, priority);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The broken key.pem must be there before the run is made. Its QFile closes at the end of
        // this block, which puts the text on disk. In the other rows the folder stays empty, so
        // the run makes a key of its own.
        if (!keyReadable) {
            QFile key(folder.filePath(QStringLiteral("key.pem")));
            QVERIFY(key.open(QIODevice::WriteOnly));
            QVERIFY(key.write("not a key\n") > 0);
        }
        OwnRecords records;
        ServerRun::Settings settings;
        settings.announce = false;
        settings.keyFolder = folder.path();
        settings.listenAddresses = {QStringLiteral("127.0.0.1")};
        ServerRun run(records, settings, SocketControl::Kind());
        // The spy sits between construction and Start, so that it catches what Start logs.
        QSignalSpy logged(&run.Server(), &ChatServer::ServerLogAdded);
        // Start succeeds in the row with the broken key too: TLS being off does not stop the run.
        QVERIFY(run.Start());
        QStringList lines;
        for (const QList<QVariant>& entry : std::as_const(logged))
            if (entry.at(0).toString().startsWith(tlsLine))
                lines << entry.at(0).toString();
        QCOMPARE(lines.size(), 1);
        QCOMPARE(int(serverLogPriority(lines.front())), priority);
    }

    void socketErrorsWarn()
    {
        // As frmServer's log shows one: "Socket error on #", the slot, a blank, the description.
        QCOMPARE(serverLogPriority(QStringLiteral("Socket error on #3 Connection reset by peer")),
                 LogPriority::Warning);
        QCOMPARE(serverLogPriority(QStringLiteral("Socket error on the TLS port: Too many open "
                                                  "files")),
                 LogPriority::Warning);
        // A slot number alone does not make a warning: this line names #3 as well and stays Info.
        QCOMPARE(serverLogPriority(QStringLiteral("Handle on #3 cut to 1024 characters")),
                 LogPriority::Info);
    }
};

QTEST_GUILESS_MAIN(TestJournalLog)
#include "tst_journal_log.moc"
