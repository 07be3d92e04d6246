/*
 * Checks how a slot table hands out, closes and reuses the numbered places of connected clients,
 * with stub sockets instead of a network. Slot 0 belongs to the listener and clients start at 1,
 * so 0 can also mean that no slot was given. Each test builds its own fixture, lets clients in
 * through it, closes slots or raises socket events by hand, then compares the table's answers with
 * the sockets made and the events logged.
 */
#include "chat/protocol_texts.h"
#include "chat/slot_table.h"
#include "support/stub_socket.h"

#include <QPointer>
#include <QtTest>
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>

namespace {
// What the table's sockets raised, and what to do on a peer's leaving.
struct EventLog : SocketEvents {
    QList<int> arrivals;
    // Starts as a function that does nothing, because calling an empty std::function would throw.
    std::function<void(int)> onPeerClosed = [](int) {};
    void ConnectionRequest(int, quint64) override {}
    void DataArrival(int index) override { arrivals.append(index); }
    void PeerClosed(int index) override { onPeerClosed(index); }
    void Error(int, const SocketError&) override {}
};

PeerHost hostAt(const char* ipv4)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &address.sin_addr);
    return PeerHost::of(reinterpret_cast<const sockaddr*>(&address));
}

struct Fixture {
    // Declared before the table, as are the events and the maker: members are built in order of
    // declaration, and the table's constructor is handed all three. The 7 shows that building the
    // table resets the count.
    qint32 slotCount = 7; // left over from an earlier server
    EventLog events;
    StubSocket::Maker maker;
    SlotTable table;

    explicit Fixture(int capacity = 32767) : table(slotCount, maker(), events, capacity) {}

    // A newcomer takes its slot as the server gives it one; 0 when the table is full.
    int admit(const PeerHost& host = {})
    {
        // Closed slots come first; capacity matters only when there are none, so a table at its
        // limit still takes a newcomer once someone has left.
        int slot = table.takeClosedSlot();
        if (slot == 0) {
            if (table.full())
                return 0;
            slot = table.addSlot();
        }
        table.open(slot, host).Accept(0);
        return slot;
    }
};
} // namespace

// The slots: which one a newcomer gets, what a closed one keeps, whose events go where and how
// many one host may hold.
class TestSlotTable : public QObject {
    Q_OBJECT
private slots:
    void startsOverWithTheListenersSlot()
    {
        Fixture f;
        QCOMPARE(f.slotCount, 0);
        QCOMPARE(f.table.count(), 0);
        QCOMPARE(f.maker.made.size(), size_t(1));
        QCOMPARE(&f.table.listener(), f.maker.made[0]);
        QCOMPARE(f.table.listener().Index(), 0);
    }

    void newcomerTakesTheLowestClosedSlot_data()
    {
        QTest::addColumn<int>("opened");
        QTest::addColumn<QList<int>>("closed");
        QTest::addColumn<QList<int>>("takenNext");
        QTest::newRow("none closed: new slots") << 3 << QList<int>{} << QList<int>{4, 5};
        QTest::newRow("one closed, then a new one") << 3 << QList<int>{2} << QList<int>{2, 4};
        // Five slots are opened and 4, 1 and 3 closed. The next three newcomers get 1, 3 and 4,
        // and the fourth finds none closed and gets the new slot 6.
        QTest::newRow("lowest first, whatever the order closed")
            << 5 << QList<int>{4, 1, 3} << QList<int>{1, 3, 4, 6};
        QTest::newRow("across words of slots")
            << 130 << QList<int>{129, 66, 3} << QList<int>{3, 66, 129, 131};
    }

    void newcomerTakesTheLowestClosedSlot()
    {
        QFETCH(int, opened);
        QFETCH(QList<int>, closed);
        QFETCH(QList<int>, takenNext);
        Fixture f;
        for (int i = 1; i <= opened; ++i)
            QCOMPARE(f.admit(), i);
        for (const int slot : closed)
            f.table.close(slot);
        QCOMPARE(f.table.openCount(), opened - int(closed.size()));
        QList<int> taken;
        for (qsizetype i = 0; i < takenNext.size(); ++i)
            taken.append(f.admit());
        QCOMPARE(taken, takenNext);
        QCOMPARE(f.slotCount, f.table.count());
        // Holds because each row admits at least as many newcomers as it closed slots: in the
        // second row 3 opened less 1 closed plus 2 taken gives 4 open of 4.
        QCOMPARE(f.table.openCount(), f.table.count());
    }

    void closedSlotOpenedAnywayIsLeftToItsClient()
    {
        Fixture f;
        f.admit();
        f.admit();
        f.table.close(1);
        f.table.close(2);
        // Opens slot 1 without taking it first. It must then stop counting as closed, or a
        // newcomer would be given a slot in use.
        f.table.open(1, {}).Accept(0);
        QCOMPARE(f.table.takeClosedSlot(), 2);
        // Slot 2 was never opened, yet it is not offered twice: taking a slot claims it at once.
        QCOMPARE(f.table.takeClosedSlot(), 0);
    }

    void closedSlotKeepsNeitherSocketNorHandle()
    {
        Fixture f;
        const int slot = f.admit();
        QCOMPARE(f.table.Handles(slot), Protocol::UnknownHandle);
        QCOMPARE(f.table.state(slot), SocketState::Connected);
        f.table.Handles(slot) = QStringLiteral("alice");
        f.table.close(slot);
        QVERIFY(f.table.Handles(slot).isEmpty());
        QVERIFY(!f.table.sktConnection(slot));
        QCOMPARE(f.table.state(slot), SocketState::Closed);
        QCOMPARE(f.admit(), slot);
        QCOMPARE(f.table.Handles(slot), Protocol::UnknownHandle);
        // made[0] is the listener's socket, so made[1] is the one the first client had; reopening
        // must not bring it back.
        QVERIFY(f.table.sktConnection(slot) != f.maker.made[1]);
    }

    void eventsReachTheHandlerAndAClosedSocketOutlivesItsOwnEvent()
    {
        Fixture f;
        f.admit();
        f.admit();
        // Raised in the opposite order to the sockets' making, so the log shows that each event
        // carries its own socket's index.
        f.maker.made[2]->raiseDataArrivalNow();
        f.maker.made[1]->raiseDataArrivalNow();
        QCOMPARE(f.events.arrivals, (QList<int>{2, 1}));

        QPointer<Socket> closing = f.table.sktConnection(1);
        bool aliveAfterClose = false;
        // Closes the slot from inside the socket's own event, where destroying the socket at once
        // would leave the code still raising that event with a dead object.
        f.events.onPeerClosed = [&](int index) {
            f.table.close(index);
            aliveAfterClose = !closing.isNull();
        };
        f.maker.made[1]->raisePeerClosedNow();
        QVERIFY(aliveAfterClose);
        QVERIFY(closing);
        // No event loop runs here, so the postponed deletion happens only when posted events are
        // delivered by hand. The QPointer turns null once the socket is gone.
        QCoreApplication::sendPostedEvents();
        QVERIFY(!closing);
        QVERIFY(f.table.sktConnection(2));
    }

    void oneHostHoldsAtMostItsShare()
    {
        Fixture f;
        f.table.perAddress().setLimit(2);
        const PeerHost crowd = hostAt("192.0.2.7");
        const PeerHost other = hostAt("192.0.2.8");
        QVERIFY(f.table.perAddress().admits(crowd));
        const int first = f.admit(crowd);
        f.admit(crowd);
        QVERIFY(!f.table.perAddress().admits(crowd));
        QVERIFY(f.table.perAddress().admits(other));
        QVERIFY(f.table.perAddress().admits(hostAt("127.0.0.1")));
        // With a limit of 2, the host holds 2 and is refused; closing one leaves it 1, so it is
        // admitted again.
        f.table.close(first);
        QVERIFY(f.table.perAddress().admits(crowd));
    }

    void fullAtCapacityUntilASlotCloses()
    {
        // The capacity counts clients only: slots 1 and 2 both fit beside the listener's.
        Fixture f(2);
        QCOMPARE(f.admit(), 1);
        QVERIFY(!f.table.full());
        QCOMPARE(f.admit(), 2);
        QVERIFY(f.table.full());
        QCOMPARE(f.admit(), 0);
        QCOMPARE(f.table.count(), 2);
        f.table.close(1);
        QCOMPARE(f.admit(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSlotTable)
#include "tst_slot_table.moc"
