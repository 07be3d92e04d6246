// However a client goes, with or without text in flight either way, what it sent last arrives
// once, its departure is announced once, and its slot is free for the next client.
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QtTest>
#include <memory>

using Wire::joined;
using Wire::left;
using Wire::said;

namespace {
enum class Departure { Close, CloseAfterData, Reset, ResetAfterData, CloseWithUnreadData };
} // namespace
Q_DECLARE_METATYPE(Departure)

class TestFaultDepartures : public QObject {
    Q_OBJECT
private slots:
    void departure_data()
    {
        QTest::addColumn<Departure>("departure");
        QTest::newRow("orderly close") << Departure::Close;
        QTest::newRow("close after data") << Departure::CloseAfterData;
        QTest::newRow("reset") << Departure::Reset;
        QTest::newRow("reset after data") << Departure::ResetAfterData;
        QTest::newRow("close with unread data") << Departure::CloseWithUnreadData;
    }

    // Two slots, one of them the observer's: each newcomer gets in only if the slot of the
    // client before it was freed.
    void departure()
    {
        QFETCH(Departure, departure);
        constexpr int Rounds = 3;
        HarnessServer server({QStringLiteral("--slots"), QStringLiteral("2")});
        QVERIFY(server.port() > 0);
        Observer observer(server.port());
        const auto waitFor = [&](const std::function<bool()>& done) {
            return pumpUntil({&observer}, done, 10000);
        };
        QVERIFY(waitFor([&] { return observer.reader.welcomed(); }));
        QVERIFY(observer.send("observer"));
        QVERIFY(waitFor([&] { return observer.reader.count(joined("observer")) == 1; }));

        const bool withData = departure == Departure::CloseAfterData ||
                              departure == Departure::ResetAfterData ||
                              departure == Departure::CloseWithUnreadData;
        for (int round = 0; round < Rounds; ++round) {
            const QString handle = QStringLiteral("leaver%1").arg(round);
            Peer peer(server.port());
            QVERIFY(peer.isOpen());
            // The welcome shows the connection was taken onto a slot; it stays unread when the
            // peer is to leave with unread data.
            QVERIFY(pumpUntil(
                {&observer},
                [&] { return peer.unreadBytes() >= int(Protocol::WelcomeText.size()); }, 10000));
            if (departure != Departure::CloseWithUnreadData)
                peer.pump();
            QVERIFY(peer.send(handle.toUtf8()));
            QVERIFY(waitFor([&] { return observer.reader.count(joined(handle)) == 1; }));
            if (withData)
                QVERIFY(peer.send((QStringLiteral("last words of ") + handle).toUtf8()));
            switch (departure) {
            case Departure::Close:
            case Departure::CloseAfterData:
            case Departure::CloseWithUnreadData: // unread data makes the close a reset
                peer.close();
                break;
            case Departure::Reset:
            case Departure::ResetAfterData:
                peer.reset();
                break;
            }
            QVERIFY(waitFor([&] { return observer.reader.count(left(handle)) == 1; }));
        }
        QTest::qWait(300); // a whole round for the observer alone: nothing more comes
        observer.pump();

        int lost = 0;
        int duplicated = 0;
        for (int round = 0; round < Rounds; ++round) {
            const QString handle = QStringLiteral("leaver%1").arg(round);
            QStringList expected{joined(handle), left(handle)};
            if (withData)
                expected.append(said(handle, "last words of " + handle));
            for (const QString& entry : expected) {
                const int count = observer.reader.count(entry);
                lost += count == 0 ? 1 : 0;
                duplicated += qMax(0, count - 1);
            }
        }
        const int entries = int(observer.reader.entries().size());
        const QString log = server.log();
        qInfo("departures %s: rounds %d, entries %d, lost %d, duplicated %d, refused %d",
              QTest::currentDataTag(), Rounds, entries, lost, duplicated,
              int(log.count(QStringLiteral("Connection refused"))));
        QCOMPARE(lost, 0);
        QCOMPARE(duplicated, 0);
        QCOMPARE(entries, 1 + Rounds * (withData ? 3 : 2));
        QVERIFY2(!log.contains(QStringLiteral("Connection refused")), qPrintable(log));
        QCOMPARE(observer.reader.unfinished(), qsizetype(0));
    }
};

QTEST_GUILESS_MAIN(TestFaultDepartures)
#include "tst_fault_departures.moc"
