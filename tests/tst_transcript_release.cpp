/*
 * Fills a transcript with several blocks of text, marks it as sent to each client, then ticks the
 * release and reads how much text has gone. A client's lastSent and socket state, or the newest
 * length set on the release, can hold text back. Tests set these before ticking, since the release
 * happens inside Tick.
 */
#include "chat/newest_first_text.h"
#include "chat/slot_table.h"
#include "chat/text_block.h"
#include "chat/transcript_release.h"
#include "support/stub_slots.h"

#include <QtTest>

namespace {
// The release is built from the transcript and the base's table, and members are built in
// declaration order, so it must stay declared after the transcript.
struct Fixture : StubSlots {
    NewestFirstText transcript;
    TranscriptRelease release{transcript, table};

    // A transcript of several blocks, and a client on each slot sent all of it.
    explicit Fixture(int clients)
    {
        const QString entry(1000, QLatin1Char('x'));
        while (transcript.length() < 3 * TextBlock::StandardCapacity)
            transcript.add(entry);
        for (int i = 0; i < clients; ++i) {
            const int slot = table.addSlot();
            table.open(slot, {}).Accept(0);
            table[slot].lastSent = transcript.length();
        }
    }

    StubSocket& socket(int slot) { return static_cast<StubSocket&>(*table.sktConnection(slot)); }

    void ticks(int count)
    {
        for (int i = 0; i < count; ++i)
            release.Tick();
    }
};
} // namespace

// What the transcript lets go of, and when: only what no connected client still needs and no
// window reads back, looked for once every so many ticks.
class TestTranscriptRelease : public QObject {
    Q_OBJECT
private slots:
    void looksOnceEveryTenTicks()
    {
        Fixture f(2);
        // One tick short of the interval, so the next tick is the first that may release.
        f.ticks(TranscriptRelease::TicksBetweenReleases - 1);
        QCOMPARE(f.transcript.releasedLength(), 0);
        f.ticks(1);
        QVERIFY(f.transcript.releasedLength() > 0);
        QVERIFY(f.transcript.keptLength() < TextBlock::StandardCapacity * 2);
    }

    void keepsWhatSomeoneStillNeeds_data()
    {
        QTest::addColumn<SocketState>("lateState");
        QTest::addColumn<qsizetype>("newestKept");
        QTest::addColumn<bool>("released");
        QTest::newRow("a connected client not yet sent it")
            << SocketState::Connected << qsizetype(0) << false;
        QTest::newRow("a client whose peer has gone")
            << SocketState::PeerClosed << qsizetype(0) << true;
        // The client is the same as in the row above, which lets text go, so only the length to
        // keep can hold it here.
        QTest::newRow("the boxes read the whole of it")
            << SocketState::PeerClosed << TranscriptRelease::KeepWholeTranscript << false;
    }

    void keepsWhatSomeoneStillNeeds()
    {
        QFETCH(SocketState, lateState);
        QFETCH(qsizetype, newestKept);
        QFETCH(bool, released);
        Fixture f(3);
        // Of the three clients only this one is behind; the others were sent everything.
        f.table[2].lastSent = 0;
        f.socket(2).state = lateState;
        f.release.setNewestKept(newestKept);
        f.ticks(TranscriptRelease::TicksBetweenReleases);
        QCOMPARE(f.transcript.releasedLength() > 0, released);
    }

    void keepsTheNewestForTheBoxes()
    {
        Fixture f(1);
        // Two blocks' worth out of at least three, which leaves older text to release.
        const qsizetype newest = TextBlock::StandardCapacity * 2;
        f.release.setNewestKept(newest);
        f.ticks(TranscriptRelease::TicksBetweenReleases);
        QVERIFY(f.transcript.releasedLength() > 0);
        QVERIFY(f.transcript.keptLength() >= newest);
    }
};

QTEST_GUILESS_MAIN(TestTranscriptRelease)
#include "tst_transcript_release.moc"
