// What the server window adds to the chat server it holds: its boxes, its label, its Close and
// its tick. The server's own rules are tst_chat_server's.
#include "server/frm_server.h"
#include "support/own_records.h"
#include "support/peer.h"
#include "support/server_runs.h"
#include "support/wire_texts.h"
#include "ui/newest_first_box.h"

#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

using Wire::block;
using Wire::joined;
using Wire::left;
using Wire::said;

namespace {
// A plain-text box shows CR LF as one line break.
QString asShown(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}
} // namespace

class TestFrmServer : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        m_clients.clear();
        delete m_server;
        m_records = std::make_unique<OwnRecords>();
        QTest::qWait(0);
    }

    // The label counts slots: a client on a slot freed by another adds none.
    void focusAndSlotLabel()
    {
        startServer();
        m_server->show();
        QVERIFY(QTest::qWaitForWindowActive(m_server));
        QCOMPARE(QApplication::focusWidget(), m_server->findChild<NewestFirstBox*>("txtServerLog"));
        QLabel* label = m_server->findChild<QLabel*>("lblActiveConnections");
        QCOMPARE(label->text(), QStringLiteral("0 Active Connections"));
        connectClient();
        QCOMPARE(label->text(), QStringLiteral("1 Active Connections"));
        connectClient();
        QCOMPARE(label->text(), QStringLiteral("2 Active Connections"));
        m_clients[0]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        connectClient();
        QCOMPARE(m_records->slotCount, 2);
        QCOMPARE(label->text(), QStringLiteral("2 Active Connections"));
    }

    void laterWindowCountsFromNoSlots()
    {
        m_records->slotCount = 4; // as an earlier server window in this process left it
        startServer();
        connectClient();
        QCOMPARE(m_server->findChild<QLabel*>("lblActiveConnections")->text(),
                 QStringLiteral("1 Active Connections"));
    }

    // The window stays up with the reason in its log box, and Close still closes it.
    void listenFailureShowsInTheLog()
    {
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        m_server = new frmServer(adapterServerRun(*m_records, quint16(blocker.port())));
        m_server->show();
        const QString expected = QStringLiteral("Socket error on #0 Address already in use\r\n");
        QTRY_COMPARE(m_records->log.text(), expected);
        QVERIFY(m_server->isVisible());
        QTRY_COMPARE(m_server->findChild<NewestFirstBox*>("txtServerLog")->toPlainText(),
                     asShown(expected));
        QTest::mouseClick(m_server->findChild<QPushButton*>("cmdClose"), Qt::LeftButton);
        QVERIFY(!m_server->isVisible());
    }

    // The tests' system bus does not exist, as on a machine without an Avahi daemon: the
    // window serves all the same and its log says once, after listening, that it is not
    // announced on the network.
    void withoutDaemonTheLogSaysSoOnce()
    {
        startServer();
        const QString listening =
            QStringLiteral("Server is Listening on port %1\r\n").arg(m_server->ListeningPort());
        QVERIFY2(m_records->log.text().endsWith(listening), qPrintable(m_records->log.text()));
        QCOMPARE(m_records->log.entryCount(), 2);
        QVERIFY2(m_records->log.text().startsWith(QStringLiteral("Not announced on the network (")),
                 qPrintable(m_records->log.text()));
        connectClient();
        m_server->tmServerTimer_Timer();
        QCOMPARE(m_records->log.entryCount(), 2);
        QCOMPARE(m_server->findChild<NewestFirstBox*>("txtServerLog")->toPlainText(),
                 asShown(m_records->log.text()));
    }

    void boxShowsItsTextAndDropsTyping_data()
    {
        QTest::addColumn<QString>("box");
        QTest::newRow("chat session") << "txtTotalIncoming";
        QTest::newRow("server log") << "txtServerLog";
    }

    void boxShowsItsTextAndDropsTyping()
    {
        QFETCH(QString, box);
        startServer();
        m_server->show();
        auto* edit = m_server->findChild<NewestFirstBox*>(box);
        QVERIFY(edit);
        NewestFirstText& source =
            box == "txtTotalIncoming" ? m_records->transcript : m_records->log;
        const auto tickShows = [&] {
            m_server->tmServerTimer_Timer();
            QCOMPARE(edit->toPlainText(), asShown(source.text()));
        };

        source.add("first");
        source.add("two\r\nlines");
        tickShows();
        edit->setFocus();
        edit->moveCursor(QTextCursor::Start);
        QTest::keyClicks(edit, "typed");
        QTest::sendKeyEvent(QTest::Click, edit, Qt::Key_unknown, QStringLiteral("é✓"),
                            Qt::NoModifier);
        // The box is read-only: typing changes nothing in it.
        QCOMPARE(edit->toPlainText(), asShown(source.text()));
        QVERIFY(edit->isReadOnly());
        tickShows();
        source.add("third");
        tickShows();
        tickShows();
        // Typing and a new entry between the same two ticks.
        edit->moveCursor(QTextCursor::End);
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClick(edit, Qt::Key_Backspace);
        source.add("fourth");
        tickShows();
    }

    void closeEndsEveryConnection_data()
    {
        QTest::addColumn<bool>("byButton");
        QTest::newRow("Close button") << true;
        QTest::newRow("closed from the frame") << false;
    }

    void closeEndsEveryConnection()
    {
        QFETCH(bool, byButton);
        startServer();
        m_server->show();
        const int port = m_server->ListeningPort();
        connectClients(3);
        QVERIFY(m_clients[0]->send("alice"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        m_clients[2]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        // A block just handed over still reaches its client before the close.
        m_server->tmServerTimer_Timer();
        if (byButton) {
            QTest::mouseClick(m_server->findChild<QPushButton*>("cmdClose"), Qt::LeftButton);
            QVERIFY(!m_server->isVisible());
        } else {
            m_server->setAttribute(Qt::WA_DeleteOnClose);
            m_server->close();
            QTRY_VERIFY(!m_server);
        }
        QTRY_VERIFY(m_clients[0]->pump().ended());
        QTRY_VERIFY(m_clients[1]->pump().ended());
        QCOMPARE(m_clients[0]->received(), block({joined("alice"), left(Protocol::UnknownHandle)}));
        QCOMPARE(m_clients[1]->received(), QByteArray());
        // The listener is gone as well.
        QTRY_VERIFY(!Peer(port).isOpen());
    }

    void realTimerWithNetcat()
    {
        m_server = new frmServer(adapterServerRun(*m_records));
        m_server->show();
        const QString port = QString::number(m_server->ListeningPort());
        auto* shown = m_server->findChild<NewestFirstBox*>("txtTotalIncoming");

        QProcess nc;
        // -N: end of input shuts the connection down, as a client leaving does.
        nc.start("nc", {"-N", "127.0.0.1", port});
        QVERIFY(nc.waitForStarted(5000));
        QByteArray ncOutput;
        const auto ncReceived = [&] { return ncOutput += nc.readAllStandardOutput(); };
        QTRY_COMPARE(ncReceived(), Wire::welcome());

        nc.write("alice\n");
        QTRY_COMPARE(ncReceived(), Wire::welcome() + block({joined("alice")}));

        Peer& bob = connectClient();
        QVERIFY(bob.send("bob"));
        QTRY_COMPARE(bob.pump().received(), block({joined("bob")}));
        QTRY_COMPARE(ncReceived(),
                     Wire::welcome() + block({joined("alice")}) + block({joined("bob")}));

        nc.write("hi\n");
        QTRY_COMPARE(bob.pump().received(), block({joined("bob")}) + block({said("alice", "hi")}));
        QTRY_COMPARE(ncReceived(), Wire::welcome() + block({joined("alice")}) +
                                       block({joined("bob")}) + block({said("alice", "hi")}));
        QTRY_COMPARE(shown->toPlainText(), asShown(m_records->transcript.text()));

        nc.closeWriteChannel();
        QTRY_COMPARE(nc.state(), QProcess::NotRunning);
        QCOMPARE(nc.exitCode(), 0);
        QTRY_COMPARE(bob.pump().received(), block({joined("bob")}) + block({said("alice", "hi")}) +
                                                block({left("alice")}));
        QTRY_COMPARE(shown->toPlainText(), asShown(m_records->transcript.text()));
        QCOMPARE(ncReceived(), Wire::welcome() + block({joined("alice")}) + block({joined("bob")}) +
                                   block({said("alice", "hi")}));
    }

private:
    void startServer(int capacity = ChatServer::DefaultSlotCapacity)
    {
        m_server = new frmServer(adapterServerRun(*m_records, 0, capacity));
        // The test drives the ticks itself.
        m_server->findChild<QTimer*>("tmServerTimer")->stop();
        QVERIFY(m_server->ListeningPort() > 0);
    }

    // The slot is set up once the welcome text, sent on accepting, has arrived; it is taken away
    // so that what follows is what the scheduler sends.
    Peer& connectClient()
    {
        m_clients.push_back(std::make_unique<Peer>(m_server->ListeningPort()));
        Peer& client = *m_clients.back();
        [&] { QTRY_COMPARE(client.pump().received(), Wire::welcome()); }();
        client.take();
        return client;
    }

    void connectClients(int count)
    {
        for (int i = 0; i < count; ++i)
            connectClient();
    }

    std::unique_ptr<OwnRecords> m_records = std::make_unique<OwnRecords>();
    QPointer<frmServer> m_server;
    std::vector<std::unique_ptr<Peer>> m_clients;
};

QTEST_MAIN(TestFrmServer)
#include "tst_frm_server.moc"
