// A real frmServer, offscreen, under load over loopback from bench_load_clients in a process of
// its own. Three phases, each on a fresh server:
//   capacity  10,000 clients connect and register; memory per client, then the tick interval
//             while they stay connected and 100 of them chat once a second;
//   delivery  100 clients, 10 of them sending, over three full rounds: each client must receive
//             every entry added after it connected, exactly once and in order;
//   intake    100 clients sending as fast as they can: entries taken in per second, and nothing
//             they sent lost or reordered.
// Usage: bench_server_load [capacity] [delivery] [intake] [--clients=N]; no phase runs all three.

#include "net/descriptor_limit.h"
#include "server/frm_server.h"
#include "support/bench_run.h"
#include "support/own_records.h"
#include "support/process_figures.h"
#include "support/server_runs.h"
#include "support/steered_process.h"
#include "support/wait_until.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

// Ends each transcript entry and each entry a client receives, so splitting at it leaves one empty
// piece after the last entry; the code below drops that piece before it counts or compares.
const QString LineEnd = QStringLiteral("\r\n");

// Stamps every tick of the server's timer from inside its process: when the timer event comes
// in (the tick's start) and when the tick's handler has returned.
class TickRecorder : public QObject {
public:
    // The timer must exist, as it is used at once. The recorder hooks in twice: the event filter
    // sees the timer event before the timer turns it into timeout(), and the slot runs after the
    // slots connected earlier, so the two stamps enclose the server's work.
    explicit TickRecorder(QTimer* timer)
    {
        m_clock.start();
        timer->installEventFilter(this);
        // Connected after the server's own handler, so this runs once the tick's work is done.
        connect(timer, &QTimer::timeout, this, [this] {
            // Counted whether or not a recording runs, because delivery waits on ticks() without
            // ever calling start().
            ++m_ticks;
            // Without a timer event seen first there is no start to measure from, so such a
            // timeout is counted but gets no duration.
            if (m_recording && m_tickStart >= 0)
                m_durationsMs.push_back(double(m_clock.nsecsElapsed() - m_tickStart) / 1e6);
        });
    }

    // Begins a new recording and forgets the previous one. The tick count and the clock run on, so
    // differences between two ticks() readings stay valid across recordings.
    void start()
    {
        m_startsNs.clear();
        m_durationsMs.clear();
        m_recording = true;
    }
    void stop() { m_recording = false; }
    qint64 ticks() const { return m_ticks; }

    // Gaps between the starts of neighbouring ticks: starts at 0, 100 and 201 ms give 100 and 101.
    // Fewer than two starts give an empty list; counting from 1 avoids subtracting from an
    // unsigned size of zero.
    std::vector<double> intervalsMs() const
    {
        std::vector<double> intervals;
        for (size_t i = 1; i < m_startsNs.size(); ++i)
            intervals.push_back(double(m_startsNs[i] - m_startsNs[i - 1]) / 1e6);
        return intervals;
    }
    const std::vector<double>& durationsMs() const { return m_durationsMs; }

    void print(const char* what) const
    {
        const std::vector<double> intervals = intervalsMs();
        std::printf("  tick interval %s: %zu intervals, median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                    what, intervals.size(), Kit::percentile(intervals, 0.5),
                    Kit::percentile(intervals, 0.99), Kit::percentile(intervals, 1.0));
        std::printf("  tick handler %s: median %.3f ms, p99 %.3f ms, max %.3f ms\n", what,
                    Kit::percentile(m_durationsMs, 0.5), Kit::percentile(m_durationsMs, 0.99),
                    Kit::percentile(m_durationsMs, 1.0));
    }

protected:
    // Only observes. Returning false passes the event on to the timer; returning true would
    // swallow it, timeout() would not be emitted and the server would stop ticking.
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Timer) {
            m_tickStart = m_clock.nsecsElapsed();
            if (m_recording)
                m_startsNs.push_back(m_tickStart);
        }
        return false;
    }

private:
    QElapsedTimer m_clock;
    bool m_recording = false;
    qint64 m_ticks = 0;
    // Nanoseconds on m_clock at the latest timer event, or -1 before the first one.
    qint64 m_tickStart = -1;
    std::vector<qint64> m_startsNs;
    std::vector<double> m_durationsMs;
};

// One phase's server with its records and its tick recorder. Members are destroyed in reverse
// order, so the records, declared first, outlive the server that uses them even when a phase
// returns early.
struct Session {
    // Where the server's records stay put while the session moves.
    std::unique_ptr<OwnRecords> records = std::make_unique<OwnRecords>();
    std::unique_ptr<frmServer> server;
    std::unique_ptr<TickRecorder> ticks;
    int port = 0;
};

// Builds a fresh server on the session's own records and attaches the recorder once the server,
// and with it the timer, exists. The timer is found by object name, so that name has to stay the
// same in the server.
Session openServer()
{
    Session session;
    session.server = std::make_unique<frmServer>(adapterServerRun(*session.records));
    session.server->show();
    session.ticks = std::make_unique<TickRecorder>(
        session.server->findChild<QTimer*>(QStringLiteral("tmServerTimer")));
    // Zero stands for a server that is not listening; startCrowd then returns nothing and the
    // phase fails.
    session.port = session.server->ListeningPort();
    Kit::waitFor(300); // shown, laid out, listening
    return session;
}

// bench_load_clients for the session's server, keeping what each client receives when record;
// nothing when the server is not listening or the process did not start.
std::unique_ptr<SteeredProcess> startCrowd(const Session& session, bool record)
{
    if (session.port == 0)
        return nullptr;
    QStringList arguments{QString::number(session.port)};
    if (record)
        arguments << QStringLiteral("record");
    auto crowd = std::make_unique<SteeredProcess>(QStringLiteral("bench_load_clients"), arguments);
    return crowd->started() ? std::move(crowd) : nullptr;
}

// Takes the server down while the client process is still running, then ends that process. The
// records stay in the session, so references to the transcript remain valid. The recorder may go
// after its timer, since Qt drops the filter and the connection when either object is destroyed.
void closeServer(Session& session, SteeredProcess& crowd)
{
    session.server.reset();
    Kit::waitFor(200); // let the sockets close before the clients leave
    crowd.quit();
    session.ticks.reset();
}

// The transcript, oldest entry first.
QStringList chronologicalEntries(const NewestFirstText& transcript)
{
    // The text is newest first: "c\r\nb\r\na\r\n" splits into c, b, a and an empty piece, and
    // becomes a, b, c. An empty transcript splits into one empty piece and becomes an empty list.
    QStringList entries = transcript.text().split(LineEnd);
    if (!entries.isEmpty() && entries.back().isEmpty())
        entries.removeLast();
    std::reverse(entries.begin(), entries.end());
    return entries;
}

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

// Fails only when the clients do not start, do not all register in time or do not report the end
// of the chat. The memory and tick goals are printed as met or missed and leave the result alone.
bool capacity(int clientCount)
{
    std::printf("capacity: %d clients connect and register, then 100 of them chat once a "
                "second for 15 s\n",
                clientCount);
    Session session = openServer();
    const NewestFirstText& transcript = session.records->transcript;
    const std::unique_ptr<SteeredProcess> crowd = startCrowd(session, false);
    if (!crowd)
        return false;
    // Both baselines are read with the server shown and the client process started, so the growth
    // measured later is what the connections and their arrival entries add.
    const long long rss0 = Kit::residentBytes();
    const long long heap0 = Kit::heapInUse();
    QElapsedTimer clock;
    clock.start();
    crowd->send(QStringLiteral("join %1").arg(clientCount));
    // Registration is read from the transcript, where each arrival adds one entry; nobody chats
    // yet, so the entry count is the number of registered clients.
    const bool registered =
        Kit::waitUntil([&] { return transcript.entryCount() >= clientCount; }, 120'000);
    const double joinSeconds = double(clock.elapsed()) / 1e3;
    if (!registered) {
        std::printf("  only %lld of %d registered\n",
                    static_cast<long long>(transcript.entryCount()), clientCount);
        closeServer(session, *crowd);
        return false;
    }
    // Growth shared out over all clients: 40,960,000 more resident bytes for 10,000 clients are
    // 4096 each, which still meets the goal.
    const double perClient = double(Kit::residentBytes() - rss0) / clientCount;
    const double heapPerClient = double(Kit::heapInUse() - heap0) / clientCount;
    std::printf("  %d connected, %lld registered in %.2f s (%.0f clients/s)\n",
                session.records->slotCount, static_cast<long long>(transcript.entryCount()),
                joinSeconds, clientCount / joinSeconds);
    std::printf("  server memory per connected client: %.0f bytes RSS, %.0f bytes heap in use "
                "(goal <= 4096: %s)\n",
                perClient, heapPerClient, verdict(perClient <= 4096));

    // With --clients below 100 every client chats, and the expected entry count printed below
    // shrinks with it.
    const int chatters = std::min(100, clientCount);
    session.ticks->start();
    crowd->send(QStringLiteral("chat 0 %1 1000 15").arg(chatters));
    const bool chatted = crowd->await(QStringLiteral("chatted"), 60'000).has_value();
    // Leaves time for the last lines to be taken in, so they are in the entry count and their
    // ticks are in the recording.
    Kit::waitFor(200);
    session.ticks->stop();
    const std::vector<double> intervals = session.ticks->intervalsMs();
    const double median = Kit::percentile(intervals, 0.5);
    const double p99 = Kit::percentile(intervals, 0.99);
    // The arrival entries are subtracted, leaving chat alone: 100 chatters with 15 lines each
    // should give 1500.
    std::printf("  chat entries taken in: %lld of %d\n",
                static_cast<long long>(transcript.entryCount()) - clientCount, chatters * 15);
    session.ticks->print("while connected and chatting");
    std::printf("  goal median within 2 ms of 100 ms: %s; p99 under 120 ms: %s\n",
                verdict(std::abs(median - 100) <= 2), verdict(p99 < 120));
    closeServer(session, *crowd);
    return chatted;
}

// Compares what each client received with the server's own transcript. A client passes when its
// entries, put back in chronological order, are exactly the transcript from its own arrival to the
// end.
bool delivery(int clientCount, int senders)
{
    const int roundTicks = clientCount + 1;
    std::printf("delivery: %d clients, %d of them sending every 250 ms for one round, then two "
                "more rounds (a round is %d ticks)\n",
                clientCount, senders, roundTicks);
    Session session = openServer();
    const NewestFirstText& transcript = session.records->transcript;
    const std::unique_ptr<SteeredProcess> crowd = startCrowd(session, true);
    if (!crowd)
        return false;
    // One at a time, so that each client's first entry is its own arrival.
    for (int i = 0; i < clientCount; ++i) {
        crowd->send(QStringLiteral("join 1"));
        // Waits for an exact count, so each client's arrival is in the transcript before the next
        // client joins, and client i's arrival is entry i.
        if (!Kit::waitUntil([&] { return transcript.entryCount() == i + 1; }, 10'000)) {
            std::printf("  client %d did not register\n", i);
            closeServer(session, *crowd);
            return false;
        }
    }
    const qint64 firstTick = session.ticks->ticks();
    // The last number is how many lines each sender sends: 101 ticks of 100 ms at one line per 250
    // ms is 40 after integer division, about one round of sending.
    crowd->send(QStringLiteral("chat 0 %1 250 %2").arg(senders).arg(roundTicks * 100 / 250));
    crowd->await(QStringLiteral("chatted"), 60'000);
    Kit::waitFor(100);
    // Two rounds after the last entry: whatever round it fell in, every client has had a turn.
    const qint64 lastEntryTick = session.ticks->ticks();
    // For 100 clients this waits for 205 more ticks, about 20.5 s at 100 ms each, and gives up
    // after 40.2 s. A timeout is not reported here; entries that did not arrive show up in the
    // comparison below.
    Kit::waitUntil([&] { return session.ticks->ticks() >= lastEntryTick + 2 * roundTicks + 3; },
                   2 * roundTicks * 100 + 20'000);
    Kit::waitFor(300);
    const qint64 ticksRun = session.ticks->ticks() - firstTick;

    // Receives one file per client, named by the client's index. The directory is deleted when
    // this function returns, so the files must be read before then.
    QTemporaryDir directory;
    crowd->send(QStringLiteral("dump ") + directory.path());
    if (!crowd->await(QStringLiteral("dumped"), 30'000)) {
        closeServer(session, *crowd);
        return false;
    }
    const QStringList entries = chronologicalEntries(session.records->transcript);
    QHash<QString, int> indexOf;
    // Maps an entry's text to its position. This relies on the entries being distinct: a repeated
    // text would keep only its last position, and clients that received it correctly would be
    // reported as wrong.
    for (int i = 0; i < entries.size(); ++i)
        indexOf.insert(entries[i], i);

    int correct = 0;
    qint64 delivered = 0;
    qint64 blocks = 0;
    for (int client = 0; client < clientCount; ++client) {
        QFile file(directory.filePath(QString::number(client)));
        file.open(QIODevice::ReadOnly);
        const QString received = QString::fromUtf8(file.readAll());
        // Where this client's share of the transcript begins. If its arrival is not found, -1
        // cannot match any position or the final count, so the client fails without a separate
        // check.
        const int first = indexOf.value(QStringLiteral("u%1 just joined").arg(client), -1);
        QString fault;
        QStringList pieces = received.split(LineEnd);
        if (received.startsWith(QLatin1Char('!')))
            fault = QStringLiteral("no welcome text");
        else if (pieces.back().isEmpty())
            pieces.removeLast();
        else
            fault = QStringLiteral("ends inside an entry");
        // Each turn's block is newest first, and every block is newer than the one before, so
        // the blocks are exactly the runs of falling transcript positions.
        std::vector<int> order;
        // Traced with positions 5 4 3 7 6: 7 is above 3, so the run 5 4 3 ends and is stored as 3
        // 4 5, then 7 6 is stored as 6 7. The result 3 4 5 6 7 rises by one at each step, as the
        // check below demands.
        int previous = -1;
        std::vector<int> run;
        auto endRun = [&] {
            order.insert(order.end(), run.rbegin(), run.rend());
            run.clear();
            ++blocks;
        };
        for (const QString& piece : pieces) {
            if (!fault.isEmpty())
                break;
            const int at = indexOf.value(piece, -1);
            if (at < 0) {
                fault = QStringLiteral("unknown entry \"%1\"").arg(piece.left(60));
                break;
            }
            // A repeated entry has the same position as the one before, so it stays in the run and
            // appears twice in the order, where the position check catches it.
            if (!run.empty() && at > previous)
                endRun();
            run.push_back(at);
            previous = at;
        }
        // The last block has no newer one after it to end it. This also runs after a fault, so the
        // entries recognised until then still count as delivered.
        if (!run.empty())
            endRun();
        if (fault.isEmpty()) {
            for (size_t k = 0; k < order.size(); ++k) {
                // Entry k has to be at position first + k, so a gap, a repeat or a swap shows at
                // the first entry it displaces.
                if (order[k] != first + int(k)) {
                    fault = QStringLiteral("entry %1 of %2 is transcript position %3, expected %4")
                                .arg(k)
                                .arg(order.size())
                                .arg(order[k])
                                .arg(first + int(k));
                    break;
                }
            }
            // The loop above cannot see entries missing at the end, so the count must also reach
            // the end of the transcript: starting at 3 with 8 entries in all, exactly 5 are due.
            if (fault.isEmpty() && first + qsizetype(order.size()) != entries.size())
                fault = QStringLiteral("got %1 entries, expected %2")
                            .arg(order.size())
                            .arg(entries.size() - first);
        }
        delivered += qint64(order.size());
        if (fault.isEmpty())
            ++correct;
        else
            std::printf("  client %d: %s\n", client, qPrintable(fault));
    }
    std::printf("  %lld ticks (%.1f rounds); transcript %lld entries; %lld entries delivered in "
                "%lld blocks\n",
                static_cast<long long>(ticksRun), double(ticksRun) / roundTicks,
                static_cast<long long>(entries.size()), static_cast<long long>(delivered),
                static_cast<long long>(blocks));
    std::printf("  clients that received every later entry exactly once, in order: %d of %d "
                "(%s)\n",
                correct, clientCount, verdict(correct == clientCount));
    closeServer(session, *crowd);
    return correct == clientCount;
}

// Checks the flood in two ways that need each other: the amount of text taken in must equal what
// the clients say they wrote, and each client's numbered messages must run on without a gap.
bool intake(int clientCount, int floodMs)
{
    std::printf("intake: %d clients sending as fast as they can for %.1f s, the intake budgets "
                "lifted (bench_intake_flood measures the budget)\n",
                clientCount, floodMs / 1e3);
    Session session = openServer();
    const NewestFirstText& transcript = session.records->transcript;
    // What the server's own paths take in, not what the budget lets through.
    session.server->server().setIntakeBudget(0, 0);
    // Both limits are lifted before any client joins, so the whole flood runs without them.
    session.server->server().setRoundIntake(0);
    const std::unique_ptr<SteeredProcess> crowd = startCrowd(session, false);
    if (!crowd)
        return false;
    crowd->send(QStringLiteral("join %1").arg(clientCount));
    if (!Kit::waitUntil([&] { return transcript.entryCount() >= clientCount; }, 30'000)) {
        closeServer(session, *crowd);
        return false;
    }
    // Taken after all arrivals, so that only text and entries added by the flood are examined
    // below.
    const qsizetype startLength = transcript.length();
    const qsizetype startEntries = transcript.entryCount();
    session.ticks->start();
    QElapsedTimer clock;
    clock.start();
    crowd->send(QStringLiteral("flood 0 %1 %2").arg(clientCount).arg(floodMs));
    // The rate is read over the middle of the flood, away from its start and its end.
    Kit::waitUntil([&] { return clock.elapsed() >= floodMs / 6; }, floodMs);
    const qint64 windowStart = clock.nsecsElapsed();
    const qsizetype entries0 = transcript.entryCount();
    const qsizetype length0 = transcript.length();
    Kit::waitUntil([&] { return clock.elapsed() >= floodMs * 5 / 6; }, floodMs);
    const double window = double(clock.nsecsElapsed() - windowStart) / 1e9;
    const qsizetype entries1 = transcript.entryCount();
    const qsizetype length1 = transcript.length();
    const std::optional<QString> flooded = crowd->await(QStringLiteral("flooded"), 30'000);
    session.ticks->stop();
    // Drained once the transcript has stopped growing for half a second.
    qsizetype seen = -1;
    QElapsedTimer still;
    still.start();
    // The starting value of -1 matches no length, so the first look always restarts the clock and
    // a full half second without growth must follow. Only then is everything sent in the
    // transcript to be compared.
    Kit::waitUntil(
        [&] {
            if (transcript.length() != seen) {
                seen = transcript.length();
                still.restart();
            }
            return still.elapsed() >= 500;
        },
        60'000);
    const QStringList sent = flooded ? flooded->split(QLatin1Char(' ')) : QStringList();
    // The answer has four words: "flooded", the messages, the bytes and the milliseconds spent
    // sending. With no answer or another shape the figures are zero, and the phase fails if any
    // text was taken in.
    const qint64 messages = sent.size() == 4 ? sent[1].toLongLong() : 0;
    const qint64 bytes = sent.size() == 4 ? sent[2].toLongLong() : 0;
    const double sendingSeconds = sent.size() == 4 ? sent[3].toDouble() / 1e3 : 0;

    // Everything each client sent, put back together from its entries in transcript order.
    const QString added = transcript.leading(transcript.length() - startLength);
    QStringList addedEntries = added.split(LineEnd);
    // The added text ends with a line end, so the last piece is empty; even an empty text splits
    // into one piece, so there is always one to remove.
    addedEntries.removeLast();
    std::reverse(addedEntries.begin(), addedEntries.end());
    std::vector<QString> streams(static_cast<size_t>(clientCount));
    qint64 takenIn = 0;
    for (const QString& entry : addedEntries) {
        // In "u12:: hi" the separator is at 3, the two characters from 1 give client 12 and the
        // text starts at 6. Entries without the separator or with a client out of range are
        // skipped and do not count as taken in.
        const qsizetype separator = entry.indexOf(QStringLiteral(":: "));
        const int client = entry.mid(1, separator - 1).toInt();
        if (separator < 0 || client < 0 || client >= clientCount)
            continue;
        const QString text = entry.mid(separator + 3);
        // Counts characters, to be compared with bytes sent; the two agree only while the clients
        // send plain ASCII.
        takenIn += text.size();
        // Joined with nothing in between, so a message cut across two entries becomes whole again:
        // "u3#1 u3" and "#2 " give "u3#1 u3#2 ".
        streams[size_t(client)] += text;
    }
    int inOrder = 0;
    for (int client = 0; client < clientCount; ++client) {
        const QStringList words =
            streams[size_t(client)].split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = true;
        // Messages are numbered from 1 for each client. If client 3 lost its second one, the words
        // would be u3#1 u3#3 and the check would stop at k = 1. Messages lost at the very end
        // leave no gap and show only in the byte comparison.
        for (qsizetype k = 0; k < words.size() && ok; ++k)
            ok = words[k] == QStringLiteral("u%1#%2").arg(client).arg(k + 1);
        inOrder += ok ? 1 : 0;
    }
    std::printf("  entries taken in: %.0f per second (%.1f million characters per second), over "
                "the middle %.1f s\n",
                double(entries1 - entries0) / window, double(length1 - length0) / window / 1e6,
                window);
    std::printf("  clients wrote %lld messages, %lld bytes (%.0f messages per second); the "
                "server made %lld entries of them\n",
                static_cast<long long>(messages), static_cast<long long>(bytes),
                double(messages) / sendingSeconds,
                static_cast<long long>(transcript.entryCount() - startEntries));
    std::printf("  text taken in: %lld of %lld bytes; clients whose messages all arrived in order: "
                "%d of %d\n",
                static_cast<long long>(takenIn), static_cast<long long>(bytes), inOrder,
                clientCount);
    session.ticks->print("during the flood");
    closeServer(session, *crowd);
    return takenIn == bytes && inOrder == clientCount;
}

} // namespace

int main(int argc, char* argv[])
{
    // Comes before any client process is started, because a child inherits the limit in force when
    // it starts, and each connection needs a descriptor on both sides.
    raiseOpenFileLimit();
    // Has to be set before QApplication is constructed, which picks the platform then. A value
    // already in the environment is kept, so the window can be shown on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    int clientCount = 10000;
    // The capacity phase captures clientCount by reference, so it sees the value of --clients
    // although that is read only after this list is built. The other two phases have fixed sizes
    // and ignore the option.
    const std::vector<Kit::Phase> known = {
        {QStringLiteral("capacity"), [&] { return capacity(clientCount); }},
        {QStringLiteral("delivery"), [] { return delivery(100, 10); }},
        {QStringLiteral("intake"), [] { return intake(100, 3000); }}};
    Kit::BenchRun run;
    clientCount = int(run.number(QStringLiteral("clients"), clientCount));
    const bool ok = Kit::runPhases(run.phases(known), known);
    return ok ? 0 : 1;
}
