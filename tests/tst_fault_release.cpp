// A flood leaves nothing behind: once every client has had what it is owed, the server lets the
// text go and its memory comes back, while a client that had not read yet still gets all of it.
#include "support/harness.h"
#include "support/process_figures.h"
#include "support/wire_texts.h"

#include <QFile>
#include <QtTest>
#include <memory>

namespace {
constexpr qsizetype Piece = 1024 * 1024;
constexpr qint64 MiB = 1024 * 1024;

} // namespace

class TestFaultRelease : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        m_sleeper.reset();
        m_observer.reset();
        m_server.reset();
    }

    // 256 MB with no line end; the server once held all of it twice over (UTF-16), for good.
    void memoryComesBackAfterAFlood()
    {
        constexpr qsizetype Total = 256 * Piece;
        start();
        Peer streamer(m_server->port());
        streamer.setSink([](QByteArrayView) {});
        QVERIFY(streamer.send("stream"));
        QVERIFY(waitFor([&] { return m_observer->reader.count("stream just joined") == 1; }));
        const qint64 before = Kit::residentBytes(pid_t(m_server->pid()));
        QVERIFY(before > 0);

        StreamCheck check(QStringLiteral("stream:: "), Total, recordsAt);
        for (qsizetype at = 0; at < Total; at += Piece) {
            QVERIFY(sendWhileReading(streamer, records(at, Piece), {m_observer.get(), &streamer}));
            check.add(m_observer->reader.takeEntries());
        }
        QVERIFY(pumpUntil(
            {m_observer.get(), &streamer},
            [&] {
                check.add(m_observer->reader.takeEntries());
                return check.complete();
            },
            60000));
        // Every client has had its turn since; what stays is the newest block or so.
        qint64 after = 0;
        const bool released = pumpUntil(
            {m_observer.get(), &streamer},
            [&] {
                // Text is let go once a second, and the memory it held with it.
                after = Kit::residentBytes(pid_t(m_server->pid()));
                return kept() < 8 * Piece && after < before + 64 * MiB;
            },
            10000);
        qInfo("release after a flood: %lld MB streamed, server memory %lld MiB before, %lld MiB "
              "after, %lld characters kept",
              qlonglong(Total / MiB), qlonglong(before / MiB), qlonglong(after / MiB),
              qlonglong(kept()));
        QVERIFY(kept() < 8 * Piece);
        QVERIFY(transcriptLength() > Total);
#if defined(__SANITIZE_ADDRESS__)
        // AddressSanitizer keeps freed memory in quarantine and its own pools, so the process's
        // resident size says nothing here; that the text was let go is checked above.
        Q_UNUSED(released);
#else
        QVERIFY2(released, "the server's memory did not come back");
#endif
    }

    // A client that does not read while 64 MB goes by is owed all of it when the rest of the
    // transcript has been let go: it still receives every character, once and in order.
    void owedTextArrivesWholeAfterRelease()
    {
        constexpr qsizetype Total = 64 * Piece;
        start();
        m_sleeper = std::make_unique<Observer>(m_server->port(), 4096);
        QVERIFY(waitFor([&] {
            m_sleeper->pump();
            return m_sleeper->reader.welcomed();
        }));
        QVERIFY(m_sleeper->send("sleeper"));
        Peer streamer(m_server->port());
        streamer.setSink([](QByteArrayView) {});
        QVERIFY(streamer.send("stream"));
        QVERIFY(waitFor([&] { return m_observer->reader.count("stream just joined") == 1; }));
        m_sleeper->pump();

        StreamCheck seen(QStringLiteral("stream:: "), Total, recordsAt);
        for (qsizetype at = 0; at < Total; at += Piece) {
            QVERIFY(sendWhileReading(streamer, records(at, Piece), {m_observer.get(), &streamer}));
            seen.add(m_observer->reader.takeEntries());
        }
        QVERIFY(pumpUntil(
            {m_observer.get(), &streamer},
            [&] {
                seen.add(m_observer->reader.takeEntries());
                return seen.complete();
            },
            60000));
        // The sleeper has had its turns meanwhile: nothing of the stream is kept for it.
        QVERIFY(waitFor([&] { return kept() < Total / 4; }));
        QVERIFY(m_sleeper->totalReceived() < Total / 4);

        StreamCheck owed(QStringLiteral("stream:: "), Total, recordsAt);
        QVERIFY(pumpUntil(
            {m_sleeper.get(), m_observer.get(), &streamer},
            [&] {
                owed.add(m_sleeper->reader.takeEntries());
                return owed.complete();
            },
            60000));
        qInfo("release with a sleeper: %lld MB owed, %lld characters kept, received %lld, lost "
              "%lld, out of order or repeated %lld",
              qlonglong(Total / MiB), qlonglong(kept()), qlonglong(owed.verified()),
              qlonglong(owed.lost()), qlonglong(owed.stray()));
        QVERIFY(owed.complete());
        QCOMPARE(owed.stray(), qsizetype(0));
    }

private:
    void start()
    {
        // Nothing kept for boxes, as headless; no client dropped for leaving megabytes untaken,
        // which this test reads at its own pace.
        m_server = std::make_unique<HarnessServer>(QStringList{
            QStringLiteral("--keep"), QStringLiteral("0"), QStringLiteral("--queue-limit"),
            QStringLiteral("0"), QStringLiteral("--intake-rate"), QStringLiteral("0")});
        QVERIFY(m_server->port() > 0);
        m_observer = std::make_unique<Observer>(m_server->port());
        QVERIFY(m_observer->isOpen());
        QVERIFY(waitFor([&] { return m_observer->reader.welcomed(); }));
        QVERIFY(m_observer->send("observer"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(Wire::joined("observer")) == 1; }));
    }

    qint64 kept()
    {
        return m_server->ask("kept").mid(5).toLongLong();
    }

    qint64 transcriptLength()
    {
        return m_server->ask("transcript").split(' ').value(2).toLongLong();
    }

    bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        return pumpUntil({m_observer.get()}, done, timeoutMs);
    }

    std::unique_ptr<HarnessServer> m_server;
    std::unique_ptr<Observer> m_observer;
    std::unique_ptr<Observer> m_sleeper;
};

QTEST_GUILESS_MAIN(TestFaultRelease)
#include "tst_fault_release.moc"
