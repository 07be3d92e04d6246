// The client's side of the protocol without a window: what it reports to show, in which order,
// and what it puts on the wire, against a server the test scripts byte by byte on loopback.
#include "chat/chat_client.h"
#include "chat/protocol_texts.h"
#include "net/socket.h"
#include "net/socket_control.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/wire_texts.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>
#include <memory>

namespace {

const QString Welcome = Protocol::WelcomeText;
const QString NotSent = QStringLiteral("Error: Not connected, the line was not sent");
const QString MayNotHaveArrived =
    QStringLiteral("Error: These lines may not have arrived; they are back in the input box");
// The text says 10 seconds even in connectThatHangsTimesOut(), which restarts the timer at 50 ms:
// the wording does not follow the timer's current interval.
const QString TimedOutLine = QStringLiteral("Error: Connection timed out after 10 seconds. The "
                                            "host did not answer: a firewall may be dropping "
                                            "the port.");

// The text brings its own CR LF at both ends. The log adds one more after it, which leaves a blank
// line below the status line.
QString statusLine(const QString& host, int port)
{
    return QStringLiteral("\r\nConnecting on %1, port %2\r\n").arg(host).arg(port);
}

// Everything a client reported, in order: "line:", "block:", "handle:" and "back:" followed by
// the text; and the session log a view builds of the lines and blocks.
struct Reported {
    explicit Reported(ChatClient& client)
    {
        // Client and receiver live in one thread, so these handlers run inside the emit and events
        // keeps the true order across the four signals.
        QObject::connect(&client, &ChatClient::LineAdded, &client, [this](const QString& line) {
            events << QStringLiteral("line:") + line;
            // The log is newest first, so new text goes on top. A line gets a line end added,
            // while a block goes in as it came, with the line ends it carries.
            log.prepend(line + Protocol::LineEnd);
        });
        QObject::connect(&client, &ChatClient::BlockArrived, &client, [this](const QString& block) {
            events << QStringLiteral("block:") + block;
            blocks << block;
            log.prepend(block);
        });
        QObject::connect(
            &client, &ChatClient::HandleChosen, &client,
            [this](const QString& handle) { events << QStringLiteral("handle:") + handle; });
        QObject::connect(
            &client, &ChatClient::LinesGivenBack, &client,
            [this](const QString& lines) { events << QStringLiteral("back:") + lines; });
    }

    QStringList events;
    // The blocks once more without their prefix, so that tests of arrivals need not step over
    // status and error lines.
    QStringList blocks;
    QString log;
};

} // namespace

class TestChatClient : public QObject {
    Q_OBJECT
private slots:
    // Runs before each data row. The recorder is attached before a test calls Connect(), because
    // the status line is emitted during that call and would otherwise be missed.
    void init()
    {
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->port() > 0);
        m_client = std::make_unique<ChatClient>(&SocketControl::Make);
        m_reported = std::make_unique<Reported>(*m_client);
    }

    void cleanup()
    {
        m_reported.reset();
        m_client.reset();
        m_server.reset();
    }

    void statusLineThenWelcome_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << QStringLiteral("127.0.0.1");
        QTest::newRow("loopback host name") << QStringLiteral("localhost");
    }

    void statusLineThenWelcome()
    {
        QFETCH(QString, host);
        m_client->Connect(host, m_server->port());
        // The status line repeats the host as it was given, so "localhost" is expected here and
        // not the address it resolves to.
        const QString status = statusLine(host, m_server->port());
        // Compared without waiting: the status line has to be there when Connect() returns, before
        // the network has answered.
        QCOMPARE(m_reported->events, QStringList{QStringLiteral("line:") + status});
        QCOMPARE(m_reported->log, status + Protocol::LineEnd);
        QCOMPARE(m_client->MyHandle(), QString(Protocol::UnknownHandle));
        QTRY_VERIFY(m_server->hasPeer());
        QVERIFY(m_server->send(Wire::welcome()));
        QTRY_COMPARE(m_reported->log, Welcome + status + Protocol::LineEnd);
    }

    // However the network cuts what the server sends, the welcome shows by itself, a block
    // shows whole and in order, and the next turn's block comes as a block of its own; only
    // where the wire cannot tell one turn from two do they show as one.
    void arrivalsShowAsBlocks_data()
    {
        QTest::addColumn<QList<QByteArray>>("sends");
        // Given as multiples of BlockJoinMs, so the rows keep their meaning if it changes. A pause
        // well above it lets a finished block show before the next send; one well below it keeps
        // the sends together.
        QTest::addColumn<int>("pauseMs"); // between sends
        QTest::addColumn<QStringList>("blocks");
        const QByteArray welcome = Wire::welcome();
        QTest::newRow("welcome alone") << QList<QByteArray>{welcome} << 0 << QStringList{Welcome};
        QTest::newRow("welcome and first block in one read")
            << QList<QByteArray>{welcome + "a just joined\r\n"} << 0
            << QStringList{Welcome, "a just joined\r\n"};
        // The first nine bytes stay unshown through a pause of three join times. The second send
        // completes the welcome and also brings a block, and the two still have to come apart.
        QTest::newRow("welcome cut in two")
            << QList<QByteArray>{welcome.left(9), welcome.mid(9) + "a just joined\r\n"}
            << ChatClient::BlockJoinMs * 3 << QStringList{Welcome, "a just joined\r\n"};
        // "a:: tw" has no line end, so the block is held although the pause is three join times
        // long. "o\r\n" then completes it, and both entries show as one block.
        QTest::newRow("cut inside an entry, the rest late, as on a slow link")
            << QList<QByteArray>{welcome, "b:: one\r\na:: tw", "o\r\n"}
            << ChatClient::BlockJoinMs * 3 << QStringList{Welcome, "b:: one\r\na:: two\r\n"};
        // "dle\r\n" does end an entry, but more text comes within a fifth of the join time, so the
        // block stays open and takes "a:: oldest" in as well.
        QTest::newRow("cut at an entry's end, the rest soon")
            << QList<QByteArray>{welcome, "c:: newest\r\nb:: mid", "dle\r\n", "a:: oldest\r\n"}
            << ChatClient::BlockJoinMs / 5
            << QStringList{Welcome, "c:: newest\r\nb:: middle\r\na:: oldest\r\n"};
        // A CR alone does not count as a line end. Otherwise "b:: x\r" would show during the
        // pause, and the LF would begin the next block.
        QTest::newRow("cut between CR and LF")
            << QList<QByteArray>{welcome, "b:: x\r", "\na:: y\r\n"} << ChatClient::BlockJoinMs * 3
            << QStringList{Welcome, "b:: x\r\na:: y\r\n"};
        // C3 A9 is one character in UTF-8. The first byte has to be kept until the second arrives;
        // decoding the pieces separately would spoil the character.
        QTest::newRow("cut inside a character")
            << QList<QByteArray>{welcome, "a:: caf\xc3", "\xa9\r\n"} << ChatClient::BlockJoinMs
            << QStringList{Welcome, QStringLiteral("a:: caf\u00e9\r\n")};
        // The counterpart to the cut rows: "a:: one\r\n" is complete and nothing follows within
        // the join time, so it shows before "b:: two" is sent.
        QTest::newRow("two turns")
            << QList<QByteArray>{welcome, "a:: one\r\n", "b:: two\r\n"}
            << ChatClient::BlockJoinMs * 3 << QStringList{Welcome, "a:: one\r\n", "b:: two\r\n"};
        QTest::newRow("no welcome first")
            << QList<QByteArray>{"Welcome back\r\n"} << 0 << QStringList{"Welcome back\r\n"};
    }

    void arrivalsShowAsBlocks()
    {
        QFETCH(QList<QByteArray>, sends);
        QFETCH(int, pauseMs);
        QFETCH(QStringList, blocks);
        connectToServer();
        for (const QByteArray& bytes : sends) {
            QVERIFY(m_server->send(bytes));
            // qWait() keeps the event loop running, so the client reads and its timers fire
            // between sends. A plain sleep would let the pieces pile up and arrive as one.
            QTest::qWait(pauseMs);
        }
        QTRY_COMPARE(m_reported->blocks, blocks);
        // Looks again after two more join times, to catch a block that shows twice or a late
        // remainder.
        QTest::qWait(ChatClient::BlockJoinMs * 2);
        QCOMPARE(m_reported->blocks, blocks);
    }

    // Text that never ends a block waits for the rest a while, then shows all the same.
    void unfinishedTextShowsInTheEnd()
    {
        connectToServer();
        QVERIFY(m_server->send(Wire::welcome()));
        QTRY_COMPARE(m_reported->blocks, QStringList{Welcome});
        QVERIFY(m_server->send("no line end"));
        // Three join times are enough to show a finished block, so the text still being held here
        // proves that the longer wait applies to it.
        QTest::qWait(ChatClient::BlockJoinMs * 3);
        QCOMPARE(m_reported->blocks, QStringList{Welcome});
        // The brackets around the list keep its comma from splitting the macro's arguments.
        QTRY_COMPARE_WITH_TIMEOUT(m_reported->blocks, (QStringList{Welcome, "no line end"}),
                                  ChatClient::UnfinishedBlockMs * 2);
        // The unfinished text counts as shown and closed, so what follows starts a block of its
        // own and is not added to it.
        QVERIFY(m_server->send("next\r\n"));
        QTRY_COMPARE(m_reported->blocks, (QStringList{Welcome, "no line end", "next\r\n"}));
    }

    // The first line is the handle; every line goes out exactly as given, CR LF and blanks
    // included, with nothing added; only a handle given as "unknown" leaves it unregistered.
    void linesGoOutAsGiven_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QStringList>("handles"); // chosen, in order
        QTest::newRow("plain") << "alice"
                               << "hello there" << QStringList{"alice"};
        QTest::newRow("non-ASCII")
            << QStringLiteral("zo\u00eb") << QStringLiteral("na\u00efve \u20ac \U0001F600")
            << QStringList{QStringLiteral("zo\u00eb")};
        QTest::newRow("CR LF inside") << "bob"
                                      << "one\r\ntwo\r\n"
                                      << QStringList{"bob"};
        QTest::newRow("blanks kept") << "  bob "
                                     << " x  " << QStringList{"  bob "};
        // An empty line puts no bytes on the wire but still counts as the first line: the handle
        // becomes empty, and "dave" is sent without choosing a new one.
        QTest::newRow("empty first line") << ""
                                          << "dave" << QStringList{""};
        // Taking this text as the handle looks the same as having none, so the next line is taken
        // as a handle too and two choices are reported.
        QTest::newRow("handle given as unknown") << QString(Protocol::UnknownHandle) << "carol"
                                                 << QStringList{Protocol::UnknownHandle, "carol"};
    }

    void linesGoOutAsGiven()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QStringList, handles);
        connectToServer();
        // Marks where the events stand now, so that the later comparison leaves out what
        // connecting reported.
        const qsizetype before = m_reported->events.size();
        QVERIFY(m_client->Send(first));
        QCOMPARE(m_client->MyHandle(), first);
        QTRY_COMPARE(m_server->received(), first.toUtf8());
        QVERIFY(m_client->Send(second));
        QCOMPARE(m_client->MyHandle(), handles.last());
        const QByteArray expected = (first + second).toUtf8();
        QTRY_COMPARE(m_server->received(), expected);
        // The expected bytes are already there. The short wait is for surplus ones, such as an
        // added line end, that would arrive after them.
        QTest::qWait(50);
        QCOMPARE(m_server->received(), expected);
        QStringList chosen;
        for (const QString& handle : handles)
            chosen << QStringLiteral("handle:") + handle;
        // The client shows nothing of its own lines; the server's echo does that.
        QCOMPARE(m_reported->events.mid(before), chosen);
    }

    void lineSentWhileConnectingGoesOutOnceConnected()
    {
        m_client->Connect(QStringLiteral("127.0.0.1"), m_server->port());
        // Send() accepts a line while the connection is still being made and returns true. The two
        // lines are kept in order and go out with nothing between them, as "early bird".
        QVERIFY(m_client->Send(QStringLiteral("early")));
        QVERIFY(m_client->Send(QStringLiteral(" bird")));
        QTRY_VERIFY(m_server->hasPeer());
        QTRY_COMPARE(m_server->received(), QByteArray("early bird"));
    }

    // Refused or dropped, a line that cannot go out is refused with a line that says so; the
    // handle is taken all the same, and after reconnecting the next line registers again.
    void sendWithoutConnection_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("refused") << false;
        QTest::newRow("dropped by the server") << true;
    }

    void sendWithoutConnection()
    {
        QFETCH(bool, dropped);
        Loopback::RefusingPort refusing;
        m_client->Connect(QStringLiteral("127.0.0.1"),
                          dropped ? m_server->port() : refusing.port());
        // The socket is found by its object name, so renaming it in the client breaks this lookup
        // and the others like it.
        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        if (dropped) {
            QTRY_VERIFY(m_server->hasPeer());
            // The spy has to exist before the peer is dropped, or the signal could be missed.
            // Waiting for it makes sure the client knows of the loss before Send() is tried.
            QSignalSpy peerClosed(socket, &Socket::PeerClosed);
            m_server->dropPeer();
            QVERIFY(peerClosed.wait());
        } else {
            // The log is newest first, so the error is at its start as soon as it has been
            // reported.
            QTRY_VERIFY(m_reported->log.startsWith(QStringLiteral("Error: ")));
        }
        const qsizetype before = m_reported->events.size();
        QVERIFY(!m_client->Send(QStringLiteral("alice")));
        QVERIFY(!m_client->Send(QStringLiteral("again")));
        // "alice" is chosen as the handle although it cannot be sent. "again" therefore chooses
        // none and adds just the second refusal.
        QCOMPARE(m_reported->events.mid(before),
                 (QStringList{"handle:alice", "line:" + NotSent, "line:" + NotSent}));
        QCOMPARE(m_client->MyHandle(), QStringLiteral("alice"));
        if (!dropped)
            return;
        m_client->Reconnect();
        // Reconnecting forgets "alice", which is why "bob" becomes the new handle and not an
        // ordinary line.
        QCOMPARE(m_client->MyHandle(), QString(Protocol::UnknownHandle));
        QTRY_VERIFY(m_server->hasPeer());
        QVERIFY(m_client->Send(QStringLiteral("bob")));
        QCOMPARE(m_client->MyHandle(), QStringLiteral("bob"));
        // Exactly "bob" arrives: the two lines refused earlier were not kept for the new
        // connection.
        QTRY_COMPARE(m_server->received(), QByteArray("bob"));
    }

    void unechoedLinesComeBack_data()
    {
        QTest::addColumn<bool>("reset"); // otherwise the connection fails with an error
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<QString>("givenBack");
        const QStringList aliceHi{"alice", "hi"};
        for (const bool reset : {false, true}) {
            const char* how = reset ? "reset" : "error";
            QTest::addRow("nothing echoed, %s", how)
                << reset << aliceHi << QByteArray() << "alicehi";
            // The echo is newest first. "alice just joined" accounts for the handle and "alice::
            // one" for the first line; "bob:: x" belongs to someone else and accounts for nothing,
            // so "two" is left to give back.
            QTest::addRow("echoed lines stay sent, %s", how)
                << reset << QStringList{"alice", "one", "two"}
                << QByteArray("bob:: x\r\nalice:: one\r\nalice just joined\r\n") << "two";
            QTest::addRow("all echoed, %s", how)
                << reset << aliceHi << QByteArray("alice:: hi\r\nalice just joined\r\n") << "";
            // The join notice alone settles the handle, so "hi" comes back without "alice" in
            // front of it.
            QTest::addRow("the handle echoed, %s", how)
                << reset << aliceHi << QByteArray("alice just joined\r\n") << "hi";
        }
    }

    // When the connection fails, the lines the server has not shown back are given back, in
    // order, with a line that says so; those it showed back stay sent.
    void unechoedLinesComeBack()
    {
        QFETCH(bool, reset);
        QFETCH(QStringList, sent);
        QFETCH(QByteArray, echo);
        QFETCH(QString, givenBack);
        connectToServer();
        QVERIFY(m_server->send(Wire::welcome()));
        QString wire;
        for (const QString& line : sent) {
            QVERIFY(m_client->Send(line));
            wire += line;
            // Waits until the server has the line before going on, so that it counts as sent and
            // not as still queued when the connection fails. received() accumulates, hence the
            // growing wire text.
            QTRY_COMPARE(m_server->received(), wire.toUtf8());
        }
        QStringList blocks{Welcome};
        if (!echo.isEmpty()) {
            blocks << QString::fromUtf8(echo);
            QVERIFY(m_server->send(echo));
        }
        // The echo has to have been shown before the connection fails; otherwise the client would
        // still count those lines as unechoed.
        QTRY_COMPARE(m_reported->blocks, blocks);
        const qsizetype before = m_reported->events.size();

        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        QStringList expected;
        if (reset) {
            // A reset reaches the client as PeerClosed and adds no error line of its own, so
            // expected stays empty here.
            QSignalSpy closed(socket, &Socket::PeerClosed);
            m_server->resetPeer();
            QVERIFY(closed.wait());
        } else {
            expected << QStringLiteral("line:Error: Connection timed out. The host did not "
                                       "answer: a firewall may be dropping the port.");
            const SocketError timedOut{SocketError::Cause::TimedOut, -110,
                                       QStringLiteral("ETIMEDOUT"),
                                       QStringLiteral("Connection timed out")};
            // Emits the socket's signal by hand, since a made connection on loopback does not time
            // out on demand. The client handles it before emit returns, so the events can be
            // compared without waiting.
            emit socket->Error(0, timedOut);
        }
        // With everything echoed there is nothing to give back, and the notice about lost lines is
        // left out too. After a reset, that means no events at all.
        if (!givenBack.isEmpty())
            expected << QStringLiteral("back:") + givenBack
                     << QStringLiteral("line:") + MayNotHaveArrived;
        QCOMPARE(m_reported->events.mid(before), expected);
    }

    // Lines waiting for a connection that fails, by refusal or by reconnecting, are given back
    // as they would have gone on the wire, and never go out.
    void linesQueuedForFailedConnectComeBack_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("reconnected") << false;
    }

    void linesQueuedForFailedConnectComeBack()
    {
        QFETCH(bool, refused);
        Loopback::RefusingPort refusing;
        // A full accept queue: the connect hangs, so the lines are still waiting for it.
        ScriptedServer silent(0);
        Loopback::Socket filler;
        if (!refused) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            QCOMPARE(Loopback::connectTo(fd, silent.port()), 0);
            ::close(fd);
        }
        m_client->Connect(QStringLiteral("127.0.0.1"), refused ? refusing.port() : silent.port());
        QVERIFY(m_client->Send(QStringLiteral("alice")));
        QVERIFY(m_client->Send(QStringLiteral("hi")));
        const qsizetype before = m_reported->events.size();
        if (refused) {
            // Three events are due: the error, the lines given back and the notice that they were
            // not sent. Waiting for the count makes the indexing below valid.
            QTRY_COMPARE(m_reported->events.size(), before + 3);
            const QStringList events = m_reported->events.mid(before);
            QVERIFY2(events[0].startsWith(QStringLiteral("line:Error: Connection refused. ")),
                     qPrintable(events[0]));
            // "alice" and "hi" come back as one text without a separator, just as they would have
            // followed each other on the wire.
            QCOMPARE(events.mid(1), (QStringList{"back:alicehi", "line:" + NotSent}));
            return;
        }
        m_client->Reconnect();
        // No waiting here: Reconnect() itself gives the queued lines back, and does so before it
        // reports the new attempt's status line.
        QCOMPARE(m_reported->events.mid(before),
                 (QStringList{"back:alicehi", "line:" + NotSent,
                              "line:" + statusLine("127.0.0.1", silent.port())}));
    }

    void reconnectStartsOver()
    {
        connectToServer();
        QVERIFY(m_server->send(Wire::welcome()));
        QVERIFY(m_client->Send(QStringLiteral("alice")));
        QTRY_COMPARE(m_server->received(), QByteArray("alice"));
        QTRY_COMPARE(m_reported->blocks, QStringList{Welcome});
        const qsizetype before = m_reported->events.size();

        m_client->Reconnect();
        // Just the status line is expected. "alice" had already gone out, so reconnecting on
        // purpose does not give it back, unlike a failed connection or lines still queued.
        QCOMPARE(m_reported->events.mid(before),
                 QStringList{"line:" + statusLine("127.0.0.1", m_server->port())});
        QCOMPARE(m_client->MyHandle(), QString(Protocol::UnknownHandle));
        QTRY_VERIFY(m_server->peerEnded());
        // The old connection ended without further bytes, so reconnecting sent nothing on it.
        QCOMPARE(m_server->received(), QByteArray("alice"));

        // Lets go of the old connection on the server's side, so that hasPeer() below speaks of
        // the new one.
        m_server->dropPeer();
        QTRY_VERIFY(m_server->hasPeer());
        QVERIFY(m_server->send(Wire::welcome()));
        QTRY_COMPARE(m_reported->blocks, (QStringList{Welcome, Welcome}));
        QVERIFY(m_client->Send(QStringLiteral("bob")));
        QCOMPARE(m_client->MyHandle(), QStringLiteral("bob"));
        QTRY_COMPARE(m_server->received(), QByteArray("bob"));
    }

    // Close shows what was still being joined, once, and ends the connection.
    void closeShowsWhatArrivedAndEnds()
    {
        connectToServer();
        // Both parts travel in one send. The welcome shows by itself, while the half entry has no
        // line end and is held back.
        QVERIFY(m_server->send(Wire::welcome() + "a:: half a blo"));
        QTRY_COMPARE(m_reported->blocks, QStringList{Welcome});
        QTest::qWait(50);
        m_client->Close();
        // Compared straight after Close(), which has to hand over the held text before it returns.
        QCOMPARE(m_reported->blocks, (QStringList{Welcome, "a:: half a blo"}));
        QTRY_VERIFY(m_server->peerEnded());
        // Gives a join timer that was still running time to fire; it must not show the same text a
        // second time.
        QTest::qWait(ChatClient::BlockJoinMs * 2);
        QCOMPARE(m_reported->blocks, (QStringList{Welcome, "a:: half a blo"}));
        QVERIFY(!m_client->Send(QStringLiteral("after close")));
    }

    // A full accept queue drops the handshake, so the connect hangs as to a silent host.
    void connectThatHangsTimesOut()
    {
        ScriptedServer silent(0);
        const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
        // The filler has to stay open for the whole test to keep its place in the queue. The guard
        // closes it on the early returns too, which a failed QVERIFY or QCOMPARE makes.
        const auto closeFiller = qScopeGuard([filler] { ::close(filler); });
        QCOMPARE(Loopback::connectTo(filler, silent.port()), 0);

        m_client->Connect(QStringLiteral("127.0.0.1"), silent.port());
        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        auto* timeout = m_client->findChild<QTimer*>(QStringLiteral("tmConnectTimeout"));
        QVERIFY(socket && timeout);
        // Checks the real interval first, because start(50) below replaces it.
        QCOMPARE(timeout->interval(), ChatClient::ConnectTimeoutMs);
        QVERIFY(timeout->isActive());
        QTRY_COMPARE(socket->State(), SocketState::Connecting);
        QVERIFY(m_client->Send(QStringLiteral("waiting")));
        const qsizetype before = m_reported->events.size();
        // Restarts the running timer with a short interval, so the real timeout path runs without
        // the full wait.
        timeout->start(50);
        const QStringList expected{"line:" + TimedOutLine, "back:waiting", "line:" + NotSent};
        QTRY_COMPARE(m_reported->events.mid(before), expected);
        QCOMPARE(socket->State(), SocketState::Closed);
        // Twice the shortened interval: a timer still repeating would report the timeout again
        // within it.
        QTest::qWait(100);
        QCOMPARE(m_reported->events.mid(before), expected);
    }

    void timeoutLeavesAMadeConnectionAlone()
    {
        connectToServer();
        auto* timeout = m_client->findChild<QTimer*>(QStringLiteral("tmConnectTimeout"));
        QVERIFY(timeout);
        QVERIFY(!timeout->isActive());
        const QStringList before = m_reported->events;
        QSignalSpy fired(timeout, &QTimer::timeout);
        // Making the connection stopped the timer, so it is fired by hand. This stands for a
        // timeout that comes due just as the connection is made: it must neither report anything
        // nor close the connection.
        timeout->start(1);
        QVERIFY(fired.wait());
        QCOMPARE(m_reported->events, before);
        // An unchanged event list does not prove the connection survived, so a line is sent
        // through it as well.
        QVERIFY(m_client->Send(QStringLiteral("alice")));
        QTRY_COMPARE(m_server->received(), QByteArray("alice"));
    }

    // A failure found on this machine names itself and what usually mends it.
    void failureNamesCauseAndFix_data()
    {
        QTest::addColumn<int>("port"); // -1: a loopback port nothing listens on
        QTest::addColumn<QString>("line");
        QTest::newRow("refused") << -1
                                 << "Error: Connection refused. Nothing is listening on that "
                                    "address and port: is the server running, and do both "
                                    "sides use the same port?";
        // Port 0 is refused as a destination, but the status line still comes first, so this row
        // also ends with two events.
        QTest::newRow("port 0") << 0
                                << "Error: Invalid port number. Check the address and port, "
                                   "then press Connect.";
    }

    void failureNamesCauseAndFix()
    {
        QFETCH(int, port);
        QFETCH(QString, line);
        Loopback::RefusingPort refusing;
        m_client->Connect(QStringLiteral("127.0.0.1"), port < 0 ? refusing.port() : port);
        // The status line and the error make two. The check after the short wait below shows that
        // the failure is not reported again.
        QTRY_COMPARE(m_reported->events.size(), 2);
        QCOMPARE(m_reported->events.last(), "line:" + line);
        QTest::qWait(50);
        QCOMPARE(m_reported->events.size(), 2);
    }

private:
    // Waits for both ends: the server having a peer does not mean the client has noticed yet.
    // Until its socket is Connected, Send() would queue lines and the connect timer could still be
    // running.
    void connectToServer()
    {
        m_client->Connect(QStringLiteral("127.0.0.1"), m_server->port());
        QTRY_VERIFY(m_server->hasPeer());
        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        QTRY_COMPARE(socket->State(), SocketState::Connected);
    }

    std::unique_ptr<ScriptedServer> m_server;
    std::unique_ptr<ChatClient> m_client;
    std::unique_ptr<Reported> m_reported;
};

QTEST_GUILESS_MAIN(TestChatClient)
#include "tst_chat_client.moc"
