// Five thousand connection requests within one second: every one is taken and greeted, the
// server keeps its rhythm, and when they all go every descriptor comes back.
#include "net/descriptor_limit.h"
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QtTest>
#include <memory>

using Wire::Bytes::joined;
using Wire::Bytes::left;

namespace {
constexpr int Storm = 5000;
// Source ports are counted apart for each address, and 5000 connections over 8 addresses need only
// 625 on each.
constexpr int SourceAddresses = 8; // 127.0.0.2 to 127.0.0.9
} // namespace

class TestSoakConnectStorm : public QObject {
    Q_OBJECT
private slots:
    // This process holds all 5000 client sockets open at once, so the limit has to be raised
    // before the first is opened.
    void initTestCase() { raiseOpenFileLimit(); }

    // The order of the phases matters: figures before the storm, paced connects, welcomes,
    // handles, departures, then one more client in the freed slots. The counts are compared after
    // the summary is printed, so that a wrong count still comes with its figures.
    void fiveThousandConnectsInOneSecond()
    {
        HarnessServer server;
        QVERIFY(server.port() > 0);
        const int descriptorsBefore = server.descriptors();
        const qint64 memoryBefore = server.residentKiB();
        const qint64 cpuBefore = server.cpuTicks();
        server.ask("ticks");

        std::vector<std::unique_ptr<Peer>> peers;
        // Plain pointers for the pump; they stay valid while the owning vector grows, since each
        // Peer is on the heap.
        std::vector<Peer*> raw;
        QElapsedTimer clock;
        clock.start();
        // Connection i is due i * 1000 / Storm ms after the start, five to the millisecond: number
        // 2500 waits until 500 ms.
        for (int i = 0; i < Storm; ++i) {
            // Evenly over the second, while reading what comes back.
            while (clock.elapsed() * Storm < qint64(i) * 1000)
                pumpPeers(raw, 1);
            auto& peer = peers.emplace_back(std::make_unique<Peer>());
            QVERIFY(peer->open(server.port(),
                               {.sourceHost = 2 + i % SourceAddresses, .waitConnected = false}));
            raw.push_back(peer.get());
        }
        const qint64 stormMs = clock.elapsed();
        QVERIFY(pumpUntil(
            raw,
            [&] {
                // A connection that ended counts as answered too, so that a refusal shows up in
                // the welcomed count instead of running out the minute.
                return std::all_of(raw.begin(), raw.end(),
                                   [](Peer* peer) { return peer->welcomed() || peer->ended(); });
            },
            60000));
        const qint64 allWelcomedMs = clock.elapsed();
        const int welcomed =
            int(std::count_if(raw.begin(), raw.end(), [](Peer* peer) { return peer->welcomed(); }));
        const int descriptorsPeak = server.descriptors();
        const qint64 memoryPeak = server.residentKiB();
        // Processor time comes in clock ticks: at 100 ticks a second, 250 of them are 2.5 s.
        const double cpuSeconds =
            double(server.cpuTicks() - cpuBefore) / double(sysconf(_SC_CLK_TCK));

        QList<QByteArray> expected;
        for (int i = 0; i < Storm; ++i) {
            const QByteArray handle = "s" + QByteArray::number(i);
            raw[size_t(i)]->write(handle);
            // Two entries for each client, hence 2 * Storm below; the handles differ, so the tally
            // can tell a lost entry from a doubled one.
            expected << joined(handle) << left(handle);
        }
        // All the handles must be registered before the peers close, as a client without one
        // leaves under another name, like the last one below.
        QVERIFY(pumpUntil(
            raw, [&] { return server.transcriptEntries() >= Storm; }, 30000));
        const QByteArray ticks = server.ask("ticks");
        for (Peer* peer : raw)
            peer->close();
        QVERIFY(waitForDescriptors(server, {}, descriptorsBefore, 30000));
        QVERIFY(pumpUntil(
            {}, [&] { return server.transcriptEntries() >= 2 * Storm; }, 30000));

        // The slots are free again for whoever comes next.
        Peer later;
        QVERIFY(later.open(server.port()));
        QVERIFY(pumpUntil({&later}, [&] { return later.welcomed(); }));
        later.close();
        // This client sends no handle, so it has a departure to expect but no joining entry.
        expected << left(Protocol::UnknownHandle.latin1());
        QVERIFY(waitForDescriptors(server, {}, descriptorsBefore));

        const EntryTally tally = tallyEntries(expected, server.entries());
        const qint64 memoryAfter = server.residentKiB();
        qInfo("connect storm: %d connects in %lld ms, %d welcomed, all answered after %lld ms, "
              "server CPU %.2f s; descriptors before %d at peak %d after %d; memory before %lld "
              "KiB at peak %lld KiB after %lld KiB; entries lost %d, duplicates %d, unexpected "
              "%d; %s",
              Storm, stormMs, welcomed, allWelcomedMs, cpuSeconds, descriptorsBefore,
              descriptorsPeak, server.descriptors(), memoryBefore, memoryPeak, memoryAfter,
              tally.lost, tally.duplicated, tally.unexpected, ticks.constData());
        QCOMPARE(welcomed, Storm);
        QCOMPARE(tally.lost, 0);
        QCOMPARE(tally.duplicated, 0);
        QCOMPARE(tally.unexpected, 0);
        QCOMPARE(server.close(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSoakConnectStorm)
#include "tst_soak_connect_storm.moc"
