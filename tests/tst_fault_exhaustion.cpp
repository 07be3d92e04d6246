// The server in its own process, run out of slots and out of descriptors by raw peers.
#include "net/descriptor_limit.h"
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QThread>
#include <QtTest>
#include <memory>

using Wire::Bytes::joined;
using Wire::Bytes::left;

namespace {
using Peers = std::vector<std::unique_ptr<Peer>>;

std::vector<Peer*> pointers(const Peers& peers)
{
    std::vector<Peer*> raw;
    for (const auto& peer : peers)
        raw.push_back(peer.get());
    return raw;
}

// Waits until every peer was either welcomed or turned away.
bool settle(const Peers& peers)
{
    return pumpUntil(pointers(peers), [&] {
        return std::all_of(peers.begin(), peers.end(),
                           [](const auto& peer) { return peer->welcomed() || peer->ended(); });
    });
}

bool waitForEntries(HarnessServer& server, const Peers& peers, const QList<QByteArray>& wanted)
{
    return pumpUntil(pointers(peers), [&] {
        const QList<QByteArray> entries = server.entries();
        return std::all_of(wanted.begin(), wanted.end(),
                           [&](const QByteArray& entry) { return entries.contains(entry); });
    });
}
} // namespace

class TestFaultExhaustion : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { raiseOpenFileLimit(); }

    // Three slots: a fourth client is told why it is turned away and it is logged, and the slot
    // a client leaves is the one the next client gets.
    void fourthClientRefusedThenSlotReused()
    {
        HarnessServer server({QStringLiteral("--slots"), QStringLiteral("3")});
        QVERIFY(server.port() > 0);
        const int descriptorsBefore = server.descriptors();
        const qint64 memoryBefore = server.residentKiB();

        Peers peers;
        const QList<QByteArray> handles{"ann", "bob", "cat"};
        for (int i = 0; i < 3; ++i) {
            peers.push_back(std::make_unique<Peer>());
            QVERIFY(peers.back()->open(server.port()));
        }
        QVERIFY(settle(peers));
        for (int i = 0; i < 3; ++i) {
            QVERIFY(peers[i]->welcomed());
            QVERIFY(peers[i]->send(handles[i]));
        }
        QVERIFY(waitForEntries(server, peers, {joined("ann"), joined("bob"), joined("cat")}));

        Peer fourth;
        QVERIFY(fourth.open(server.port()));
        QVERIFY(pumpUntil({&fourth}, [&] { return fourth.ended(); }));
        QCOMPARE(fourth.received(), Wire::refusal(Protocol::ServerFull));
        QVERIFY(server.log().contains("Connection refused: all 3 connection slots are in use"));

        peers[1]->close();
        QVERIFY(waitForEntries(server, peers, {left("bob")}));
        auto& fifth = peers.emplace_back(std::make_unique<Peer>());
        QVERIFY(fifth->open(server.port()));
        QVERIFY(settle(peers));
        QVERIFY(fifth->welcomed());
        QVERIFY(fifth->send("dan"));
        // Its first block starts after it came: nothing from before, its own entry included.
        QVERIFY(
            pumpUntil(pointers(peers), [&] { return fifth->received().contains(joined("dan")); }));
        QVERIFY(!fifth->received().contains("ann"));
        QVERIFY(!fifth->received().contains("bob"));

        for (const auto& peer : peers)
            peer->close();
        QVERIFY(waitForEntries(server, peers, {left("ann"), left("cat"), left("dan")}));
        QVERIFY(waitForDescriptors(server, pointers(peers), descriptorsBefore));
        const qint64 memoryAfter = server.residentKiB();
        const EntryTally tally =
            tallyEntries({joined("ann"), joined("bob"), joined("cat"), left("bob"), joined("dan"),
                          left("ann"), left("cat"), left("dan")},
                         server.entries());
        qInfo("capacity 3: descriptors before %d after %d, memory before %lld KiB after %lld KiB, "
              "refused 1, entries lost %d, duplicates %d, unexpected %d",
              descriptorsBefore, server.descriptors(), memoryBefore, memoryAfter, tally.lost,
              tally.duplicated, tally.unexpected);
        QCOMPARE(tally.lost, 0);
        QCOMPARE(tally.duplicated, 0);
        QCOMPARE(tally.unexpected, 0);
        QCOMPARE(server.close(), 0);
    }

    // Out of descriptors the server turns requests away, telling each why, logs it once, stays
    // idle rather than retrying in a loop, and accepts again as soon as connections close.
    void descriptorStarvation()
    {
        // Room for a few dozen connections beside what the server keeps free for the toolkit.
        const int Limit = 64 + QThread::idealThreadCount();
        const int Attempts = Limit;
        HarnessServer server({QStringLiteral("--nofile"), QString::number(Limit)});
        QVERIFY(server.port() > 0);
        const int descriptorsBefore = server.descriptors();
        const qint64 memoryBefore = server.residentKiB();

        Peers peers;
        for (int i = 0; i < Attempts; ++i) {
            peers.push_back(std::make_unique<Peer>());
            QVERIFY(peers.back()->open(server.port()));
        }
        QVERIFY(settle(peers));
        QList<QByteArray> expected;
        Peers accepted;
        int refused = 0;
        for (auto& peer : peers) {
            if (peer->welcomed()) {
                const QByteArray handle = "p" + QByteArray::number(int(accepted.size()));
                QVERIFY(peer->send(handle));
                expected << joined(handle) << left(handle);
                accepted.push_back(std::move(peer));
            } else {
                QCOMPARE(peer->received(), Wire::refusal(Protocol::ServerFull));
                ++refused;
            }
        }
        peers.clear();
        QVERIFY(!accepted.empty());
        QVERIFY(refused > 0);
        const QString reason = QStringLiteral("Socket error on #0 Too many open files");
        QVERIFY(server.log().contains(reason));

        // While starved, keep knocking: each request is turned away, and between them the
        // server must sleep rather than retry.
        const long ticksPerSecond = sysconf(_SC_CLK_TCK);
        const qint64 cpuBefore = server.cpuTicks();
        QElapsedTimer window;
        window.start();
        int knocks = 0;
        int knocksRefused = 0;
        while (window.elapsed() < 3000) {
            Peer knock;
            QVERIFY(knock.open(server.port()));
            ++knocks;
            QVERIFY(pumpUntil(
                {&knock}, [&] { return knock.ended() || knock.welcomed(); }, 5000));
            knocksRefused +=
                knock.ended() && knock.received() == Wire::refusal(Protocol::ServerFull);
            pumpPeers(pointers(accepted), 100);
        }
        const double starvedCpuPercent = 100.0 * double(server.cpuTicks() - cpuBefore) /
                                         double(ticksPerSecond) /
                                         (double(window.elapsed()) / 1000.0);
        QCOMPARE(knocksRefused, knocks);

        // Five leave; the next request is taken again, on one of the descriptors they freed.
        for (int i = 0; i < 5; ++i)
            accepted[size_t(i)]->close();
        QVERIFY(waitForEntries(server, accepted,
                               {left("p0"), left("p1"), left("p2"), left("p3"), left("p4")}));
        auto& later = accepted.emplace_back(std::make_unique<Peer>());
        QVERIFY(later->open(server.port()));
        QVERIFY(settle(accepted));
        QVERIFY(later->welcomed());
        QVERIFY(later->send("later"));
        expected << joined("later") << left("later");

        for (const auto& peer : accepted)
            peer->close();
        QVERIFY(waitForDescriptors(server, pointers(accepted), descriptorsBefore));
        QVERIFY(waitForEntries(server, accepted, {left("later")}));
        const EntryTally tally = tallyEntries(expected, server.entries());
        const QString log = server.log();
        qInfo(
            "descriptor starvation (limit %d): descriptors before %d after %d, memory before %lld "
            "KiB after %lld KiB, accepted %d, refused %d + %d knocks, CPU while starved %.1f%%, "
            "reason logged %lld time(s), entries lost %d, duplicates %d, unexpected %d",
            Limit, descriptorsBefore, server.descriptors(), memoryBefore, server.residentKiB(),
            int(accepted.size()) - 1, refused, knocksRefused, starvedCpuPercent,
            qlonglong(log.count(reason)), tally.lost, tally.duplicated, tally.unexpected);
        QVERIFY(starvedCpuPercent < 20.0);
        QCOMPARE(log.count(reason), 1);
        QCOMPARE(tally.lost, 0);
        QCOMPARE(tally.duplicated, 0);
        QCOMPARE(tally.unexpected, 0);
        QCOMPARE(server.close(), 0);
    }

    // A client that stops reading is dropped once more than the limit is left queued for it at
    // its turn, and announced once as gone; a client reading the same text is kept.
    void silentClientDroppedPastQueueLimit()
    {
        // A small limit; the system's own buffers still take some megabytes first.
        HarnessServer server({QStringLiteral("--queue-limit"), QStringLiteral("65536")});
        QVERIFY(server.port() > 0);
        const int descriptorsBefore = server.descriptors();
        Peer reader;
        Peer mute;
        QVERIFY(reader.open(server.port()));
        QVERIFY(mute.open(server.port()));
        QVERIFY(pumpUntil({&reader}, [&] { return reader.welcomed(); }));
        reader.write("reader");
        mute.write("mute");
        Watch muteJoined(reader, joined("mute"));
        QVERIFY(pumpUntil({&reader}, [&] { return muteJoined.seen(); }));

        Watch muteLeft(reader, left("mute"));
        const QByteArray line(64 * 1024, 'x');
        int lines = 0;
        QVERIFY(pumpUntil(
            {&reader},
            [&] {
                if (reader.unsent() == 0 && lines < 1000) {
                    reader.write(QByteArray::number(lines++) + line);
                }
                return muteLeft.seen();
            },
            60000));
        QVERIFY(droppedByServer(mute));
        QVERIFY(!reader.ended());
        // Whatever came after is still the reader's.
        Watch last(reader, "last;");
        reader.write("last;");
        QVERIFY(pumpUntil({&reader}, [&] { return last.seen(); }));
        // The newest entry leads its block: the older ones of that block may still be on their
        // way.
        const QList<QByteArray> transcript = server.entries();
        QVERIFY(pumpUntil({&reader}, [&] {
            return reader.received().endsWith("\r\n") &&
                   entriesOf(reader.received()).size() >= transcript.size();
        }));
        QList<QByteArray> departures;
        for (const QByteArray& entry : transcript)
            if (entry.endsWith(Protocol::JustLeft.latin1()))
                departures << entry;
        const EntryTally departuresTally = tallyEntries({left("mute")}, departures);
        const EntryTally readerTally = tallyEntries(transcript, entriesOf(reader.received()));
        mute.close();
        reader.close();
        QVERIFY(waitForDescriptors(server, {}, descriptorsBefore));
        qInfo("queue limit 64 KiB: dropped after %d lines of 64 KiB, departures lost %d, "
              "duplicates %d, unexpected %d; reader entries lost %d, duplicates %d, unexpected "
              "%d; descriptors before %d after %d",
              lines, departuresTally.lost, departuresTally.duplicated, departuresTally.unexpected,
              readerTally.lost, readerTally.duplicated, readerTally.unexpected, descriptorsBefore,
              server.descriptors());
        QCOMPARE(departuresTally.lost, 0);
        QCOMPARE(departuresTally.duplicated, 0);
        QCOMPARE(departuresTally.unexpected, 0);
        QCOMPARE(readerTally.lost, 0);
        QCOMPARE(readerTally.duplicated, 0);
        QCOMPARE(readerTally.unexpected, 0);
        QCOMPARE(server.close(), 0);
    }
};

QTEST_GUILESS_MAIN(TestFaultExhaustion)
#include "tst_fault_exhaustion.moc"
