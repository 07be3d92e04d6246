/*
 * Drives the intake governor by hand: each test opens stub sockets in a table, reports amounts
 * read through Take, and checks which slots are paused and what their sockets were told. The
 * budgets are picked so that one limit acts at a time, the slot's own or the room's. A refill rate
 * of 1 a second keeps elapsed time out of the result, while 1,000,000 a second lets a pause end
 * within the test.
 */
#include "chat/delivery_round.h"
#include "chat/intake_governor.h"
#include "chat/newest_first_text.h"
#include "chat/slot_table.h"
#include "support/stub_slots.h"

#include <QSignalSpy>
#include <QtTest>

namespace {
// Zero for the rate and burst, or for the round, lifts that limit, so a test names only the
// budgets it is about. Designated initialisers must follow the order of these fields.
struct Budgets {
    qint64 readAhead = 100;
    qint64 perSecond = 0;
    qint64 burst = 0;
    qint64 perRound = 0;
};

struct Fixture : StubSlots {
    NewestFirstText transcript;
    QElapsedTimer clock;
    DeliveryRound round{table, transcript};
    // Declared last because it is built from the round and the clock, and members are constructed
    // in declaration order.
    IntakeGovernor governor;

    Fixture(int clients, const Budgets& budgets)
        : governor(table, round, clock, budgets.readAhead, budgets.perSecond, budgets.burst,
                   budgets.perRound)
    {
        clock.start();
        for (int i = 0; i < clients; ++i) {
            const int slot = table.addSlot();
            table.open(slot, {}).Accept(0);
            table[slot].intake = governor.fullBudget();
            round.slotOpened(slot);
        }
    }

    StubSocket& socket(int slot) { return static_cast<StubSocket&>(*table.sktConnection(slot)); }
};
} // namespace

// Who is left unread and when it is read again: each client by its own budget, all of them by
// the room's, where each talker still adds its share.
class TestIntakeGovernor : public QObject {
    Q_OBJECT
private slots:
    void slotOverItsBudgetIsPausedUntilItRefills()
    {
        Fixture f(2, {.perSecond = 1'000'000, .burst = 1000});
        QSignalSpy throttled(&f.governor, &IntakeGovernor::Throttled);
        f.governor.Take(1, 500);
        QVERIFY(!f.governor.Paused(1));
        // 500 + 600 passes the burst of 1000 by 100, a shortage that the rate of 1,000,000 a
        // second makes good in about 0.1 ms.
        f.governor.Take(1, 600);
        QVERIFY(f.governor.Paused(1));
        QVERIFY(f.socket(1).paused);
        f.governor.Take(1, 10); // already read before the pause took hold
        QCOMPARE(throttled.size(), 1);
        QCOMPARE(throttled.first().first().toInt(), 1);
        QVERIFY(!f.governor.Paused(2));
        QTRY_VERIFY(!f.governor.Paused(1));
        QVERIFY(!f.socket(1).paused);
        QCOMPARE(f.socket(2).resumes, 0);
    }

    void pauseTheSocketRefusesLeavesTheSlotRead()
    {
        Fixture f(1, {.perSecond = 1'000'000, .burst = 1000});
        QSignalSpy throttled(&f.governor, &IntakeGovernor::Throttled);
        f.socket(1).refusesPause = true;
        // The slot is 1000 over its burst, yet Paused has to follow what the socket did: a refused
        // pause is neither recorded nor signalled.
        f.governor.Take(1, 2000);
        QVERIFY(!f.governor.Paused(1));
        QCOMPARE(throttled.size(), 0);
    }

    void newBudgetReadsEveryPausedSlotAgain()
    {
        Fixture f(3, {.perSecond = 1, .burst = 1000});
        // Slots 1 and 3 are each 1000 over; at 1 a second that takes over a quarter of an hour to
        // refill, so only setBudget can explain their resuming.
        f.governor.Take(1, 2000);
        f.governor.Take(3, 2000);
        QVERIFY(f.governor.Paused(1) && f.governor.Paused(3));
        f.governor.setBudget(0, 0);
        for (const int slot : {1, 3}) {
            QVERIFY(!f.governor.Paused(slot));
            QVERIFY(!f.socket(slot).paused);
            QCOMPARE(f.socket(slot).resumes, 1);
        }
        f.governor.Take(2, 1'000'000);
        QVERIFY(!f.governor.Paused(2));
    }

    void newBudgetStartsEveryClientFull()
    {
        Fixture f(1, {.perSecond = 1, .burst = 1000});
        f.governor.Take(1, 900);
        f.governor.setBudget(1, 1000);
        // 900 + 900 would pass the burst of 1000, so staying unpaused shows that setBudget
        // refilled the slot.
        f.governor.Take(1, 900);
        QVERIFY(!f.governor.Paused(1));
    }

    void closedSlotIsNoLongerPaused()
    {
        Fixture f(1, {.perSecond = 1, .burst = 1000});
        f.governor.Take(1, 2000);
        f.governor.slotClosed(1);
        QVERIFY(!f.governor.Paused(1));
    }

    void lowRoomLetsEachTalkerAddItsShare_data()
    {
        QTest::addColumn<qint64>("readAhead");
        QTest::addColumn<bool>("pausedAfterTwoLines");
        QTest::newRow("share of 100: the second line passes it") << qint64(100) << true;
        QTest::newRow("share of 1,000: both lines within it") << qint64(1000) << false;
    }

    void lowRoomLetsEachTalkerAddItsShare()
    {
        QFETCH(qint64, readAhead);
        QFETCH(bool, pausedAfterTwoLines);
        Fixture f(2, {.readAhead = readAhead, .perRound = 1000});
        // Slot 2 alone uses up the room's 1000, so from here slot 1 is held to its read-ahead
        // share: 50 is within 100, 50 + 60 = 110 is not, but 110 is within 1000.
        f.governor.Take(2, 5000);
        QVERIFY(f.governor.Paused(2));
        f.governor.Take(1, 50);
        QVERIFY(!f.governor.Paused(1));
        f.governor.Take(1, 60);
        QCOMPARE(f.governor.Paused(1), pausedAfterTwoLines);
    }

    void unlimitedRoomPausesNobody()
    {
        Fixture f(1, {.perRound = 0});
        f.governor.Take(1, 100'000'000);
        QVERIFY(!f.governor.Paused(1));
    }
};

QTEST_GUILESS_MAIN(TestIntakeGovernor)
#include "tst_intake_governor.moc"
