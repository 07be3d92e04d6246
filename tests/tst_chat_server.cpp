// The chat server without its window: raw loopback clients on one side, the test calling
// BroadcastNext as the tick would on the other.
#include "chat/chat_server.h"
#include "chat/global_vars.h"
#include "chat/protocol_texts.h"
#include "chat/text_block.h"
#include "net/socket_control.h"
#include "support/own_records.h"
#include "support/peer.h"
#include "support/wire_texts.h"

#include <QDir>
#include <QSignalSpy>
#include <QtTest>
#include <array>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

Q_DECLARE_METATYPE(ChatServer::Departure)

using Wire::block;
using Wire::joined;
using Wire::left;
using Wire::newestFirst;
using Wire::said;

namespace {
const QString Unknown = Protocol::UnknownHandle;

// A spy's record of its signal's arguments, to compare whole.
QList<QVariantList> calls(const QSignalSpy& spy)
{
    return spy;
}

// The server's own descriptor for the connection that peer made: both ends live in this
// process, told apart by which of them has the peer's port as its far end.
int serverSideOf(const Peer& peer)
{
    const int port = peer.localPort();
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::System)) {
        bool isNumber = false;
        const int fd = name.toInt(&isNumber);
        if (!isNumber || fd == peer.fd())
            continue;
        // The listener may take IPv4 clients on an IPv6 socket.
        sockaddr_storage far{};
        socklen_t length = sizeof far;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &length) != 0)
            continue;
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&far);
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&far);
        if ((far.ss_family == AF_INET && ntohs(v4->sin_port) == port) ||
            (far.ss_family == AF_INET6 && ntohs(v6->sin6_port) == port))
            return fd;
    }
    return -1;
}

// A port above 32767, which a signed 16-bit number cannot carry, that nothing holds right now
// on any address. The system picks such ports for port 0 by custom, not by rule, so it is
// sought; where the search starts depends on the process, so that suites side by side seldom
// meet. -1 when every one is held.
int freeHighPort()
{
    constexpr int Least = 32768;
    constexpr int Count = 65536 - Least;
    const int start = int(getpid()) % Count;
    for (int i = 0; i < Count; ++i) {
        const int port = Least + (start + i) % Count;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool free = Loopback::bindTo(fd, port, INADDR_ANY);
        ::close(fd);
        if (free)
            return port;
    }
    return -1;
}
} // namespace

class TestChatServer : public QObject {
    Q_OBJECT
private slots:

    void cleanup()
    {
        m_clients.clear();
        m_server.reset();
        m_records = std::make_unique<OwnRecords>();
        QTest::qWait(0);
    }

    // What a client written against the protocol relies on, byte for byte.
    void plainClientSeesTheWireTexts()
    {
        startServer();
        Peer client(m_server->ListeningPort());
        QTRY_COMPARE(client.pump().received(),
                     QByteArray("Welcome to the Quillmoor, enter your handle"));
        client.take();
        QVERIFY(client.send("alice"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        QVERIFY(client.send("hi"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        Peer other(m_server->ListeningPort());
        QTRY_VERIFY(other.pump().welcomed());
        other.close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 3);
        m_server->BroadcastNext();
        QTRY_COMPARE(client.pump().received(),
                     QByteArray("unknown just left\r\nalice:: hi\r\nalice just joined\r\n"));
    }

    // A raw reader gets a hostile peer's handle, line and departure as harmless bytes: no
    // control character but the entries' own CR LF, and every override closed before the
    // server's own text goes on.
    void readerGetsHarmlessBytes()
    {
        startServer();
        Peer reader(m_server->ListeningPort());
        QTRY_VERIFY(reader.pump().welcomed());
        reader.take();
        QVERIFY(reader.send("reader"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        Peer hostile(m_server->ListeningPort());
        QTRY_VERIFY(hostile.pump().welcomed());
        QVERIFY(hostile.send("\xe2\x80\xae"
                             "evil\x1b[8m\r\n"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        QVERIFY(hostile.send("\x1b]0;owned\x07\xc2\x9b"
                             "2J\xe2\x81\xa7x\n"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 3);
        const QString handle = QStringLiteral("\u202Eevil␛[8m\u202C");
        QCOMPARE(m_server->Handle(2), handle);
        hostile.close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 4);
        QCOMPARE(m_server->Handle(2), QString());
        m_server->BroadcastNext();
        QTRY_COMPARE(
            reader.pump().received(),
            block({joined("reader"), joined(handle),
                   said(handle, QStringLiteral("␛]0;owned␇␛[2J\u2067x\u2069")), left(handle)}));
        QVERIFY(!reader.received().contains('\x1b'));
    }

    void welcomeAndSlots()
    {
        startServer();
        QSignalSpy added(m_server.get(), &ChatServer::SlotAdded);
        QSignalSpy connected(m_server.get(), &ChatServer::ClientConnected);
        Peer first(m_server->ListeningPort());
        QTRY_COMPARE(first.pump().received(), Wire::welcome());
        QCOMPARE(calls(added), (QList<QVariantList>{{1}}));
        QCOMPARE(calls(connected), (QList<QVariantList>{{1}}));
        Peer second(m_server->ListeningPort());
        QTRY_COMPARE(second.pump().received(), Wire::welcome());
        QCOMPARE(calls(added), (QList<QVariantList>{{1}, {2}}));
        QCOMPARE(calls(connected), (QList<QVariantList>{{1}, {2}}));
        // No line end and nothing else follows, and no entry is made for a connection.
        QTest::qWait(100);
        QCOMPARE(first.pump().received(), Wire::welcome());
        QCOMPARE(second.pump().received(), Wire::welcome());
        QCOMPARE(m_records->transcript.text(), QString());
        QCOMPARE(m_records->slotCount, 2);
        QCOMPARE(m_server->SlotState(1), SocketState::Connected);
        QCOMPARE(m_server->PeerAddress(1), QStringLiteral("127.0.0.1:%1").arg(first.localPort()));
        QCOMPARE(
            m_records->log.text(),
            QStringLiteral("Server is Listening on port %1\r\n").arg(m_server->ListeningPort()));
    }

    void laterServerStartsWithNoSlots()
    {
        m_records->slotCount = 4; // as an earlier server in this process left it
        startServer();
        QCOMPARE(m_records->slotCount, 0);
        QSignalSpy added(m_server.get(), &ChatServer::SlotAdded);
        connectClient();
        QCOMPARE(calls(added), (QList<QVariantList>{{1}}));
        deliverAfter("e1", 0, {"e1"});
        m_server->CloseAll();
        QTRY_VERIFY(m_clients[0]->pump().ended());
    }

    // Two servers in one process, each on records of its own: what one is told and logs stays
    // in its own records, and the program's globals are left as they were.
    void serverKeepsToTheRecordsItIsGiven()
    {
        const QString transcriptBefore = gTotalIncoming.text();
        const QString logBefore = gServerLog.text();
        const qint32 countBefore = gConnectionCount;
        startServer();
        OwnRecords otherRecords;
        ChatServer other(otherRecords, 0, SocketControl::Kind());
        QVERIFY(other.Listen());
        Peer alice(m_server->ListeningPort());
        Peer bob(other.ListeningPort());
        Peer carol(other.ListeningPort());
        QVERIFY(alice.send("alice") && bob.send("bob"));
        QTRY_COMPARE(m_records->transcript.text(), newestFirst({joined("alice")}));
        QTRY_COMPARE(otherRecords.transcript.text(), newestFirst({joined("bob")}));
        QTRY_COMPARE(otherRecords.slotCount, 2);
        QCOMPARE(m_records->slotCount, 1);
        QCOMPARE(otherRecords.log.text(),
                 QStringLiteral("Server is Listening on port %1\r\n").arg(other.ListeningPort()));
        QCOMPARE(gTotalIncoming.text(), transcriptBefore);
        QCOMPARE(gServerLog.text(), logBefore);
        QCOMPARE(gConnectionCount, countBefore);
    }

    void intake_data()
    {
        // Each burst is sent back to back, so it reaches the server as one message.
        QTest::addColumn<QList<QStringList>>("bursts");
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("registered");
        QTest::newRow("handle, then chat lines")
            << QList<QStringList>{{"alice"}, {"hello there"}, {"bob"}}
            << QStringList{joined("alice"), said("alice", "hello there"), said("alice", "bob")}
            << "alice";
        QTest::newRow("handle unknown stays unregistered")
            << QList<QStringList>{{Unknown}, {Unknown}, {"bob"}, {"hi"}}
            << QStringList{joined(Unknown), joined(Unknown), joined("bob"), said("bob", "hi")}
            << "bob";
        QTest::newRow("comparison is case-sensitive")
            << QList<QStringList>{{"Unknown"}, {"hi"}}
            << QStringList{joined("Unknown"), said("Unknown", "hi")} << "Unknown";
        QTest::newRow("CR LF inside a line is kept, the last one ends it")
            << QList<QStringList>{{"alice"}, {"one\r\ntwo\r\n"}}
            << QStringList{joined("alice"), said("alice", "one\r\ntwo")} << "alice";
        QTest::newRow("a line end sent with the handle ends it")
            << QList<QStringList>{{"alice\n"}, {"hi\n"}}
            << QStringList{joined("alice"), said("alice", "hi")} << "alice";
        QTest::newRow("unknown with a line end stays unregistered")
            << QList<QStringList>{{Unknown + "\r\n"}, {"bob\r\n"}, {"hi"}}
            << QStringList{joined(Unknown), joined("bob"), said("bob", "hi")} << "bob";
        QTest::newRow("two sends together are one message")
            << QList<QStringList>{{"al", "ice"}, {"one", " two"}}
            << QStringList{joined("alice"), said("alice", "one two")} << "alice";
        QTest::newRow("non-ASCII text")
            << QList<QStringList>{{"Zoë"}, {"naïve ✓ 日本 😀"}}
            << QStringList{joined("Zoë"), said("Zoë", "naïve ✓ 日本 😀")} << "Zoë";
        QTest::newRow("empty-looking handle is taken as is")
            << QList<QStringList>{{" "}, {"x"}} << QStringList{joined(" "), said(" ", "x")} << " ";
    }

    void intake()
    {
        QFETCH(QList<QStringList>, bursts);
        QFETCH(QStringList, entries);
        QFETCH(QString, registered);
        startServer();
        QSignalSpy registrations(m_server.get(), &ChatServer::HandleRegistered);
        Peer& client = connectClient();
        for (qsizetype i = 0; i < bursts.size(); ++i) {
            // The server runs on this thread, so it reads only once the whole burst is sent.
            for (const QString& piece : bursts[i])
                QVERIFY(client.send(piece.toUtf8()));
            QTRY_COMPARE(m_records->transcript.entryCount(), i + 1);
        }
        QCOMPARE(m_records->transcript.text(), newestFirst(entries));
        QCOMPARE(calls(registrations), (QList<QVariantList>{{1, registered}}));
        QCOMPARE(m_server->Handle(1), registered);
    }

    void departure_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::addColumn<QString>("how");
        QTest::addColumn<ChatServer::Departure>("cause");
        using D = ChatServer::Departure;
        QTest::newRow("unregistered closes") << ""
                                             << "close" << D::Closed;
        QTest::newRow("registered closes") << "alice"
                                           << "close" << D::Closed;
        QTest::newRow("registered half-closes") << "alice"
                                                << "shutdown" << D::Closed;
        QTest::newRow("unregistered resets") << ""
                                             << "reset" << D::Reset;
        QTest::newRow("registered resets") << "alice"
                                           << "reset" << D::Reset;
        QTest::newRow("unregistered stops reading") << ""
                                                    << "stop reading" << D::NotReading;
        QTest::newRow("registered stops reading") << "alice"
                                                  << "stop reading" << D::NotReading;
        QTest::newRow("connection times out") << "alice"
                                              << "time out" << D::Failed;
    }

    // However a client goes, it is announced once as gone, and its slot is the next client's.
    void departure()
    {
        QFETCH(QString, handle);
        QFETCH(QString, how);
        QFETCH(ChatServer::Departure, cause);
        constexpr qsizetype Block = 8 * 1024 * 1024;
        startServer();
        const bool silent = how == "stop reading" || how == "time out";
        Peer& leaving = connectClient(silent ? 4096 : 0);
        if (!handle.isEmpty()) {
            QVERIFY(leaving.send(handle.toUtf8()));
            QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        }
        QSignalSpy departures(m_server.get(), &ChatServer::ClientLeft);
        if (silent) {
            if (how == "time out") {
                // Data the peer never takes stays unacknowledged: with a user timeout the
                // system gives the connection up, as it would for a peer gone from the network.
                const int serverSide = serverSideOf(leaving);
                QVERIFY(serverSide >= 0);
                const unsigned int timeoutMs = 200;
                QCOMPARE(setsockopt(serverSide, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeoutMs,
                                    sizeof timeoutMs),
                         0);
            } else {
                m_server->setQueuedOutputLimit(64 * 1024);
            }
            // More than the system's buffers take, so that most of it waits in the server.
            m_records->transcript.add(QString(Block, QLatin1Char('x')));
            m_server->BroadcastNext(); // its block
            if (how == "stop reading") {
                m_server->BroadcastNext(); // the round ends
                m_server->BroadcastNext(); // its turn again, with the block untaken
            }
        } else if (how == "close") {
            leaving.close();
        } else if (how == "reset") {
            leaving.reset();
        } else {
            leaving.shutdownWrite();
        }
        const QString entry = left(handle.isEmpty() ? Unknown : handle);
        QTRY_VERIFY_WITH_TIMEOUT(m_records->transcript.text().startsWith(entry + Protocol::LineEnd),
                                 20000);
        if (how == "shutdown")
            QTRY_VERIFY(leaving.pump().ended());
        QCOMPARE(departures.size(), 1);
        QCOMPARE(departures[0][0].toInt(), 1);
        QCOMPARE(departures[0][1].toString(), handle.isEmpty() ? Unknown : handle);
        QCOMPARE(departures[0][2].value<ChatServer::Departure>(), cause);
        const QString detail = departures[0][3].toString();
        QCOMPARE(detail.isEmpty(), cause != ChatServer::Departure::Failed);
        if (how == "stop reading")
            QTRY_VERIFY(leaving.pump().ended());
        // A closed slot keeps no socket: a server that once had thousands of clients would
        // otherwise hold one for each as long as it runs.
        QTRY_COMPARE(m_liveSockets, 1);

        // The slot is free again: the next client takes it, so no slot is added.
        connectClient();
        QCOMPARE(m_records->slotCount, 1);
        QCOMPARE(m_liveSockets, 2);
        QCOMPARE(m_server->Handle(1), Unknown);
        const int entries = 1 + (handle.isEmpty() ? 0 : 1) + (silent ? 1 : 0);
        QCOMPARE(m_records->transcript.entryCount(), entries);
        QCOMPARE(departures.size(), 1);
        const QString log = m_records->log.text();
        if (cause == ChatServer::Departure::Failed)
            QVERIFY2(log.startsWith("Socket error on #1 " + detail + "\r\n"), qPrintable(log));
        else
            QVERIFY2(!log.contains("Socket error"), qPrintable(log));
        QCOMPARE(log.count("Socket error"), cause == ChatServer::Departure::Failed ? 1 : 0);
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
        QTRY_COMPARE(m_records->transcript.text(), newestFirst({"e1", left(Unknown)}));
        deliverAfter("", 2, {"e1", left(Unknown)});
        deliverAfter("", -1, {});
        deliverAfter("e2", 0, {left(Unknown), "e2"});
        deliverAfter("", 2, {"e2"});
        deliverAfter("", -1, {});
    }

    void slotTakenAgainBehindTheSweepWaitsForTheNextRound()
    {
        startServer();
        connectClients(3);
        deliverAfter("e1", 0, {"e1"});
        deliverAfter("", 1, {"e1"});
        m_clients[0]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        // The newcomer takes slot 1, which this round has passed: the round goes on to slot 3
        // and ends, and the newcomer is first in the next.
        connectClient();
        deliverAfter("e2", 2, {"e1", left(Unknown), "e2"});
        deliverAfter("", -1, {});
        deliverAfter("e3", 3, {"e2", "e3"});
        deliverAfter("", 1, {left(Unknown), "e2", "e3"});
        deliverAfter("", 2, {"e3"});
        deliverAfter("", -1, {});
    }

    void slotTakenAgainAheadOfTheSweepIsServedInThatRound()
    {
        startServer();
        connectClients(3);
        deliverAfter("e1", 0, {"e1"});
        m_clients[2]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        // Slot 3 is taken again before the sweep reaches it: the newcomer's turn is this round's.
        connectClient();
        deliverAfter("e2", 1, {"e1", left(Unknown), "e2"});
        deliverAfter("", 3, {"e2"});
        deliverAfter("", -1, {});
    }

    // Clients come and go faster than one a tick on the lowest slots, as on a busy LAN; the two
    // that stay still have every entry within a round of it being made, and what the server
    // keeps of the transcript does not grow.
    void churnBelowSteadyReadersStarvesNobody()
    {
        constexpr int Churners = 4;
        constexpr int JoinsPerTick = 5; // 50 a second at the 100 ms tick
        constexpr int Ticks = 60;
        constexpr qsizetype EntryBytes = 32 * 1024;
        startServer();
        std::deque<std::unique_ptr<Peer>> churners;
        for (int i = 0; i < Churners; ++i)
            churners.push_back(connectedPeer());
        Peer& first = connectClient();
        Peer& second = connectClient();
        const std::array<Peer*, 2> steady{&first, &second};
        std::array<QByteArray, 2> received;
        const int slotCount = Churners + 2;
        // An entry reaches every connected client within (k + 1) ticks, and within one tick more
        // when it is made just after a turn.
        const int deadline = slotCount + 2;

        struct Marked {
            QByteArray marker;
            int madeAt;
        };
        std::vector<Marked> unseen[2];
        qsizetype keptMost = 0;
        for (int tick = 0; tick < Ticks && !QTest::currentTestFailed(); ++tick) {
            for (int join = 0; join < JoinsPerTick; ++join) {
                const int before = m_records->transcript.entryCount();
                churners.front()->close();
                churners.pop_front();
                QTRY_COMPARE(m_records->transcript.entryCount(), before + 1);
                churners.push_back(connectedPeer());
            }
            const QByteArray marker = "m" + QByteArray::number(tick) + "|";
            m_records->transcript.add(QString::fromLatin1(marker + QByteArray(EntryBytes, 'x')));
            for (auto& waiting : unseen)
                waiting.push_back({marker, tick});
            m_server->BroadcastNext();
            for (int reader = 0; reader < 2; ++reader) {
                // Whatever this tick sent is on its way; give it the time loopback takes.
                QTest::qWait(2);
                received[reader] += steady[reader]->pump().take();
                auto& waiting = unseen[reader];
                for (const Marked& m : waiting) {
                    if (tick - m.madeAt < deadline)
                        continue;
                    // Data in flight may still land: wait for it, but no further tick runs.
                    QTRY_VERIFY2(
                        (received[reader] += steady[reader]->pump().take()).contains(m.marker),
                        qPrintable(QStringLiteral("reader %1 lacks %2 made at tick %3, at tick %4")
                                       .arg(reader)
                                       .arg(QString::fromLatin1(m.marker))
                                       .arg(m.madeAt)
                                       .arg(tick)));
                }
                std::erase_if(waiting,
                              [&](const Marked& m) { return received[reader].contains(m.marker); });
            }
            keptMost = std::max(keptMost, m_records->transcript.keptLength());
        }
        QVERIFY(!QTest::currentTestFailed());
        // Released once a second, a block at a time: never much more than a second and a round
        // of entries, whereas 60 ticks add nearly 2 MiB.
        const qsizetype bound = 2 * TextBlock::StandardCapacity + (10 + deadline) * EntryBytes;
        QVERIFY2(keptMost <= bound,
                 qPrintable(QStringLiteral("kept %1 bytes, bound %2").arg(keptMost).arg(bound)));
    }

    // A paced round serves the clients in the same order, several a tick, and ends with its
    // last turn.
    void pacedRoundServesSeveralClientsATick_data()
    {
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<int>("clients");
        QTest::addColumn<QList<QList<int>>>("ticks"); // who is served on each tick, in order

        QTest::newRow("one tick, everyone") << 100 << 3 << QList<QList<int>>{{0, 1, 2}, {0, 1, 2}};
        QTest::newRow("two ticks") << 200 << 3 << QList<QList<int>>{{0, 1}, {2}, {0, 1}, {2}};
        QTest::newRow("three ticks, even")
            << 300 << 6 << QList<QList<int>>{{0, 1}, {2, 3}, {4, 5}, {0, 1}};
        QTest::newRow("longer than needed") << 1000 << 2 << QList<QList<int>>{{0}, {1}, {0}, {1}};
    }

    void pacedRoundServesSeveralClientsATick()
    {
        QFETCH(int, maxRoundMs);
        QFETCH(int, clients);
        QFETCH(QList<QList<int>>, ticks);
        startServer();
        m_server->setMaxRoundMs(maxRoundMs);
        connectClients(clients);
        for (int tick = 0; tick < ticks.size(); ++tick) {
            const QString entry = QStringLiteral("e%1").arg(tick);
            m_records->transcript.add(entry);
            m_server->BroadcastNext();
            QTest::qWait(30);
            for (int i = 0; i < clients; ++i) {
                const QByteArray got = m_clients[i]->pump().take();
                QVERIFY2(got.isEmpty() != ticks[tick].contains(i),
                         qPrintable(QStringLiteral("tick %1, client %2").arg(tick).arg(i)));
                if (!got.isEmpty())
                    QVERIFY2(got.startsWith(entry.toUtf8() + "\r\n"), got.constData());
            }
        }
    }

    // Paced, a line that comes while the tick so far has sent nothing goes out at once, a whole
    // tick's worth of turns as the next tick would have served them; a line that comes after the
    // tick has sent waits for the next. At its own pace nothing goes out between ticks.
    void lineInAQuietTickGoesOutAtOnceWhenPaced_data()
    {
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<int>("clients");
        // "T": a tick; "L": client 0 says a line. Then the clients that get something from it.
        QTest::addColumn<QStringList>("steps");

        QTest::newRow("own pace") << 0 << 3
                                  << QStringList{"T", "T", "L", "L", "T 2", "T", "L", "T 0"};
        QTest::newRow("paced, everyone a tick")
            << 100 << 3 << QStringList{"T",       "T", "L 0 1 2", "L", "L",
                                       "T 0 1 2", "L", "T 0 1 2", "T", "L 0 1 2"};
        // Idle ticks move the sweep on, and the line goes to the next two; the round then goes
        // on a tick at a time, and the next quiet tick lets a line out at once again.
        QTest::newRow("paced, two a tick")
            << 300 << 6 << QStringList{"T",     "T",     "L 4 5", "L", "T 0 1", "L",
                                       "T 2 3", "T 4 5", "T 0 1", "T", "L 4 5"};
    }

    void lineInAQuietTickGoesOutAtOnceWhenPaced()
    {
        QFETCH(int, maxRoundMs);
        QFETCH(int, clients);
        QFETCH(QStringList, steps);
        startServer();
        m_server->setMaxRoundMs(maxRoundMs);
        connectClients(clients);
        for (int step = 0; step < steps.size() && !QTest::currentTestFailed(); ++step) {
            QStringList words = steps[step].split(' ');
            const QString what = words.takeFirst();
            if (what == "T") {
                m_server->BroadcastNext();
            } else {
                const int before = m_records->transcript.entryCount();
                QVERIFY(m_clients[0]->send("line" + QByteArray::number(step)));
                QTRY_COMPARE(m_records->transcript.entryCount(), before + 1);
            }
            for (const QString& word : words)
                QTRY_VERIFY2(!m_clients[word.toInt()]->pump().received().isEmpty(),
                             qPrintable(QStringLiteral("step %1, client %2").arg(step).arg(word)));
            // Whatever else this step would send has gone by now.
            QTest::qWait(30);
            for (int i = 0; i < clients; ++i)
                QVERIFY2(m_clients[i]->pump().take().isEmpty() !=
                             words.contains(QString::number(i)),
                         qPrintable(QStringLiteral("step %1, client %2").arg(step).arg(i)));
        }
    }

    void newcomerJoiningMidRoundGetsOnlyLaterEntriesInOneBlock()
    {
        startServer();
        Peer& alice = connectClient();
        QVERIFY(alice.send("alice"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        deliverAfter("", 0, {joined("alice")});

        Peer& bob = connectClient();
        QVERIFY(bob.send("bob"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        QVERIFY(alice.send("hi"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 3);
        // Slot 2 was set up during the round with its flag clear, so it is served in it.
        deliverAfter("", 1, {joined("bob"), said("alice", "hi")});
        deliverAfter("", -1, {});
        deliverAfter("", 0, {joined("bob"), said("alice", "hi")});
    }

    void closedSlotIsTakenAgainAsNew()
    {
        startServer();
        QSignalSpy added(m_server.get(), &ChatServer::SlotAdded);
        connectClients(2);
        QCOMPARE(added.size(), 2);
        QVERIFY(m_clients[0]->send("alice"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        deliverAfter("", 0, {joined("alice")});
        m_clients[0]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);

        QSignalSpy connected(m_server.get(), &ChatServer::ClientConnected);
        QVERIFY(connectClient().isOpen());
        QCOMPARE(calls(connected), (QList<QVariantList>{{1}}));
        QCOMPARE(added.size(), 2);
        QCOMPARE(m_records->slotCount, 2);
        // The handle is "unknown" again, so the first message registers a new one.
        QVERIFY(m_clients[2]->send("carol"));
        QTRY_COMPARE(m_records->transcript.text(),
                     newestFirst({joined("alice"), left("alice"), joined("carol")}));
        // Carol sits on slot 1, which this round has passed: she is first in the next, and gets
        // nothing from before she connected.
        const int carol = 2;
        deliverAfter("", 1, {joined("alice"), left("alice"), joined("carol")});
        deliverAfter("", -1, {});
        deliverAfter("", carol, {joined("carol")});
    }

    void slotCapRefusesFurtherClients()
    {
        startServer(3);
        QSignalSpy added(m_server.get(), &ChatServer::SlotAdded);
        connectClients(3);
        Peer refused(m_server->ListeningPort());
        QVERIFY(refused.isOpen());
        // It speaks before it is greeted, and still reads why, and an orderly end after it.
        QVERIFY(refused.send("dave"));
        QTRY_VERIFY(refused.pump().ended());
        QCOMPARE(refused.received(), Wire::refusal(Protocol::ServerFull));
        QVERIFY(!refused.endedByReset());
        QCOMPARE(m_records->log.text(),
                 QStringLiteral("Connection refused: all 3 connection slots are in use\r\n"
                                "Server is Listening on port %1\r\n")
                     .arg(m_server->ListeningPort()));
        QCOMPARE(m_records->transcript.text(), QString());
        QCOMPARE(m_records->slotCount, 3);
        QCOMPARE(calls(added), (QList<QVariantList>{{1}, {2}, {3}}));

        // The refusal costs nothing: once a slot is free a client gets it.
        m_clients[1]->close();
        QTRY_COMPARE(m_records->transcript.text(), newestFirst({left(Unknown)}));
        connectClient();
        QCOMPARE(m_records->slotCount, 3);
    }

    void listenFailure_data()
    {
        QTest::addColumn<bool>("portInUse");
        QTest::addColumn<QStringList>("addresses");
        QTest::addColumn<QString>("description");
        QTest::newRow("port in use") << true << QStringList() << "Address already in use";
        QTest::newRow("an address the machine lacks")
            << false << QStringList{"192.0.2.1"} << "This machine has no address 192.0.2.1";
    }

    void listenFailure()
    {
        QFETCH(bool, portInUse);
        QFETCH(QStringList, addresses);
        QFETCH(QString, description);
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        m_server = std::make_unique<ChatServer>(
            *m_records, portInUse ? quint16(blocker.port()) : quint16(0), SocketControl::Kind());
        QSignalSpy logged(m_server.get(), &ChatServer::ServerLogAdded);
        QVERIFY(!m_server->Listen(addresses));
        QCOMPARE(m_server->ListenError(), description);
        const QString entry = "Socket error on #0 " + description;
        QVERIFY(logged.wait());
        QCOMPARE(calls(logged), (QList<QVariantList>{{entry}}));
        QCOMPARE(m_records->log.text(), entry + "\r\n");
        QTest::qWait(100);
        QCOMPARE(m_records->log.text(), entry + "\r\n");
    }

    // A port above 32767, past what the port global holds signed, is listened on as given and
    // read back as it is.
    void listensOnAPortAbove32767()
    {
        const int port = freeHighPort();
        QVERIFY(port > 32767);
        m_server = std::make_unique<ChatServer>(*m_records, quint16(port), SocketControl::Kind());
        QVERIFY2(m_server->Listen(), qPrintable(m_server->ListenError()));
        QCOMPARE(int(m_server->ListeningPort()), port);
        QCOMPARE(m_records->log.text(),
                 QStringLiteral("Server is Listening on port %1\r\n").arg(port));
        Peer client(port);
        QTRY_COMPARE(client.pump().received(), Wire::welcome());
    }

    void closeAllLetsTheLastBlockOutAndEndsEveryConnection()
    {
        startServer();
        const int port = m_server->ListeningPort();
        connectClients(3);
        QVERIFY(m_clients[0]->send("alice"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 1);
        m_clients[2]->close();
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        m_server->BroadcastNext();
        m_server->CloseAll();
        QTRY_VERIFY(m_clients[0]->pump().ended());
        QTRY_VERIFY(m_clients[1]->pump().ended());
        QCOMPARE(m_clients[0]->received(), block({joined("alice"), left(Unknown)}));
        QCOMPARE(m_clients[1]->received(), QByteArray());
        QVERIFY(!Peer(port).isOpen());
        QTRY_COMPARE(m_liveSockets, 1);
    }

private:
    void startServer(int capacity = ChatServer::DefaultSlotCapacity)
    {
        m_liveSockets = 0;
        const auto counted = [this](int index) {
            std::unique_ptr<Socket> socket = SocketControl::Make(index);
            ++m_liveSockets;
            connect(socket.get(), &QObject::destroyed, this, [this] { --m_liveSockets; });
            return socket;
        };
        m_server = std::make_unique<ChatServer>(
            *m_records, 0, SocketKind{counted, SocketControl::ReadAheadBytes}, capacity);
        QVERIFY(m_server->Listen());
        QVERIFY(m_server->ListeningPort() > 0);
    }

    // The slot is set up once the welcome text, sent on accepting, has arrived; it is taken away
    // so that what follows is what the scheduler sends.
    std::unique_ptr<Peer> connectedPeer(int receiveBuffer = 0)
    {
        auto peer = std::make_unique<Peer>(m_server->ListeningPort(), Peer::Options{receiveBuffer});
        [&] { QTRY_COMPARE(peer->pump().received(), Wire::welcome()); }();
        peer->take();
        return peer;
    }

    Peer& connectClient(int receiveBuffer = 0)
    {
        m_clients.push_back(connectedPeer(receiveBuffer));
        return *m_clients.back();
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
            m_records->transcript.add(entry);
        m_server->BroadcastNext();
        const QByteArray expected = block(oldestFirst);
        if (receiver >= 0)
            QTRY_COMPARE(m_clients[receiver]->pump().received(), expected);
        QTest::qWait(30);
        for (int i = 0; i < int(m_clients.size()); ++i) {
            if (m_clients[i]->isOpen())
                QCOMPARE(m_clients[i]->pump().take(), i == receiver ? expected : QByteArray());
        }
    }

    std::unique_ptr<OwnRecords> m_records = std::make_unique<OwnRecords>();
    std::unique_ptr<ChatServer> m_server;
    std::vector<std::unique_ptr<Peer>> m_clients;
    // The sockets the server has made and not let go yet, its listener's among them.
    int m_liveSockets = 0;
};

QTEST_GUILESS_MAIN(TestChatServer)
#include "tst_chat_server.moc"
