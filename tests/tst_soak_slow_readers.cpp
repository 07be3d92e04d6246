// Clients that register and then never read, while others chat in bulk: what each costs the
// server in memory, that the readers are not held up by them, and that past the limit on queued
// output they are dropped and announced as gone.
#include "chat/chat_server.h"
#include "net/descriptor_limit.h"
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QtTest>
#include <memory>
#include <optional>

using Wire::Bytes::joined;
using Wire::Bytes::left;

namespace {
constexpr int Silent = 8;
constexpr qsizetype LineBytes = 16000;
constexpr double BytesPerSecond = 4e6; // spread over the talkers
constexpr double MiB = 1024.0 * 1024.0;

// An observer, two talkers and some silent clients, around one server.
class Room {
public:
    // The talkers send far more than one person would: they are read as fast as they send.
    explicit Room(const QStringList& serverArguments)
        : server(serverArguments +
                 QStringList{QStringLiteral("--intake-rate"), QStringLiteral("0")})
    {
        if (server.port() <= 0)
            return;
        descriptorsAtStart = server.descriptors();
        for (int i = 0; i < 3; ++i)
            readers.push_back(std::make_unique<Peer>());
        for (auto& reader : readers)
            reader->open(server.port());
        ready = pumpUntil(pointers(), [&] {
            return std::all_of(readers.begin(), readers.end(),
                               [](const auto& reader) { return reader->welcomed(); });
        });
        if (!ready)
            return;
        // The observer first, so that it holds slot 1 and is served first in every round.
        observer().write("observer");
        ready = pumpUntil(pointers(),
                          [&] { return observer().received().contains(joined("observer")); });
        talker(0).write("t0");
        talker(1).write("t1");
        ready = ready && pumpUntil(pointers(), [&] {
                    return observer().received().contains(joined("t1")) &&
                           observer().received().contains(joined("t0"));
                });
    }

    Peer& observer() { return *readers[0]; }
    Peer& talker(int i) { return *readers[size_t(1 + i)]; }
    std::vector<Peer*> pointers() const
    {
        std::vector<Peer*> raw;
        for (const auto& reader : readers)
            raw.push_back(reader.get());
        return raw;
    }

    // Clients that send their handle and then read nothing, not even the welcome.
    bool addSilent(int count)
    {
        const int before = int(silent.size());
        std::vector<Watch> joins;
        for (int i = 0; i < count; ++i) {
            auto& peer = silent.emplace_back(std::make_unique<Peer>());
            if (!peer->open(server.port()))
                return false;
            const QByteArray handle = "silent" + QByteArray::number(before + i);
            joins.emplace_back(observer(), joined(handle));
            // Sent once the server took the connection, so that it is the handle.
            if (!pumpUntil(pointers(), [&] { return peer->unreadBytes() > 0; }))
                return false;
            peer->write(handle);
        }
        return pumpUntil(pointers(), [&] {
            return std::all_of(joins.begin(), joins.end(), [](Watch& join) { return join.seen(); });
        });
    }

    // The talkers chat until the transcript has grown by about `bytes`, at a steady pace; then
    // waits until the observer has it all and every slot had a turn since.
    bool chat(qint64 bytes)
    {
        const QByteArray filler(LineBytes, 'x');
        QElapsedTimer clock;
        clock.start();
        qint64 sent = 0;
        while (sent < bytes) {
            if (clock.elapsed() > 120000)
                return false;
            while (sent < bytes && double(sent) < BytesPerSecond * double(clock.elapsed()) / 1e3) {
                Peer& peer = talker(int(m_lines % 2));
                peer.write("line " + QByteArray::number(m_lines++) + ' ' + filler);
                sent += LineBytes;
            }
            pumpPeers(pointers(), 5);
            maxLatencyMs = std::max(maxLatencyMs, takeMarks());
        }
        // A mark seen by the observer, slot 1, ends the round that had the last line; a second
        // one seen means that round reached every later slot too.
        for (int i = 0; i < 2; ++i) {
            // Written right after a line, the mark may share its entry: it is looked for alone.
            const QByteArray mark = "mark " + QByteArray::number(m_marks++) + ';';
            Watch watch(observer(), mark);
            talker(0).write(mark);
            if (!pumpUntil(
                    pointers(), [&] { return watch.seen(); }, 30000))
                return false;
        }
        return true;
    }

    HarnessServer server;
    std::vector<std::unique_ptr<Peer>> readers;
    std::vector<std::unique_ptr<Peer>> silent;
    bool ready = false;
    int descriptorsAtStart = 0;
    qint64 maxLatencyMs = 0;

private:
    // Sends a mark half a second after the last one arrived, and returns how long the one on
    // its way has taken so far, or took.
    qint64 takeMarks()
    {
        if (m_mark) {
            const qint64 waited = m_markClock.elapsed();
            if (m_mark->seen()) {
                m_mark.reset();
                m_markClock.start();
            }
            return waited;
        }
        if (!m_markClock.isValid() || m_markClock.elapsed() > 500) {
            const QByteArray mark = "tick " + QByteArray::number(m_marks++) + ';';
            m_mark.emplace(observer(), mark);
            talker(1).write(mark);
            m_markClock.start();
        }
        return 0;
    }

    qint64 m_lines = 0;
    qint64 m_marks = 0;
    QElapsedTimer m_markClock;
    std::optional<Watch> m_mark;
};
} // namespace

class TestSoakSlowReaders : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { raiseOpenFileLimit(); }

    // With no limit on queued output, every silent client holds all the transcript added after
    // the system's buffers for it filled, but as slices of the one transcript every client is
    // sent: what it costs the server does not grow with what is said (a copy each would cost
    // 1 MiB per silent client per MiB).
    void memoryPerSilentClient()
    {
        constexpr qint64 Chunk = 16 * 1024 * 1024;
        Room room({QStringLiteral("--queue-limit"), QStringLiteral("0")});
        QVERIFY(room.ready);
        // The boxes fill to their capacity first, so that both measured stretches cost the
        // server the same apart from the silent clients.
        QVERIFY(room.chat(Chunk));
        const qint64 memoryStart = room.server.residentKiB();
        const qint64 charactersStart = room.server.transcriptCharacters();
        QVERIFY(room.chat(Chunk));
        const qint64 memoryReadersOnly = room.server.residentKiB();
        const qint64 charactersReadersOnly = room.server.transcriptCharacters();
        QVERIFY(room.addSilent(Silent));
        const qint64 memoryWithSilent = room.server.residentKiB();
        QVERIFY(room.chat(Chunk));
        const qint64 memoryEnd = room.server.residentKiB();
        const qint64 charactersEnd = room.server.transcriptCharacters();

        const double readersOnlyMiB = double(charactersReadersOnly - charactersStart) / MiB;
        const double silentMiB = double(charactersEnd - charactersReadersOnly) / MiB;
        const double growthReadersOnly =
            double(memoryReadersOnly - memoryStart) / 1024.0 / readersOnlyMiB;
        const double growthWithSilent = double(memoryEnd - memoryWithSilent) / 1024.0 / silentMiB;
        const double perSilentPerMiB = (growthWithSilent - growthReadersOnly) / Silent;
        double unreadKiB = 0;
        for (const auto& peer : room.silent)
            unreadKiB += peer->unreadBytes() / 1024.0 / Silent;

        const QList<QByteArray> transcript = room.server.entries();
        const EntryTally tally = tallyEntries(transcript, entriesOf(room.observer().received()));
        qInfo("silent readers, no limit: memory start %lld KiB, after %.1f MiB of transcript with "
              "3 readers %lld KiB, with %d silent clients %lld KiB, after %.1f MiB more %lld KiB; "
              "growth %.3f MiB per MiB with readers only, %.3f with silent clients: %.3f MiB per "
              "silent client per MiB of transcript; unread in each silent client's socket %.0f "
              "KiB; observer's longest wait for a mark %lld ms; observer entries lost %d, "
              "duplicates %d, unexpected %d",
              memoryStart, readersOnlyMiB, memoryReadersOnly, Silent, memoryWithSilent, silentMiB,
              memoryEnd, growthReadersOnly, growthWithSilent, perSilentPerMiB, unreadKiB,
              room.maxLatencyMs, tally.lost, tally.duplicated, tally.unexpected);
        QCOMPARE(tally.lost, 0);
        QCOMPARE(tally.duplicated, 0);
        QCOMPARE(tally.unexpected, 0);
        // Not one of them was let go: without a limit nothing caps what they hold.
        for (const auto& peer : room.silent)
            QVERIFY(!droppedByServer(*peer));
        QVERIFY2(perSilentPerMiB < 0.1, qPrintable(QString::number(perSilentPerMiB)));
        QCOMPARE(room.server.close(), 0);
    }

    // With the limit, each silent client is dropped once it leaves that much untaken, announced
    // once as gone; the readers lose nothing and the memory the silent ones held comes back.
    void silentClientsDroppedPastLimit()
    {
        constexpr qint64 Transcript = 40 * 1024 * 1024;
        Room room({});
        QVERIFY(room.ready);
        const int descriptorsBefore = room.descriptorsAtStart;
        QVERIFY(room.addSilent(Silent));
        const qint64 memoryBefore = room.server.residentKiB();
        QVERIFY(room.chat(Transcript));
        QVERIFY(pumpUntil(
            room.pointers(),
            [&] {
                return std::all_of(room.silent.begin(), room.silent.end(),
                                   [](const auto& peer) { return droppedByServer(*peer); });
            },
            30000));
        // Until the observer has had the departures too.
        QVERIFY(room.chat(0));
        const qint64 memoryAfter = room.server.residentKiB();
        const qint64 characters = room.server.transcriptCharacters();

        QList<QByteArray> expectedDepartures;
        for (int i = 0; i < Silent; ++i)
            expectedDepartures << left("silent" + QByteArray::number(i));
        const QList<QByteArray> transcript = room.server.entries();
        QList<QByteArray> departures;
        for (const QByteArray& entry : transcript)
            if (entry.endsWith(Protocol::JustLeft.latin1()))
                departures << entry;
        const EntryTally departuresTally = tallyEntries(expectedDepartures, departures);
        const EntryTally observerTally =
            tallyEntries(transcript, entriesOf(room.observer().received()));

        for (const auto& peer : room.silent)
            peer->close();
        for (const auto& peer : room.readers)
            peer->close();
        QVERIFY(waitForDescriptors(room.server, {}, descriptorsBefore));
        qInfo("silent readers, limit %lld MiB: %d silent clients, %.1f MiB of transcript; memory "
              "before %lld KiB after %lld KiB; dropped %d, departures lost %d, duplicates %d, "
              "unexpected %d; observer's longest wait for a mark %lld ms; observer entries lost "
              "%d, duplicates %d, unexpected %d; descriptors before %d after %d",
              ChatServer::DefaultQueuedOutputLimit >> 20, Silent, double(characters) / MiB,
              memoryBefore, memoryAfter, int(departures.size()), departuresTally.lost,
              departuresTally.duplicated, departuresTally.unexpected, room.maxLatencyMs,
              observerTally.lost, observerTally.duplicated, observerTally.unexpected,
              descriptorsBefore, room.server.descriptors());
        QCOMPARE(departuresTally.lost, 0);
        QCOMPARE(departuresTally.duplicated, 0);
        QCOMPARE(departuresTally.unexpected, 0);
        QCOMPARE(observerTally.lost, 0);
        QCOMPARE(observerTally.duplicated, 0);
        QCOMPARE(observerTally.unexpected, 0);
        QCOMPARE(room.server.close(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSoakSlowReaders)
#include "tst_soak_slow_readers.moc"
