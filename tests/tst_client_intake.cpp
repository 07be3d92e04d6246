#include "chat/client_intake.h"
#include "support/stub_socket.h"

#include <QTest>

namespace {
constexpr qint64 Second = 1'000'000'000;
// What the burst holds, in the UTF-16 code units the client counts.
constexpr qint64 BurstUnits = ClientIntake::BurstBytes / 2;

struct Fixture {
    Fixture() { socket.state = SocketState::Connected; }
    StubSocket socket{0};
    qint64 now = 5 * Second;
    ClientIntake intake{socket, [this] { return now; }};
};
} // namespace

class TestClientIntake : public QObject {
    Q_OBJECT
private slots:
    // Text that fits the burst is read as it comes; the unit that spends it pauses reading.
    void pausesOnceTheBurstIsSpent_data()
    {
        QTest::addColumn<QList<qint64>>("reads");
        QTest::addColumn<bool>("paused");
        QTest::newRow("one under") << QList<qint64>{BurstUnits - 1} << false;
        QTest::newRow("all of it at once") << QList<qint64>{BurstUnits} << true;
        QTest::newRow("by small reads") << QList<qint64>(1024, BurstUnits / 1024) << true;
        QTest::newRow("one read past it") << QList<qint64>{BurstUnits + 4096} << true;
    }

    void pausesOnceTheBurstIsSpent()
    {
        QFETCH(QList<qint64>, reads);
        QFETCH(bool, paused);
        Fixture fixture;
        for (const qint64 units : reads)
            fixture.intake.Took(units);
        QCOMPARE(fixture.socket.paused, paused);
        QCOMPARE(fixture.intake.Paused(), paused);
    }

    // Text that keeps coming at the rate or below is never paused, however long it lasts.
    void theRateItselfIsNeverPaused()
    {
        Fixture fixture;
        const qint64 perTenth = ClientIntake::BytesPerSecond / 2 / 10;
        for (int tenth = 0; tenth < 600; ++tenth) {
            fixture.intake.Took(perTenth);
            fixture.now += Second / 10;
        }
        QVERIFY(!fixture.socket.paused);
    }

    // Paused, it reads again only once the budget has come back, and then once.
    void resumesOnlyWhenTheBudgetIsBack()
    {
        Fixture fixture;
        fixture.intake.Took(BurstUnits);
        QVERIFY(fixture.socket.paused);
        // The resume falls due after a quarter second by this clock, which stands still.
        QTest::qWait(400);
        QVERIFY(fixture.socket.paused);
        QCOMPARE(fixture.socket.resumes, 0);
        fixture.now += Second;
        QTRY_VERIFY(!fixture.socket.paused);
        QCOMPARE(fixture.socket.resumes, 1);
        QVERIFY(!fixture.intake.Paused());
    }

    // A new connection starts with the whole burst and is not paused by the last one's reads.
    void restartGivesTheWholeBurst()
    {
        Fixture fixture;
        fixture.intake.Took(BurstUnits);
        QVERIFY(fixture.intake.Paused());
        fixture.intake.Restart(fixture.socket);
        QVERIFY(!fixture.intake.Paused());
        fixture.socket.paused = false; // the new connection reads by itself
        fixture.intake.Took(BurstUnits - 1);
        QVERIFY(!fixture.socket.paused);
        QTest::qWait(400);
        QCOMPARE(fixture.socket.resumes, 0);
    }

    // A socket that cannot pause is closing: nothing is waited for.
    void aRefusedPauseWaitsForNothing()
    {
        Fixture fixture;
        fixture.socket.refusesPause = true;
        fixture.intake.Took(BurstUnits);
        QVERIFY(!fixture.intake.Paused());
        fixture.now += Second;
        QTest::qWait(400);
        QCOMPARE(fixture.socket.resumes, 0);
    }
};

QTEST_GUILESS_MAIN(TestClientIntake)
#include "tst_client_intake.moc"
