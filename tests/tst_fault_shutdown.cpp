// "Close" on the server while megabytes are still queued for clients that have not read them:
// each client still receives everything it was sent, whole, before its connection ends.
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QtTest>
#include <memory>

using Wire::joined;
using Wire::said;

class TestFaultShutdown : public QObject {
    Q_OBJECT
private slots:
    void closeLetsQueuedTextOut()
    {
        constexpr int Silent = 3;
        constexpr qsizetype Burst = 3 * 1024 * 1024;
        HarnessServer server;
        QVERIFY(server.port() > 0);
        // Clients that hold little and read nothing until the server closes, so that what they
        // are sent waits in the server.
        std::vector<std::unique_ptr<Observer>> silent;
        for (int i = 0; i < Silent; ++i)
            silent.push_back(std::make_unique<Observer>(server.port(), 4096));
        Peer talker(server.port());
        talker.setSink([](QByteArrayView) {});
        // Connected last, so on the last slot: once it has an entry, every earlier slot had
        // its turn for that entry in the same round or the next.
        Observer observer(server.port());
        const auto waitFor = [&](const std::function<bool()>& done) {
            return pumpUntil({&observer, &talker}, done, 20000);
        };
        QVERIFY(waitFor([&] { return observer.reader.welcomed(); }));
        QVERIFY(observer.send("observer"));
        for (int i = 0; i < Silent; ++i)
            QVERIFY(silent[i]->send(QByteArray("silent") + QByteArray::number(i)));
        QVERIFY(talker.send("talker"));
        QVERIFY(waitFor([&] { return observer.reader.count(joined("talker")) == 1; }));

        QVERIFY(sendWhileReading(talker, records(0, Burst), {&observer, &talker}));
        StreamCheck seen(said("talker", ""), Burst, recordsAt);
        QVERIFY(waitFor([&] {
            seen.add(observer.reader.takeEntries());
            return seen.complete();
        }));
        // Added after the observer had the burst, this reaches the observer only once every
        // silent client was sent the whole burst.
        QVERIFY(talker.send("end of queue"));
        QVERIFY(
            waitFor([&] { return observer.reader.count(said("talker", "end of queue")) == 1; }));
        qint64 heldByClients = 0;
        for (const auto& client : silent)
            heldByClients += client->unreadBytes();

        server.send("close");
        std::vector<Peer*> all{&observer, &talker};
        for (const auto& client : silent)
            all.push_back(client.get());
        QVERIFY(pumpUntil(
            all,
            [&] {
                for (Peer* peer : all)
                    if (!peer->ended())
                        return false;
                return true;
            },
            20000));
        QVERIFY(server.process().waitForFinished(10000));
        QCOMPARE(server.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(server.process().exitCode(), 0);

        qint64 delivered = 0;
        qsizetype lost = 0;
        qsizetype duplicated = 0;
        int resets = 0;
        for (const auto& client : silent) {
            delivered += client->totalReceived();
            resets += client->endedByReset() ? 1 : 0;
            QVERIFY(client->reader.welcomed());
            QCOMPARE(client->reader.unfinished(), qsizetype(0));
            const QStringList entries = client->reader.entries();
            for (const QString& entry : entries)
                if (!entry.startsWith(said("talker", "")))
                    duplicated += entries.count(entry) - 1;
            StreamCheck burst(said("talker", ""), Burst, recordsAt);
            QStringList chatted = entries;
            chatted.removeAll(said("talker", "end of queue"));
            burst.add(chatted);
            lost += burst.lost();
            duplicated += burst.stray();
        }
        qInfo("shutdown: %d silent clients, %.1f MB queued in the server at close, %.1f MB "
              "delivered after it, lost %lld, duplicated %lld, connections reset %d",
              Silent, (delivered - heldByClients) / 1048576.0, delivered / 1048576.0,
              qlonglong(lost), qlonglong(duplicated), resets);
        QCOMPARE(lost, qsizetype(0));
        QCOMPARE(duplicated, qsizetype(0));
        QCOMPARE(resets, 0);
    }
};

QTEST_GUILESS_MAIN(TestFaultShutdown)
#include "tst_fault_shutdown.moc"
