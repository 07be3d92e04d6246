// Two hundred clients coming, registering, chatting and going in a loop for a minute: nothing
// leaks, and every client that stayed for a full round got every entry made while it was there.
#include "net/descriptor_limit.h"
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QHash>
#include <QRandomGenerator>
#include <QtTest>
#include <memory>
#include <optional>

using Wire::Bytes::joined;
using Wire::Bytes::left;
using Wire::Bytes::said;

namespace {
constexpr int Clients = 200;
constexpr int SourceAddresses = 8; // 127.0.0.2 to 127.0.0.9
constexpr qint64 GapMs = 300;      // between one client's sends, so that each is read apart
constexpr qint64 DrainMs = 60000;  // for the visits under way when the minute is up

qint64 durationMs()
{
    // A shorter run while working on the harness itself.
    const int seconds = qEnvironmentVariableIntValue("QUILLMOOR_CHURN_SECONDS");
    return qint64(seconds > 0 ? seconds : 60) * 1000;
}

// One connection of one client, from its welcome to its leaving.
struct Visit {
    QByteArray handle;
    qint64 openedAt = 0;
    qint64 welcomedAt = 0;
    bool stayed = false; // waited for its last line to come back, and one more block after it
    QByteArray lastLine;
    QByteArray received;
};

struct Client {
    enum Stage { Away, Connecting, Talking, AwaitingLast, AwaitingBye };
    int id = 0;
    Peer peer;
    Stage stage = Away;
    qint64 nextAt = 0;
    int visits = 0;
    Visit visit;
    int linesPlanned = 0;
    int linesSent = 0;
    int leaveAfter = -1; // lines sent before leaving early; -1 stays to the end
    std::optional<Watch> awaited;
};

struct Figures {
    int visits = 0;
    int stayed = 0;
    int resets = 0;
    int droppedByServer = 0;
    int lost = 0;
    int duplicated = 0;
    int unexpected = 0;
    int stale = 0; // made well before the client came, so never its to have
};
} // namespace

class TestSoakChurn : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { raiseOpenFileLimit(); }

    void churn()
    {
        HarnessServer server;
        QVERIFY(server.port() > 0);
        const int descriptorsBefore = server.descriptors();
        const qint64 memoryBefore = server.residentKiB();
        server.ask("ticks");

        QRandomGenerator random(20240611);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < Clients; ++i) {
            clients.push_back(std::make_unique<Client>());
            clients.back()->id = i;
            clients.back()->nextAt = random.bounded(2000);
        }
        QHash<QByteArray, qint64> causedAt; // entry -> when the harness did what makes it
        QList<QByteArray> expected;
        std::vector<Visit> visits;
        Figures figures;
        qint64 memoryWarm = -1;

        const auto send = [&](Client& client, const QByteArray& text, const QByteArray& entry,
                              qint64 now) {
            client.peer.write(text);
            causedAt.insert(entry, now);
            expected << entry;
        };
        const auto leave = [&](Client& client, qint64 now, bool reset) {
            client.visit.received = client.peer.received();
            if (reset) {
                client.peer.reset();
                ++figures.resets;
            } else {
                client.peer.close();
            }
            const QByteArray entry = left(client.visit.handle);
            causedAt.insert(entry, now);
            expected << entry;
            visits.push_back(std::move(client.visit));
            client.visit = Visit();
            client.awaited.reset();
            client.stage = Client::Away;
            client.nextAt = now + random.bounded(300);
        };

        const qint64 duration = durationMs();
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const qint64 now = clock.elapsed();
            const bool stopping = now >= duration;
            if (memoryWarm < 0 && now >= duration / 6)
                memoryWarm = server.residentKiB();
            bool anyVisiting = false;
            for (auto& owned : clients) {
                Client& client = *owned;
                if (client.stage != Client::Away && client.peer.ended()) {
                    // The server has no reason to end a connection here.
                    ++figures.droppedByServer;
                    leave(client, now, false);
                    continue;
                }
                switch (client.stage) {
                case Client::Away:
                    if (!stopping && now >= client.nextAt) {
                        QVERIFY(client.peer.open(server.port(),
                                                 {.sourceHost = 2 + client.id % SourceAddresses}));
                        client.visit.handle = "c" + QByteArray::number(client.id) + "v" +
                                              QByteArray::number(client.visits++);
                        client.visit.openedAt = now;
                        client.stage = Client::Connecting;
                    }
                    break;
                case Client::Connecting:
                    if (client.peer.welcomed()) {
                        client.visit.welcomedAt = now;
                        send(client, client.visit.handle, joined(client.visit.handle), now);
                        client.linesPlanned = 1 + int(random.bounded(3));
                        client.linesSent = 0;
                        // Three in ten leave early: straight after the handle or a line.
                        client.leaveAfter = random.bounded(10) < 3
                                                ? int(random.bounded(client.linesPlanned + 1))
                                                : -1;
                        client.stage = Client::Talking;
                        client.nextAt = now + GapMs;
                    }
                    break;
                case Client::Talking:
                    if (now < client.nextAt)
                        break;
                    if (client.linesSent == client.leaveAfter ||
                        (stopping && client.leaveAfter >= 0)) {
                        leave(client, now, false);
                        break;
                    }
                    {
                        const QByteArray line = client.visit.handle + " says " +
                                                QByteArray::number(++client.linesSent) + ';';
                        send(client, line, said(client.visit.handle, line), now);
                        if (client.linesSent == client.linesPlanned) {
                            client.visit.lastLine = said(client.visit.handle, line);
                            client.awaited.emplace(client.peer, line);
                            client.stage = Client::AwaitingLast;
                        }
                        client.nextAt = now + GapMs;
                    }
                    break;
                case Client::AwaitingLast:
                    if (client.awaited->seen() && now >= client.nextAt) {
                        // The block that brought the last line is whole once a later one came.
                        const QByteArray bye = client.visit.handle + " bye;";
                        send(client, bye, said(client.visit.handle, bye), now);
                        client.awaited.emplace(client.peer, bye);
                        client.stage = Client::AwaitingBye;
                    }
                    break;
                case Client::AwaitingBye:
                    if (client.awaited->seen()) {
                        client.visit.stayed = true;
                        leave(client, now, random.bounded(4) == 0);
                    }
                    break;
                }
                if (client.stage != Client::Away)
                    anyVisiting = true;
            }
            if (stopping && !anyVisiting)
                break;
            if (now > duration + DrainMs) {
                for (auto& client : clients)
                    if (client->stage != Client::Away)
                        leave(*client, now, false);
                break;
            }
            std::vector<Peer*> open;
            for (auto& client : clients)
                if (client->stage != Client::Away)
                    open.push_back(&client->peer);
            pumpPeers(open, 10);
        }
        const qint64 churnMs = clock.elapsed();

        // Every departure is in before the transcript is taken.
        QVERIFY(waitForDescriptors(server, {}, descriptorsBefore, 30000));
        QVERIFY(pumpUntil({}, [&] { return server.transcriptEntries() >= expected.size(); }));
        const QByteArray ticks = server.ask("ticks");
        const qint64 memoryAfter = server.residentKiB();
        const QList<QByteArray> transcript = server.entries(); // newest first
        const EntryTally whole = tallyEntries(expected, transcript);

        // Each stayer's entries must be one unbroken stretch of the transcript, from the first
        // entry made after its welcome up to its last line.
        QHash<QByteArray, int> age; // 0 for the oldest entry
        for (int i = 0; i < transcript.size(); ++i)
            age.insert(transcript[i], int(transcript.size()) - 1 - i);
        QList<QByteArray> oldestFirst = transcript;
        std::reverse(oldestFirst.begin(), oldestFirst.end());
        for (const Visit& visit : visits) {
            ++figures.visits;
            QList<QByteArray> got = entriesOf(visit.received);
            if (!visit.received.endsWith("\r\n") && !got.isEmpty())
                got.removeLast(); // cut off by leaving
            QHash<QByteArray, int> counts;
            for (const QByteArray& entry : got) {
                if (++counts[entry] > 1)
                    ++figures.duplicated;
                if (!age.contains(entry))
                    ++figures.unexpected;
                else if (causedAt.value(entry) < visit.openedAt - 1000)
                    ++figures.stale;
            }
            if (!visit.stayed)
                continue;
            ++figures.stayed;
            int first = int(transcript.size());
            for (const QByteArray& entry : got)
                first = std::min(first, age.value(entry, first));
            const int last = age.value(visit.lastLine, -1);
            if (last < 0 || !counts.contains(joined(visit.handle)) ||
                !counts.contains(visit.lastLine)) {
                ++figures.lost;
                continue;
            }
            for (int at = first; at <= last; ++at)
                figures.lost += !counts.contains(oldestFirst[at]);
            // Entries older than its first whose cause came after its welcome were missed too.
            for (int at = 0; at < first; ++at)
                figures.lost += causedAt.value(oldestFirst[at], 0) > visit.welcomedAt;
        }

        qInfo("churn: %d clients for %lld s (%lld s with the last visits), %d visits, %d stayed "
              "a full round, %d left by reset, %d dropped by the server; transcript %d entries; "
              "entries lost %d, duplicates %d, unexpected %d, stale %d; transcript lost %d, "
              "duplicates %d, "
              "unexpected %d; descriptors before %d after %d; memory before %lld KiB, warm %lld "
              "KiB, after %lld KiB; %s",
              Clients, duration / 1000, churnMs / 1000, figures.visits, figures.stayed,
              figures.resets, figures.droppedByServer, int(transcript.size()), figures.lost,
              figures.duplicated, figures.unexpected, figures.stale, whole.lost, whole.duplicated,
              whole.unexpected, descriptorsBefore, server.descriptors(), memoryBefore, memoryWarm,
              memoryAfter, ticks.constData());
        QCOMPARE(figures.droppedByServer, 0);
        QCOMPARE(figures.lost, 0);
        QCOMPARE(figures.duplicated, 0);
        QCOMPARE(figures.unexpected, 0);
        QCOMPARE(figures.stale, 0);
        QCOMPARE(whole.lost, 0);
        QCOMPARE(whole.duplicated, 0);
        QCOMPARE(whole.unexpected, 0);
        QVERIFY(figures.stayed >= Clients);
        // The transcript and the slots stay by design; beyond them the memory must come back.
        QVERIFY(memoryAfter - memoryWarm < 32 * 1024);
        QCOMPARE(server.close(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSoakChurn)
#include "tst_soak_churn.moc"
