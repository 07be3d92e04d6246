// The priorities the journal files the server log's entries under, from a real server's log.
#include "app/journal_log.h"
#include "chat/chat_server.h"
#include "chat/global_vars.h"
#include "net/socket_control.h"
#include "support/own_records.h"
#include "support/peer.h"

#include <QSignalSpy>
#include <QtTest>

class TestJournalLog : public QObject {
    Q_OBJECT
private slots:
    void serverLogPriorities()
    {
        OwnRecords records;
        ChatServer server(records, 0, SocketControl::Kind(), 1);
        QSignalSpy logged(&server, &ChatServer::ServerLogAdded);
        QVERIFY(server.Listen());
        Peer first(server.ListeningPort());
        Peer refused(server.ListeningPort());
        QTRY_COMPARE(logged.size(), 2);
        QCOMPARE(serverLogPriority(logged.at(0).at(0).toString()), LogPriority::Info);
        QVERIFY(logged.at(1).at(0).toString().contains(QLatin1String("slots are in use")));
        QCOMPARE(serverLogPriority(logged.at(1).at(0).toString()), LogPriority::Warning);
    }

    void socketErrorsWarn()
    {
        // As frmServer's log shows one: "Socket error on #", the slot, a blank, the description.
        QCOMPARE(serverLogPriority(QStringLiteral("Socket error on #3 Connection reset by peer")),
                 LogPriority::Warning);
        QCOMPARE(serverLogPriority(QStringLiteral("Handle on #3 cut to 1024 characters")),
                 LogPriority::Info);
    }
};

QTEST_GUILESS_MAIN(TestJournalLog)
#include "tst_journal_log.moc"
