#include "chat/global_vars.h"
#include "server/frm_server.h"
#include "support/server_fixture.h"
#include "support/test_support.h"
#include "ui/newest_first_box.h"

#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <vector>

namespace {
const QByteArray Welcome = "Welcome to the Quillmoor, enter your handle";

// The transcript as the server builds it from entries given oldest first.
QString newestFirst(const QStringList& oldestFirst)
{
    QString text;
    for (const QString& entry : oldestFirst)
        text.prepend(entry + QStringLiteral("\r\n"));
    return text;
}

// A plain-text box shows CR LF as one line break.
QString asShown(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QByteArray bytes(const QStringList& oldestFirst)
{
    return newestFirst(oldestFirst).toUtf8();
}

using Clients = std::vector<std::unique_ptr<RawClient>>;
} // namespace

class TestFrmServer : public QObject {
    Q_OBJECT
private slots:
    void init() { resetGlobals(); }

    void cleanup()
    {
        m_clients.clear();
        delete m_server;
        QTest::qWait(0);
    }

    void welcomeTextAndSlotLabel()
    {
        startServer();
        m_server->show();
        QVERIFY(QTest::qWaitForWindowActive(m_server));
        QCOMPARE(QApplication::focusWidget(), m_server->findChild<NewestFirstBox*>("txtServerLog"));
        QLabel* label = m_server->findChild<QLabel*>("lblActiveConnections");
        QCOMPARE(label->text(), QStringLiteral("0 Active Connections"));
        RawClient first(m_server->ListeningPort());
        QTRY_COMPARE(first.received(), Welcome);
        QCOMPARE(label->text(), QStringLiteral("1 Active Connections"));
        RawClient second(m_server->ListeningPort());
        QTRY_COMPARE(second.received(), Welcome);
        QCOMPARE(label->text(), QStringLiteral("2 Active Connections"));
        // No line end and nothing else follows, and no entry is made for a connection.
        QTest::qWait(100);
        QCOMPARE(first.received(), Welcome);
        QCOMPARE(second.received(), Welcome);
        QCOMPARE(gTotalIncoming.text(), QString());
        QCOMPARE(gConnectionCount, 2);
        QCOMPARE(
            gServerLog.text(),
            QStringLiteral("Server is Listening on port %1\r\n").arg(m_server->ListeningPort()));
    }

    void laterWindowStartsWithNoSlots()
    {
        gConnectionCount = 4; // as an earlier server window in this process left it
        startServer();
        QCOMPARE(gConnectionCount, 0);
        connectClient();
        QCOMPARE(m_server->findChild<QLabel*>("lblActiveConnections")->text(),
                 QStringLiteral("1 Active Connections"));
        deliverAfter("e1", 0, {"e1"});
        m_server->cmdClose_Click();
        QTRY_VERIFY(m_clients[0]->sawEnd());
    }

    void intake_data()
    {
        // Each burst is sent back to back, so it reaches the server as one message.
        QTest::addColumn<QList<QStringList>>("bursts");
        QTest::addColumn<QStringList>("entries");
        QTest::newRow("handle, then chat lines")
            << QList<QStringList>{{"alice"}, {"hello there"}, {"bob"}}
            << QStringList{"alice just joined", "alice:: hello there", "alice:: bob"};
        QTest::newRow("handle unknown stays unregistered")
            << QList<QStringList>{{"unknown"}, {"unknown"}, {"bob"}, {"hi"}}
            << QStringList{"unknown just joined", "unknown just joined", "bob just joined",
                           "bob:: hi"};
        QTest::newRow("comparison is case-sensitive")
            << QList<QStringList>{{"Unknown"}, {"hi"}}
            << QStringList{"Unknown just joined", "Unknown:: hi"};
        QTest::newRow("CR LF inside a line is kept")
            << QList<QStringList>{{"alice"}, {"one\r\ntwo\r\n"}}
            << QStringList{"alice just joined", "alice:: one\r\ntwo\r\n"};
        QTest::newRow("line end kept in the handle")
            << QList<QStringList>{{"alice\n"}, {"hi\n"}}
            << QStringList{"alice\n just joined", "alice\n:: hi\n"};
        QTest::newRow("two sends together are one message")
            << QList<QStringList>{{"al", "ice"}, {"one", " two"}}
            << QStringList{"alice just joined", "alice:: one two"};
        QTest::newRow("non-ASCII text") << QList<QStringList>{{"Zoë"}, {"naïve ✓ 日本 😀"}}
                                        << QStringList{"Zoë just joined", "Zoë:: naïve ✓ 日本 😀"};
        QTest::newRow("empty-looking handle is taken as is")
            << QList<QStringList>{{" "}, {"x"}} << QStringList{"  just joined", " :: x"};
    }

    void intake()
    {
        QFETCH(QList<QStringList>, bursts);
        QFETCH(QStringList, entries);
        startServer();
        RawClient& client = connectClient();
        for (qsizetype i = 0; i < bursts.size(); ++i) {
            for (const QString& piece : bursts[i])
                QVERIFY(client.send(piece.toUtf8()));
            QTRY_COMPARE(gTotalIncoming.entryCount(), i + 1);
        }
        QCOMPARE(gTotalIncoming.text(), newestFirst(entries));
    }

    void departure_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("entry");
        QTest::newRow("unregistered closes") << ""
                                             << "close"
                                             << "unknown just left";
        QTest::newRow("registered closes") << "alice"
                                           << "close"
                                           << "alice just left";
        QTest::newRow("registered half-closes") << "alice"
                                                << "shutdown"
                                                << "alice just left";
        QTest::newRow("unregistered resets") << ""
                                             << "reset"
                                             << "unknown just left";
        QTest::newRow("registered resets") << "alice"
                                           << "reset"
                                           << "alice just left";
    }

    void departure()
    {
        QFETCH(QString, handle);
        QFETCH(QString, how);
        QFETCH(QString, entry);
        startServer();
        RawClient& leaving = connectClient();
        if (!handle.isEmpty()) {
            QVERIFY(leaving.send(handle.toUtf8()));
            QTRY_COMPARE(gTotalIncoming.entryCount(), 1);
        }
        if (how == "close")
            leaving.close();
        else if (how == "reset")
            leaving.reset();
        else
            leaving.shutdownWrite();
        QTRY_VERIFY(gTotalIncoming.text().startsWith(entry + "\r\n"));
        if (how == "shutdown")
            QTRY_VERIFY(leaving.sawEnd());
        // The slot is free again: the next client takes it, so no slot is added.
        connectClient();
        QCOMPARE(gConnectionCount, 1);
        QCOMPARE(gTotalIncoming.entryCount(), handle.isEmpty() ? 1 : 2);
        QVERIFY2(!gServerLog.text().contains("Socket error"), qPrintable(gServerLog.text()));
    }

    void roundServesSlotsInOrderThenClears()
    {
        startServer();
        connectClients(3);
        // Before each tick one entry is added; the tick then hands its block to one client.
        deliverAfter("e1", 0, {"e1"});
        deliverAfter("e2", 1, {"e1", "e2"});
        deliverAfter("e3", 2, {"e1", "e2", "e3"});
        deliverAfter("e4", -1, {}); // every slot served: this tick only ends the round
        deliverAfter("e5", 0, {"e2", "e3", "e4", "e5"});
        deliverAfter("", 1, {"e3", "e4", "e5"});
        deliverAfter("", 2, {"e4", "e5"});
        deliverAfter("", -1, {});
        deliverAfter("e6", 0, {"e6"});
    }

    void slotDroppingMidRoundIsSkipped()
    {
        startServer();
        connectClients(3);
        deliverAfter("e1", 0, {"e1"});
        m_clients[1]->close();
        QTRY_COMPARE(gTotalIncoming.text(), newestFirst({"e1", "unknown just left"}));
        deliverAfter("", 2, {"e1", "unknown just left"});
        deliverAfter("", -1, {});
        deliverAfter("e2", 0, {"unknown just left", "e2"});
        deliverAfter("", 2, {"e2"});
        deliverAfter("", -1, {});
    }

    void newcomerJoiningMidRoundGetsOnlyLaterEntriesInOneBlock()
    {
        startServer();
        RawClient& alice = connectClient();
        QVERIFY(alice.send("alice"));
        QTRY_COMPARE(gTotalIncoming.entryCount(), 1);
        deliverAfter("", 0, {"alice just joined"});

        RawClient& bob = connectClient();
        QVERIFY(bob.send("bob"));
        QTRY_COMPARE(gTotalIncoming.entryCount(), 2);
        QVERIFY(alice.send("hi"));
        QTRY_COMPARE(gTotalIncoming.entryCount(), 3);
        // Slot 2 was set up during the round with its flag clear, so it is served in it.
        deliverAfter("", 1, {"bob just joined", "alice:: hi"});
        deliverAfter("", -1, {});
        deliverAfter("", 0, {"bob just joined", "alice:: hi"});
    }

    void closedSlotIsTakenAgainAsNew()
    {
        startServer();
        connectClients(2);
        QLabel* label = m_server->findChild<QLabel*>("lblActiveConnections");
        QCOMPARE(label->text(), QStringLiteral("2 Active Connections"));
        QVERIFY(m_clients[0]->send("alice"));
        QTRY_COMPARE(gTotalIncoming.entryCount(), 1);
        deliverAfter("", 0, {"alice just joined"});
        m_clients[0]->close();
        QTRY_COMPARE(gTotalIncoming.entryCount(), 2);

        QVERIFY(connectClient().isOpen());
        QCOMPARE(label->text(), QStringLiteral("2 Active Connections"));
        QCOMPARE(gConnectionCount, 2);
        // The handle is "unknown" again, so the first message registers a new one.
        QVERIFY(m_clients[2]->send("carol"));
        QTRY_COMPARE(gTotalIncoming.text(),
                     newestFirst({"alice just joined", "alice just left", "carol just joined"}));
        // Carol sits on slot 1, served first, and gets nothing from before she connected.
        const int carol = 2;
        deliverAfter("", carol, {"carol just joined"});
        deliverAfter("", 1, {"alice just joined", "alice just left", "carol just joined"});
        deliverAfter("", -1, {});
    }

    void slotCapRefusesFurtherClients()
    {
        startServer(3);
        connectClients(3);
        RawClient refused(m_server->ListeningPort());
        QVERIFY(refused.isOpen());
        QTRY_VERIFY(refused.sawEnd());
        QCOMPARE(refused.received(), QByteArray());
        QCOMPARE(gServerLog.text(),
                 QStringLiteral("Connection refused: all 3 connection slots are in use\r\n"
                                "Server is Listening on port %1\r\n")
                     .arg(m_server->ListeningPort()));
        QCOMPARE(gTotalIncoming.text(), QString());
        QCOMPARE(gConnectionCount, 3);
        QCOMPARE(m_server->findChild<QLabel*>("lblActiveConnections")->text(),
                 QStringLiteral("3 Active Connections"));

        // The refusal costs nothing: once a slot is free a client gets it.
        m_clients[1]->close();
        QTRY_COMPARE(gTotalIncoming.text(), newestFirst({"unknown just left"}));
        connectClient();
        QCOMPARE(gConnectionCount, 3);
    }

    void listenFailure_data()
    {
        QTest::addColumn<bool>("portInUse");
        QTest::addColumn<QString>("description");
        QTest::newRow("port in use") << true << "Address already in use";
        QTest::newRow("negative port") << false << "Invalid port number";
    }

    void listenFailure()
    {
        QFETCH(bool, portInUse);
        QFETCH(QString, description);
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        gPort = portInUse ? qint16(blocker.port()) : qint16(-1);
        m_server = new frmServer;
        m_server->show();
        const QString expected = "Socket error on #0 " + description + "\r\n";
        QTRY_COMPARE(gServerLog.text(), expected);
        QTest::qWait(100);
        QCOMPARE(gServerLog.text(), expected);
        QVERIFY(m_server->isVisible());
        QTRY_COMPARE(m_server->findChild<NewestFirstBox*>("txtServerLog")->toPlainText(),
                     asShown(expected));
        QTest::mouseClick(m_server->findChild<QPushButton*>("cmdClose"), Qt::LeftButton);
        QVERIFY(!m_server->isVisible());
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
        NewestFirstText& source = box == "txtTotalIncoming" ? gTotalIncoming : gServerLog;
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
        QVERIFY(edit->toPlainText().startsWith("typedé✓"));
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
        QTRY_COMPARE(gTotalIncoming.entryCount(), 1);
        m_clients[2]->close();
        QTRY_COMPARE(gTotalIncoming.entryCount(), 2);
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
        QTRY_VERIFY(m_clients[0]->sawEnd());
        QTRY_VERIFY(m_clients[1]->sawEnd());
        QCOMPARE(m_clients[0]->received(), bytes({"alice just joined", "unknown just left"}));
        QCOMPARE(m_clients[1]->received(), QByteArray());
        // The listener is gone as well.
        QTRY_VERIFY(!RawClient(port).isOpen());
    }

    void realTimerWithNetcat()
    {
        m_server = new frmServer;
        m_server->show();
        const QString port = QString::number(m_server->ListeningPort());
        auto* shown = m_server->findChild<NewestFirstBox*>("txtTotalIncoming");

        QProcess nc;
        // -N: end of input shuts the connection down, as a client leaving does.
        nc.start("nc", {"-N", "127.0.0.1", port});
        QVERIFY(nc.waitForStarted(5000));
        QByteArray ncOutput;
        const auto ncReceived = [&] { return ncOutput += nc.readAllStandardOutput(); };
        QTRY_COMPARE(ncReceived(), Welcome);

        nc.write("alice\n");
        QTRY_COMPARE(ncReceived(), Welcome + bytes({"alice\n just joined"}));

        RawClient& bob = connectClient();
        QVERIFY(bob.send("bob"));
        QTRY_COMPARE(bob.received(), bytes({"bob just joined"}));
        QTRY_COMPARE(ncReceived(),
                     Welcome + bytes({"alice\n just joined"}) + bytes({"bob just joined"}));

        nc.write("hi\n");
        QTRY_COMPARE(bob.received(), bytes({"bob just joined"}) + bytes({"alice\n:: hi\n"}));
        QTRY_COMPARE(ncReceived(), Welcome + bytes({"alice\n just joined"}) +
                                       bytes({"bob just joined"}) + bytes({"alice\n:: hi\n"}));
        QTRY_COMPARE(shown->toPlainText(), asShown(gTotalIncoming.text()));

        nc.closeWriteChannel();
        QTRY_COMPARE(nc.state(), QProcess::NotRunning);
        QCOMPARE(nc.exitCode(), 0);
        QTRY_COMPARE(bob.received(), bytes({"bob just joined"}) + bytes({"alice\n:: hi\n"}) +
                                         bytes({"alice\n just left"}));
        QTRY_COMPARE(shown->toPlainText(), asShown(gTotalIncoming.text()));
        QCOMPARE(ncReceived(), Welcome + bytes({"alice\n just joined"}) +
                                   bytes({"bob just joined"}) + bytes({"alice\n:: hi\n"}));
    }

private:
    void startServer(int capacity = ChatServer::DefaultSlotCapacity)
    {
        m_server = new frmServer(capacity);
        // The test drives the ticks itself.
        m_server->findChild<QTimer*>("tmServerTimer")->stop();
        QVERIFY(m_server->ListeningPort() > 0);
    }

    // The slot is set up once the welcome text, sent on accepting, has arrived; it is taken away
    // so that what follows is what the scheduler sends.
    RawClient& connectClient()
    {
        m_clients.push_back(std::make_unique<RawClient>(m_server->ListeningPort()));
        RawClient& client = *m_clients.back();
        [&] { QTRY_COMPARE(client.received(), Welcome); }();
        client.take();
        return client;
    }

    void connectClients(int count)
    {
        for (int i = 0; i < count; ++i)
            connectClient();
    }

    // Adds entry (unless empty), runs one tick and checks that only client receiver (-1 for
    // none) got something: the block of the given entries, newest first.
    void deliverAfter(const QString& entry, int receiver, const QStringList& oldestFirst)
    {
        if (QTest::currentTestFailed())
            return;
        if (!entry.isEmpty())
            AddIncoming(entry);
        m_server->tmServerTimer_Timer();
        const QByteArray block = bytes(oldestFirst);
        if (receiver >= 0)
            QTRY_COMPARE(m_clients[receiver]->received(), block);
        QTest::qWait(30);
        for (int i = 0; i < int(m_clients.size()); ++i) {
            if (m_clients[i]->isOpen())
                QCOMPARE(m_clients[i]->take(), i == receiver ? block : QByteArray());
        }
    }

    QPointer<frmServer> m_server;
    Clients m_clients;
};

QTEST_MAIN(TestFrmServer)
#include "tst_frm_server.moc"
