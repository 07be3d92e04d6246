/*
 * Runs a delivery round tick by tick over stub sockets and checks which slot is served when, and
 * with what text. The fixture joins a slot table, a transcript and the round; its tick() finds out
 * who was served by comparing the stubs' send counts before and after. Ticks are called directly,
 * so no test waits for real time. With a maximum round of 0 the round goes at its own pace, one
 * client a tick and an empty tick at the end; otherwise enough clients share a tick to keep within
 * the maximum.
 */
#include "chat/delivery_round.h"
#include "chat/newest_first_text.h"
#include "chat/slot_table.h"
#include "support/stub_slots.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// The table comes from the base and the transcript is declared before the round, so both exist
// when the round is built on them and outlive it.
struct Fixture : StubSlots {
    NewestFirstText transcript;
    DeliveryRound round{table, transcript};

    explicit Fixture(int clients, int maxRoundMs = 0)
    {
        round.setMaxRoundMs(maxRoundMs);
        for (int i = 0; i < clients; ++i)
            open(table.addSlot());
    }

    // Also reopens a closed slot. The slot is marked as having had the whole transcript so far, so
    // a newcomer is owed only later lines. The round is told last, when socket and position are in
    // place.
    StubSocket& open(int slot)
    {
        Socket& socket = table.open(slot, {});
        socket.Accept(0);
        table[slot].lastSent = transcript.length();
        round.slotOpened(slot);
        return static_cast<StubSocket&>(socket);
    }

    // The reverse of open(): the round hears of it while the slot still has its socket.
    void close(int slot)
    {
        round.slotClosed(slot);
        table.close(slot);
    }

    // Only for a slot that is open, as the socket is dereferenced unchecked.
    StubSocket& socket(int slot) { return static_cast<StubSocket&>(*table.sktConnection(slot)); }

    // The slots served by one tick, as "1 2 3"; "" for a tick that ends the round.
    QString tick()
    {
        // Slots count from 1 and the list from 0, hence slot - 1 below. A slot without a socket
        // still takes an entry, which keeps the two in step.
        QList<int> before;
        for (int slot = 1; slot <= table.count(); ++slot)
            before.append(table.sktConnection(slot) ? socket(slot).sends : 0);
        round.Tick();
        QStringList served;
        for (int slot = 1; slot <= table.count(); ++slot)
            if (table.sktConnection(slot) && socket(slot).sends != before[slot - 1])
                served.append(QString::number(slot));
        return served.join(u' ');
    }

    QStringList ticks(int count)
    {
        QStringList served;
        for (int i = 0; i < count; ++i)
            served.append(tick());
        return served;
    }
};
} // namespace

// The turns: who is served on which tick at either pace, what a turn sends, and when a paced
// tick comes early.
class TestDeliveryRound : public QObject {
    Q_OBJECT
private slots:
    void turnsGoInSlotOrder_data()
    {
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<int>("clients");
        QTest::addColumn<QStringList>("served");
        QTest::newRow("own pace: a tick a client, one to end the round")
            << 0 << 3 << QStringList{"1", "2", "3", "", "1", "2"};
        QTest::newRow("own pace, nobody there") << 0 << 0 << QStringList{"", ""};
        QTest::newRow("paced to a tick: everyone every tick")
            << 100 << 3 << QStringList{"1 2 3", "1 2 3"};
        // Two ticks for three clients means two a tick: "1 2", then "3". The next tick starts over
        // at 1, with no empty tick between.
        QTest::newRow("paced to two ticks: the round ends with its last turn")
            << 200 << 3 << QStringList{"1 2", "3", "1 2", "3"};
        // At 100 ms a tick a second has ten ticks, so 25 clients need three a tick. The ninth tick
        // has only slot 25 left, and the tenth begins a new round.
        QTest::newRow("paced to a second")
            << 1000 << 25 << QStringList{"1 2 3",    "4 5 6",    "7 8 9",    "10 11 12", "13 14 15",
                                         "16 17 18", "19 20 21", "22 23 24", "25",       "1 2 3"};
    }

    // No line is ever added here, so a turn has to reach the socket's send count even when there
    // is nothing new for the client.
    void turnsGoInSlotOrder()
    {
        QFETCH(int, maxRoundMs);
        QFETCH(int, clients);
        QFETCH(QStringList, served);
        Fixture f(clients, maxRoundMs);
        QCOMPARE(f.ticks(int(served.size())), served);
    }

    // After two ticks the sweep is past slot 1, so the client reopened there waits for the next
    // round. The new slot 4 lies ahead and is still served in this one.
    void newcomerBehindTheSweepWaitsForTheNextRound()
    {
        Fixture f(3);
        QCOMPARE(f.ticks(2), (QStringList{"1", "2"}));
        f.close(1);
        f.open(1);
        f.open(f.table.addSlot());
        QCOMPARE(f.ticks(4), (QStringList{"3", "4", "", "1"}));
    }

    // Slot 2 stays in the table but takes no turn, and no tick is spent on it: 3 follows 1
    // directly.
    void slotNotConnectedIsPassedOver()
    {
        Fixture f(3);
        f.socket(2).state = SocketState::PeerClosed;
        QCOMPARE(f.ticks(4), (QStringList{"1", "3", "", "1"}));
    }

    void eachTurnSendsWhatTheClientHasNotHad()
    {
        Fixture f(2);
        f.transcript.add(QStringLiteral("alice:: one"));
        f.tick();
        QCOMPARE(f.socket(1).sent, QByteArray("alice:: one\r\n"));
        f.transcript.add(QStringLiteral("bob:: two"));
        // Two ticks: slot 2 gets both lines in one send, newest first, and then the empty tick
        // ends the round. The tick after that is slot 1's again, and it adds only the line slot 1
        // lacks.
        f.ticks(2);
        QCOMPARE(f.socket(2).sent, QByteArray("bob:: two\r\nalice:: one\r\n"));
        f.tick();
        QCOMPARE(f.socket(1).sent, QByteArray("alice:: one\r\nbob:: two\r\n"));
        QCOMPARE(f.table.LastSent(1), f.transcript.length());
    }

    // The limit itself is still allowed: 1000 queued passes and 1001 is reported.
    void clientNotReadingIsReported_data()
    {
        QTest::addColumn<qint64>("queued");
        QTest::addColumn<bool>("reported");
        QTest::newRow("at the limit") << qint64(1000) << false;
        QTest::newRow("past it") << qint64(1001) << true;
    }

    void clientNotReadingIsReported()
    {
        QFETCH(qint64, queued);
        QFETCH(bool, reported);
        Fixture f(2);
        f.round.setQueuedOutputLimit(1000);
        f.socket(1).queued = queued;
        QSignalSpy notReading(&f.round, &DeliveryRound::NotReading);
        f.transcript.add(QStringLiteral("alice:: one"));
        f.tick();
        QCOMPARE(notReading.size(), reported ? 1 : 0);
        if (reported)
            QCOMPARE(notReading.first().first().toInt(), 1);
        // A reported client is sent nothing on that turn, so its queue does not grow further.
        QCOMPARE(f.socket(1).sends, reported ? 0 : 1);
    }

    void roundLength_data()
    {
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<int>("clients");
        QTest::addColumn<int>("turns");
        QTest::addColumn<int>("ticks");
        QTest::newRow("own pace, empty") << 0 << 0 << 1 << 1;
        QTest::newRow("own pace") << 0 << 5 << 1 << 6;
        QTest::newRow("paced, empty") << 100 << 0 << 1 << 1;
        QTest::newRow("paced to a tick") << 100 << 10 << 10 << 1;
        // 150 ms holds only one whole tick of 100 ms, so all ten clients share it.
        QTest::newRow("paced under two ticks: one") << 150 << 10 << 10 << 1;
        // Ten ticks for 25 clients make three turns a tick, and those are through in nine ticks,
        // so the round is shorter than its maximum.
        QTest::newRow("paced to a second") << 1000 << 25 << 3 << 9;
    }

    void roundLength()
    {
        QFETCH(int, maxRoundMs);
        QFETCH(int, clients);
        QFETCH(int, turns);
        QFETCH(int, ticks);
        Fixture f(clients, maxRoundMs);
        QCOMPARE(f.round.turnsThisTick(), turns);
        QCOMPARE(f.round.roundNs(), qint64(ticks) * DeliveryRound::TickMs * 1'000'000);
    }

    void closedSlotsAreNotCountedInTheRound()
    {
        Fixture f(5);
        f.close(2);
        f.close(4);
        // Three of five slots are left: three ticks for them and one to end the round.
        QCOMPARE(f.round.roundNs(), qint64(4) * DeliveryRound::TickMs * 1'000'000);
    }

    void lineInAQuietTickGoesOutAtOnceWhenPaced_data()
    {
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<bool>("tickSentFirst");
        QTest::addColumn<QString>("servedEarly");
        QTest::newRow("own pace: waits for the tick") << 0 << false << "";
        QTest::newRow("paced, quiet tick: at once") << 200 << false << "1 2";
        QTest::newRow("paced, the tick has sent: waits") << 200 << true << "";
    }

    void lineInAQuietTickGoesOutAtOnceWhenPaced()
    {
        QFETCH(int, maxRoundMs);
        QFETCH(bool, tickSentFirst);
        QFETCH(QString, servedEarly);
        Fixture f(4, maxRoundMs);
        QTimer timer;
        f.round.setTickTimer(&timer);
        if (tickSentFirst) {
            f.transcript.add(QStringLiteral("alice:: one"));
            f.tick();
        }
        QList<int> before;
        for (int slot = 1; slot <= 4; ++slot)
            before.append(f.socket(slot).sends);
        f.transcript.add(QStringLiteral("bob:: two"));
        f.round.LineArrived();
        // The second call must not bring a second early tick, which would serve 3 and 4 as well.
        f.round.LineArrived();
        QCoreApplication::sendPostedEvents();
        QStringList served;
        for (int slot = 1; slot <= 4; ++slot)
            if (f.socket(slot).sends != before[slot - 1])
                served.append(QString::number(slot));
        QCOMPARE(served.join(u' '), servedEarly);
    }

    // The early tick is already asked for when the regular one runs and sends the line to 1 and 2.
    // The posted one must then do nothing, or slots 3 and 4 would get their turn ahead of time.
    void earlyTickIsDroppedOnceTheTickHasSent()
    {
        Fixture f(4, 200);
        f.transcript.add(QStringLiteral("alice:: one"));
        f.round.LineArrived();
        QCOMPARE(f.tick(), QStringLiteral("1 2"));
        QCoreApplication::sendPostedEvents();
        QCOMPARE(f.socket(3).sends, 0);
        QCOMPARE(f.tick(), QStringLiteral("3 4"));
    }

    void tickTimerKeepsTheTicksRhythm()
    {
        Fixture f(1);
        QTimer timer;
        f.round.setTickTimer(&timer);
        QCOMPARE(timer.interval(), DeliveryRound::TickMs);
        // Qt's default coarse timer may be off by up to five percent of the interval.
        QCOMPARE(timer.timerType(), Qt::PreciseTimer);
    }
};

QTEST_GUILESS_MAIN(TestDeliveryRound)
#include "tst_delivery_round.moc"
