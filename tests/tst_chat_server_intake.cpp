// Peers that send too much cannot take the server down: a flooding client is read no faster
// than its budget, counted in what its entries cost the transcript, and loses nothing while the
// others keep their turns; all clients together are held to a budget a round, which the talkers
// share; a huge handle is cut, and a newcomer still takes the lowest closed slot.
#include "chat/chat_server.h"
#include "chat/intake_budget.h"
#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "chat/room_intake.h"
#include "net/socket_control.h"
#include "support/flooding_peer.h"
#include "support/own_records.h"
#include "support/peer.h"

#include <QSignalSpy>
#include <QtTest>
#include <algorithm>
#include <memory>
#include <vector>

namespace {
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// Numbered words and no line end, so that a piece lost, doubled or moved shows.
QByteArray numberedText(qsizetype bytes)
{
    QByteArray text;
    text.reserve(bytes + 16);
    for (int n = 0; text.size() < bytes; ++n)
        text += QByteArray::number(n) + ' ';
    text.truncate(bytes);
    return text;
}

QStringList oldestFirst(const NewestFirstText& transcript)
{
    QStringList entries = transcript.text().split(Protocol::LineEnd);
    entries.removeLast();
    std::reverse(entries.begin(), entries.end());
    return entries;
}

// Everything the client with this handle sent as chat lines, in the order it was taken in.
QString linesOf(const NewestFirstText& transcript, const QString& handle)
{
    const QString prefix = handle + Protocol::ChatSeparator;
    QString text;
    for (const QString& entry : oldestFirst(transcript))
        if (entry.startsWith(prefix))
            text += entry.sliced(prefix.size());
    return text;
}

int slotOf(const QSignalSpy& connected, qsizetype at)
{
    return connected.at(at).at(0).toInt();
}
} // namespace

class TestChatServerIntake : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_records = std::make_unique<OwnRecords>();
        m_server = std::make_unique<ChatServer>(*m_records, 0, SocketControl::Kind());
        m_connected = std::make_unique<QSignalSpy>(m_server.get(), &ChatServer::ClientConnected);
        QVERIFY(m_server->Listen());
    }

    void cleanup()
    {
        m_connected.reset();
        m_server.reset();
    }

    void budgetOverTime_data()
    {
        QTest::addColumn<qint64>("rate");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<int>("laterMs");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("waitMs");
        // A burst of 4,000 bytes; a paused client is read again at a quarter second's worth.
        QTest::newRow("within the burst")
            << qint64(1000) << qint64(3000) << 0 << qint64(999) << true << 0;
        QTest::newRow("the whole burst")
            << qint64(1000) << qint64(3000) << 0 << qint64(1000) << false << 250;
        QTest::newRow("refilled at the rate")
            << qint64(1000) << qint64(4000) << 1500 << qint64(1499) << true << 0;
        QTest::newRow("refilled no further than the burst")
            << qint64(1000) << qint64(4000) << 100'000 << qint64(4000) << false << 250;
        QTest::newRow("bytes read past the budget are owed")
            << qint64(1000) << qint64(4000) << 0 << qint64(2000) << false << 2250;
        QTest::newRow("no limit") << qint64(0) << qint64(1) << 0 << qint64(1) << true << 0;
    }

    void budgetOverTime()
    {
        QFETCH(qint64, rate);
        QFETCH(qint64, first);
        QFETCH(int, laterMs);
        QFETCH(qint64, second);
        QFETCH(bool, readable);
        QFETCH(int, waitMs);
        constexpr qint64 Start = 5'000'000'000;
        const qint64 later = Start + qint64(laterMs) * 1'000'000;
        const IntakeBudget budget(rate, 4000);
        IntakeBudget::Bucket bucket = budget.full(Start);
        budget.take(bucket, first, Start);
        QCOMPARE(budget.take(bucket, second, later), readable);
        if (!readable)
            QCOMPARE(budget.nsUntilReadable(bucket, later), qint64(waitMs) * 1'000'000);
    }

    void entryCost_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::addColumn<QString>("text");
        QTest::addColumn<qint64>("cost");
        const QString euros(MaxHandleLength, QChar(0x20AC));
        // Handle, ":: ", text and CR LF, as UTF-8.
        QTest::newRow("a chat line") << QStringLiteral("ann") << QStringLiteral("hi") << qint64(10);
        QTest::newRow("a registration")
            << QString(Protocol::UnknownHandle) << QStringLiteral("bob") << qint64(3 + 12 + 2);
        QTest::newRow("one byte under 1,024 euro signs")
            << euros << QStringLiteral("x") << qint64(3 * 1024 + 3 + 1 + 2);
        QTest::newRow("a registration of 1,024 euro signs")
            << QString(Protocol::UnknownHandle) << euros << qint64(3 * 1024 + 12 + 2);
        QTest::newRow("a character beyond the plane")
            << QStringLiteral("ann") << QString::fromUcs4(U"\U0001F600") << qint64(3 + 3 + 4 + 2);
        QTest::newRow("line ends inside")
            << QStringLiteral("ann") << QStringLiteral("a\r\nb") << qint64(3 + 3 + 4 + 2);
    }

    // What an arrival costs is what it adds to the transcript as held, not its length in bytes
    // read or in characters.
    void entryCost()
    {
        QFETCH(QString, handle);
        QFETCH(QString, text);
        QFETCH(qint64, cost);
        NewestFirstText transcript;
        transcript.add(QStringLiteral("earlier"));
        const qint64 before = transcript.storedBytes();
        transcript.add(TakeMessage(handle, text).entry);
        QCOMPARE(transcript.storedBytes() - before, cost);
    }

    void roomBudgetOverTime_data()
    {
        QTest::addColumn<qint64>("perRound");
        QTest::addColumn<int>("roundMs");
        QTest::addColumn<qint64>("first");
        QTest::addColumn<int>("laterMs");
        QTest::addColumn<qint64>("second");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<int>("waitMs");
        // Paused clients are read again at a quarter second's worth of the room's rate, or a
        // quarter of a round's worth in a round shorter than a second, and below that no client
        // is read on.
        QTest::newRow("within a round's worth")
            << qint64(1000) << 1000 << qint64(500) << 0 << qint64(250) << true << 0;
        QTest::newRow("below what a paused client waits for")
            << qint64(1000) << 1000 << qint64(500) << 0 << qint64(251) << false << 1;
        QTest::newRow("a whole round's worth")
            << qint64(1000) << 1000 << qint64(500) << 0 << qint64(500) << false << 250;
        QTest::newRow("owed, in a short round")
            << qint64(1000) << 1000 << qint64(1000) << 0 << qint64(500) << false << 750;
        QTest::newRow("owed, in a round ten times as long")
            << qint64(1000) << 10'000 << qint64(1000) << 0 << qint64(500) << false << 5250;
        QTest::newRow("refilled over the round")
            << qint64(1000) << 2000 << qint64(1000) << 1000 << qint64(375) << true << 0;
        QTest::newRow("refilled no further than a round's worth")
            << qint64(1000) << 1000 << qint64(1000) << 60'000 << qint64(1000) << false << 250;
        QTest::newRow("a round shorter than a second")
            << qint64(1000) << 100 << qint64(500) << 0 << qint64(500) << false << 25;
        QTest::newRow("no limit") << qint64(0) << 1000 << qint64(1'000'000) << 0
                                  << qint64(1'000'000) << true << 0;
    }

    void roomBudgetOverTime()
    {
        QFETCH(qint64, perRound);
        QFETCH(int, roundMs);
        QFETCH(qint64, first);
        QFETCH(int, laterMs);
        QFETCH(qint64, second);
        QFETCH(bool, readable);
        QFETCH(int, waitMs);
        constexpr qint64 Start = 5'000'000'000;
        const qint64 roundNs = qint64(roundMs) * 1'000'000;
        const qint64 later = Start + qint64(laterMs) * 1'000'000;
        RoomIntake room(perRound);
        room.take(first, Start, roundNs);
        QCOMPARE(room.take(second, later, roundNs), readable);
        QCOMPARE(room.nsUntilReadable(later, roundNs), qint64(waitMs) * 1'000'000);
        if (readable)
            QCOMPARE(room.take(1, later, roundNs), perRound == 0);
    }

    // A long handle sending one byte at a time: each byte is an entry of some 3 KB, and the
    // budget is used up after a few of them, not after as many bytes as it holds; what it sent
    // meanwhile waits and is all taken in, in order.
    void longHandleSingleBytesAreThrottledByEntryCost()
    {
        constexpr qint64 Burst = 32 * KiB;
        m_server->setIntakeBudget(2 * KiB, Burst);
        m_server->setRoundIntake(0);
        QSignalSpy throttled(m_server.get(), &ChatServer::IntakeThrottled);
        Peer peer(m_server->ListeningPort());
        const QString euros(MaxHandleLength, QChar(0x20AC));
        QCOMPARE(join(peer, euros), 1);
        const qint64 joinCost = 3 * MaxHandleLength + 12 + 2;
        const qint64 byteCost = 3 * MaxHandleLength + 3 + 1 + 2;

        // One byte, then the next once the first is an entry: every byte its own arrival.
        const QByteArray text = "0123456789abcdefghijklmnopqrstuvwxyz";
        qsizetype sent = 0;
        while (throttled.isEmpty() && sent < text.size()) {
            QVERIFY(peer.send(text.mid(sent, 1)));
            ++sent;
            QTRY_COMPARE(linesOf(m_records->transcript, euros).size(), sent);
        }
        QCOMPARE(throttled.count(), 1);
        // Paused by the arrival that took the budget below nothing.
        QCOMPARE(qint64(sent), (Burst - joinCost) / byteCost + 1);
        QVERIFY(m_server->IntakePaused(1));

        QVERIFY(peer.send(text.sliced(sent)));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(m_records->transcript, euros), QString::fromLatin1(text),
                                  10000);
        for (const QString& entry : oldestFirst(m_records->transcript))
            QVERIFY(entry == euros + Protocol::JustJoined ||
                    entry.startsWith(euros + Protocol::ChatSeparator));
    }

    // Two flooders and a client saying a line, with the room's budget well below the floods:
    // both flooders are held back and take turns, neither far ahead of the other, the line is
    // taken while they wait, and every byte is taken in, in order.
    void roomIsSharedAmongTalkers()
    {
        constexpr qint64 PerRound = 256 * KiB;
        m_server->setIntakeBudget(0, 0);
        m_server->setRoundIntake(PerRound);
        QSignalSpy throttled(m_server.get(), &ChatServer::IntakeThrottled);
        FloodingPeer a(m_server->ListeningPort());
        QCOMPARE(join(a, "a"), 1);
        FloodingPeer b(m_server->ListeningPort());
        QCOMPARE(join(b, "b"), 2);
        Peer talker(m_server->ListeningPort());
        QCOMPARE(join(talker, "talker"), 3);

        const QByteArray text = numberedText(6 * PerRound);
        a.flood(text);
        b.flood(text);
        const auto throttledSlots = [&] {
            QSet<int> paused;
            for (const QList<QVariant>& signal : throttled)
                paused.insert(signal.at(0).toInt());
            return paused;
        };
        QTRY_COMPARE(throttledSlots(), QSet<int>({1, 2}));
        QVERIFY(talker.send("a word"));
        QTRY_VERIFY(oldestFirst(m_records->transcript).contains("talker:: a word"));
        QVERIFY(linesOf(m_records->transcript, "a").size() < text.size() ||
                linesOf(m_records->transcript, "b").size() < text.size());

        // When one has had all its text taken, the other is at most a few arrivals behind.
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(m_records->transcript, "a").size() == text.size() ||
                                     linesOf(m_records->transcript, "b").size() == text.size(),
                                 30000);
        const qsizetype behind = text.size() - std::min(linesOf(m_records->transcript, "a").size(),
                                                        linesOf(m_records->transcript, "b").size());
        QVERIFY2(behind <= PerRound, qPrintable(QString::number(behind)));
        QTRY_VERIFY_WITH_TIMEOUT(linesOf(m_records->transcript, "a").size() == text.size() &&
                                     linesOf(m_records->transcript, "b").size() == text.size(),
                                 30000);
        QVERIFY(linesOf(m_records->transcript, "a") == QString::fromLatin1(text));
        QVERIFY(linesOf(m_records->transcript, "b") == QString::fromLatin1(text));
    }

    // More flooders than the room lets be read again at once: they are read again in turn, each
    // of them is held back, none is left waiting for good, and every byte is taken in, in order.
    void manyFloodersAreReadInTurn()
    {
        constexpr qint64 PerRound = 512 * KiB;
        constexpr int Flooders = 8;
        m_server->setIntakeBudget(0, 0);
        m_server->setRoundIntake(PerRound);
        QSignalSpy throttled(m_server.get(), &ChatServer::IntakeThrottled);
        std::vector<std::unique_ptr<FloodingPeer>> flooders;
        for (int n = 0; n < Flooders; ++n) {
            flooders.push_back(std::make_unique<FloodingPeer>(m_server->ListeningPort()));
            QCOMPARE(join(*flooders.back(), QStringLiteral("f%1").arg(n)), n + 1);
        }
        const QByteArray text = numberedText(PerRound / 2);
        for (const auto& flooder : flooders)
            flooder->flood(text);
        const auto allTaken = [&] {
            for (int n = 0; n < Flooders; ++n)
                if (linesOf(m_records->transcript, QStringLiteral("f%1").arg(n)).size() !=
                    text.size())
                    return false;
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allTaken(), 60000);
        for (int n = 0; n < Flooders; ++n)
            QVERIFY(linesOf(m_records->transcript, QStringLiteral("f%1").arg(n)) ==
                    QString::fromLatin1(text));
        QSet<int> paused;
        for (const QList<QVariant>& signal : throttled)
            paused.insert(signal.at(0).toInt());
        QCOMPARE(paused.size(), Flooders);
    }

    // The flooder is paused again and again; each time nothing of its is taken in until the
    // budget has refilled, yet every byte arrives in order, and the others are heard and served
    // in their turns meanwhile.
    void floodArrivesWholeWhileOthersKeepTheirTurns()
    {
        constexpr qint64 Rate = 4 * MiB;
        m_server->setIntakeBudget(Rate, Rate / 4);
        Peer first(m_server->ListeningPort());
        QVERIFY(join(first, "first") == 1);
        Peer second(m_server->ListeningPort());
        QVERIFY(join(second, "second") == 2);
        FloodingPeer flooder(m_server->ListeningPort());
        QVERIFY(join(flooder, "flooder") == 3);
        first.pump().take();
        second.pump().take();

        // A paused slot waits at least a quarter second's worth of budget before it is read
        // again: 150 ms after a pause, if it has not been resumed since (a slow run may look
        // later), nothing of its may have been added. The text added since is looked at, not the
        // whole transcript, which would take long enough here to make the look late.
        const QByteArray text = numberedText(12 * MiB);
        int pausesChecked = 0;
        int pauses = 0;
        QStringList readWhilePaused;
        // Goes before what the looks capture, and a look still pending goes with it.
        QObject looks;
        connect(m_server.get(), &ChatServer::IntakeThrottled, &looks, [&](int slot) {
            QCOMPARE(slot, 3);
            const int pause = ++pauses;
            const qsizetype atPause = m_records->transcript.length();
            QTimer::singleShot(150, &looks, [&, pause, atPause] {
                if (pauses != pause || !m_server->IntakePaused(3))
                    return;
                ++pausesChecked;
                const QString since =
                    m_records->transcript.leading(m_records->transcript.length() - atPause);
                if (since.contains(QStringLiteral("flooder") + Protocol::ChatSeparator))
                    readWhilePaused << QStringLiteral("at %1").arg(atPause);
            });
        });
        flooder.flood(text);

        QTRY_VERIFY(pausesChecked >= 1);
        QVERIFY(first.send("still here"));
        QTRY_VERIFY(oldestFirst(m_records->transcript).contains("first:: still here"));
        QVERIFY(linesOf(m_records->transcript, "flooder").size() < text.size());
        // Turns in slot order: the first client is sent the line, then the second.
        m_server->BroadcastNext();
        QTRY_VERIFY(first.pump().received().contains("first:: still here\r\n"));
        QVERIFY(!second.pump().received().contains("still here"));
        m_server->BroadcastNext();
        QTRY_VERIFY(second.pump().received().contains("first:: still here\r\n"));

        QTRY_VERIFY_WITH_TIMEOUT(
            flooder.done() && linesOf(m_records->transcript, "flooder").size() == text.size(),
            30000);
        QVERIFY2(readWhilePaused.isEmpty(), qPrintable(readWhilePaused.join(", ")));
        QVERIFY(pausesChecked >= 2);
        QVERIFY(linesOf(m_records->transcript, "flooder") == QString::fromLatin1(text));
        QCOMPARE(m_server->SlotState(3), SocketState::Connected);
    }

    // The budget is the slot's client's: a newcomer on a slot whose last client used all of it
    // is read at once, up to the whole burst.
    void reusedSlotStartsWithFullBudget()
    {
        constexpr qint64 Burst = 256 * KiB;
        m_server->setIntakeBudget(64 * KiB, Burst);
        QSignalSpy throttled(m_server.get(), &ChatServer::IntakeThrottled);
        QSignalSpy left(m_server.get(), &ChatServer::ClientLeft);
        FloodingPeer flooder(m_server->ListeningPort());
        QCOMPARE(join(flooder, "flooder"), 1);
        flooder.flood(numberedText(Burst + 64 * KiB));
        QTRY_COMPARE(throttled.count(), 1);
        QCOMPARE(throttled.at(0).at(0).toInt(), 1);
        flooder.close();
        // Its departure is read once its budget lets the slot be read again.
        QTRY_COMPARE_WITH_TIMEOUT(left.count(), 1, 10000);
        QCOMPARE(linesOf(m_records->transcript, "flooder").size(), Burst + 64 * KiB);
        // The flooder may have been held back more than once before it was seen to leave.
        const qsizetype throttledBefore = throttled.count();

        FloodingPeer newcomer(m_server->ListeningPort());
        QCOMPARE(join(newcomer, "newcomer"), 1);
        const QByteArray text = numberedText(Burst * 3 / 4);
        newcomer.flood(text);
        QTRY_COMPARE(linesOf(m_records->transcript, "newcomer").size(), text.size());
        QCOMPARE(throttled.count(), throttledBefore);
        QVERIFY(!m_server->IntakePaused(1));
    }

    void longHandleIsCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("handle");
        const QString limit(MaxHandleLength, QLatin1Char('h'));
        const QString smile = QString::fromUcs4(U"\U0001F600");
        QTest::newRow("a million characters") << QString(1'000'000, QLatin1Char('h')) << limit;
        QTest::newRow("one over") << limit + QLatin1Char('x') << limit;
        QTest::newRow("exactly the limit") << limit << limit;
        QTest::newRow("a pair across the limit")
            << limit.left(MaxHandleLength - 1) + smile + QStringLiteral("tail")
            << limit.left(MaxHandleLength - 1);
        QTest::newRow("a pair ending at the limit")
            << limit.left(MaxHandleLength - 2) + smile + QStringLiteral("tail")
            << limit.left(MaxHandleLength - 2) + smile;
    }

    void longHandleIsCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, handle);
        const MessageIntake intake = TakeMessage(Protocol::UnknownHandle, text);
        QCOMPARE(intake.handle, handle);
        QCOMPARE(intake.entry, handle + Protocol::JustJoined);
        QCOMPARE(intake.handleCut, handle != text);
        // Only the handle is limited: a chat line, however long, is taken whole.
        const MessageIntake line = TakeMessage(handle, text);
        QCOMPARE(line.entry, handle + Protocol::ChatSeparator + text);
        QCOMPARE(line.handle, handle);
        QVERIFY(!line.handleCut);
    }

    // Over the wire: the cut is in the server log, and every later entry carries the short handle.
    void hugeHandleIsCutAndLogged()
    {
        QSignalSpy registered(m_server.get(), &ChatServer::HandleRegistered);
        FloodingPeer peer(m_server->ListeningPort());
        QTRY_VERIFY(peer.received().startsWith(QByteArray(Protocol::WelcomeText.data())));
        const QByteArray huge(1'000'000, 'h');
        peer.flood(huge);
        QTRY_COMPARE(registered.count(), 1);
        const QString cut(MaxHandleLength, QLatin1Char('h'));
        QCOMPARE(registered.at(0).at(1).toString(), cut);
        QCOMPARE(m_server->Handle(1), cut);
        QVERIFY(
            m_records->log.text().contains(QStringLiteral("Handle on #1 cut to 1024 characters")));
        // What one arrival held beyond the handle is gone with the cut; what came later is a
        // chat line under the cut handle. The flood may still be on its way in when the line is
        // sent, and then arrives with it.
        QTRY_VERIFY(peer.done());
        QVERIFY(peer.send("hello"));
        QTRY_VERIFY(
            oldestFirst(m_records->transcript).constLast().endsWith(QStringLiteral("hello")));
        const QStringList entries = oldestFirst(m_records->transcript);
        QCOMPARE(entries.first(), cut + Protocol::JustJoined);
        for (const QString& entry : entries.sliced(1))
            QVERIFY(entry.startsWith(cut + Protocol::ChatSeparator));
    }

    void lowestClosedSlotIsTaken_data()
    {
        QTest::addColumn<int>("departure");
        QTest::newRow("closed by the peer") << int(ChatServer::Departure::Closed);
        QTest::newRow("reset by the peer") << int(ChatServer::Departure::Reset);
        QTest::newRow("dropped for not reading") << int(ChatServer::Departure::NotReading);
    }

    // Slots 2 and 3 of four are freed: newcomers take 2, then 3, then a new slot 5; once 4 is
    // freed too, the next takes it.
    void lowestClosedSlotIsTaken()
    {
        QFETCH(int, departure);
        const auto how = ChatServer::Departure(departure);
        m_server->setQueuedOutputLimit(256 * KiB);
        QSignalSpy left(m_server.get(), &ChatServer::ClientLeft);
        FloodingPeer first(m_server->ListeningPort());
        first.flood({});
        QTRY_COMPARE(m_connected->count(), 1);
        // Tiny receive buffers, never read: the server soon holds their text.
        std::vector<std::unique_ptr<Peer>> leaving;
        for (int slot = 2; slot <= 3; ++slot) {
            leaving.push_back(std::make_unique<Peer>(m_server->ListeningPort(),
                                                     Peer::Options{.receiveBuffer = 4096}));
            QTRY_COMPARE(m_connected->count(), slot);
        }
        FloodingPeer fourth(m_server->ListeningPort());
        fourth.flood({});
        QTRY_COMPARE(m_connected->count(), 4);
        for (int at = 0; at < 4; ++at)
            QCOMPARE(slotOf(*m_connected, at), at + 1);

        switch (how) {
        case ChatServer::Departure::Closed:
            // The higher one first, so that the order they closed in is not the order taken;
            // read out first, or the close would be a reset.
            leaving[1]->pump();
            leaving[1]->close();
            QTRY_COMPARE(left.count(), 1);
            leaving[0]->pump();
            leaving[0]->close();
            break;
        case ChatServer::Departure::Reset:
            leaving[1]->reset();
            QTRY_COMPARE(left.count(), 1);
            leaving[0]->reset();
            break;
        default:
            // Transcript grows by a megabyte a tick until both have left output untaken at a
            // turn; the other two read all the time.
            QTRY_VERIFY_WITH_TIMEOUT(
                [&] {
                    m_records->transcript.add(QString(MiB, QLatin1Char('t')));
                    m_server->BroadcastNext();
                    return left.count() >= 2;
                }(),
                30000);
            break;
        }
        QTRY_COMPARE(left.count(), 2);
        for (const QList<QVariant>& gone : left)
            QCOMPARE(gone.at(2).value<ChatServer::Departure>(), how);
        QCOMPARE(m_server->SlotState(1), SocketState::Connected);
        QCOMPARE(m_server->SlotState(4), SocketState::Connected);

        std::vector<std::unique_ptr<Peer>> newcomers;
        for (const int expected : {2, 3, 5}) {
            newcomers.push_back(std::make_unique<Peer>(m_server->ListeningPort()));
            QTRY_COMPARE(m_connected->count(), qsizetype(newcomers.size() + 4));
            QCOMPARE(slotOf(*m_connected, m_connected->count() - 1), expected);
        }
        fourth.close();
        QTRY_COMPARE(m_server->SlotState(4), SocketState::Closed);
        newcomers.push_back(std::make_unique<Peer>(m_server->ListeningPort()));
        QTRY_COMPARE(m_connected->count(), qsizetype(8));
        QCOMPARE(slotOf(*m_connected, 7), 4);
    }

private:
    // Waits for the welcome, registers the handle and returns the slot, or 0.
    template <typename Client> int join(Client& client, const QString& handle)
    {
        const qsizetype before = m_connected->count();
        const auto welcomed = [&] {
            if constexpr (requires { client.pump(); })
                client.pump();
            return client.received().contains(Protocol::WelcomeText.latin1());
        };
        if (!QTest::qWaitFor(welcomed))
            return 0;
        if (m_connected->count() != before + 1)
            return 0;
        const int slot = slotOf(*m_connected, before);
        if (!client.send(handle.toUtf8()) ||
            !QTest::qWaitFor([&] { return m_server->Handle(slot) == handle; }))
            return 0;
        return slot;
    }

    std::unique_ptr<OwnRecords> m_records;
    std::unique_ptr<ChatServer> m_server;
    std::unique_ptr<QSignalSpy> m_connected;
};

QTEST_GUILESS_MAIN(TestChatServerIntake)
#include "tst_chat_server_intake.moc"
