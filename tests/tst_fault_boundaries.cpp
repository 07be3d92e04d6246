// The stream keeps no message boundaries: however a peer cuts its writes, every character it
// sends reaches the transcript once, whole and in order, and the server's ticks go on.
#include "support/harness.h"
#include "support/wire_texts.h"

#include <QtTest>
#include <memory>

using Wire::joined;
using Wire::said;

namespace {
// count distinct characters from first, so that every place in the text is told apart.
QString distinct(char32_t first, int count)
{
    QString text;
    for (int i = 0; i < count; ++i) {
        const char32_t c = first + char32_t(i);
        text += QString::fromUcs4(&c, 1);
    }
    return text;
}

QString tickFigures(const HarnessServer::Ticks& ticks)
{
    return QStringLiteral("ticks %1 median %2 p99 %3 max %4 ms")
        .arg(ticks.count)
        .arg(ticks.median)
        .arg(ticks.p99)
        .arg(ticks.max);
}
} // namespace

class TestFaultBoundaries : public QObject {
    Q_OBJECT
private slots:
    void init() { start(); }

    void cleanup()
    {
        m_observer.reset();
        m_server.reset();
    }

    // Two writes that the server reads together are one message, here the handle: its text is
    // kept whole, and the next write is a chat line under it.
    void handleAndFirstLineInOneWrite()
    {
        Peer peer(m_server->port());
        peer.setSink([](QByteArrayView) {});
        QVERIFY(peer.send("alice"
                          "hello, all"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(joined("alicehello, all")); }));
        QVERIFY(peer.send("next"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(said("alicehello, all", "next")); }));
        QTest::qWait(400); // a whole round for three clients: nothing more comes
        m_observer->pump();
        QCOMPARE(m_observer->reader.entries(),
                 (QStringList{joined("observer"), joined("alicehello, all"),
                              said("alicehello, all", "next")}));
        qInfo("boundaries handle+line: entries %d, lost 0, duplicated 0, %s",
              int(m_observer->reader.entries().size()), qPrintable(tickFigures(m_server->ticks())));
    }

    void splitWrites_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("writeSize");
        QString ascii;
        for (char c = ' '; c <= '~'; ++c)
            ascii += QLatin1Char(c);
        QTest::newRow("ASCII byte by byte") << ascii << 1;
        QTest::newRow("2-byte characters byte by byte") << distinct(0x100, 128) << 1;
        QTest::newRow("3-byte characters byte by byte") << distinct(0x4E00, 128) << 1;
        QTest::newRow("4-byte characters byte by byte") << distinct(0x1F600, 64) << 1;
        QTest::newRow("4-byte characters in 3-byte writes") << distinct(0x1F600, 64) << 3;
        QTest::newRow("mixed widths in 5-byte writes")
            << distinct(0x41, 26) + distinct(0x3B1, 24) + distinct(0x3041, 80) +
                   distinct(0x10400, 40)
            << 5;
        QTest::newRow("1 MB line in one write")
            << QString::fromLatin1(records(0, 1 << 20)) << (1 << 20);
    }

    void splitWrites()
    {
        QFETCH(QString, text);
        QFETCH(int, writeSize);
        Peer peer(m_server->port());
        peer.setSink([](QByteArrayView) {});
        QVERIFY(peer.send("writer"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(joined("writer")) == 1; }));
        m_server->ticks();

        const QByteArray bytes = text.toUtf8();
        for (qsizetype at = 0; at < bytes.size(); at += writeSize) {
            QVERIFY(peer.send(
                QByteArrayView(bytes).sliced(at, qMin<qsizetype>(writeSize, bytes.size() - at))));
            // Paces small writes so that the server reads them apart, cut inside characters.
            if (writeSize < 16)
                usleep(500);
        }

        StreamCheck check = checkAgainst(said("writer", ""), text);
        QVERIFY(pumpUntil(
            {m_observer.get(), &peer},
            [&] {
                check.add(m_observer->reader.takeEntries());
                return check.complete();
            },
            30000));
        QTest::qWait(400);
        m_observer->pump();
        check.add(m_observer->reader.takeEntries());
        qInfo("boundaries %s: bytes %lld, entries %d, lost %lld, duplicated %lld, %s",
              QTest::currentDataTag(), qlonglong(bytes.size()), check.entries(),
              qlonglong(check.lost()), qlonglong(check.stray()),
              qPrintable(tickFigures(m_server->ticks())));
        QVERIFY(check.complete());
        QCOMPARE(m_observer->reader.unfinished(), qsizetype(0));
    }

    // 100 MB with no line end, written in pieces while both clients read what they are sent.
    void hundredMegabyteStream()
    {
        constexpr qsizetype Total = 100 * 1024 * 1024;
        constexpr qsizetype Piece = 1024 * 1024;
        // Blocks of megabytes go out each round; how fast this test reads them is not at issue,
        // so no client is dropped for leaving output untaken, and the stream is taken in as fast
        // as it is sent.
        start({QStringLiteral("--queue-limit"), QStringLiteral("0"),
               QStringLiteral("--intake-rate"), QStringLiteral("0")});
        if (QTest::currentTestFailed())
            return;
        Peer peer(m_server->port());
        qint64 echoed = 0;
        peer.setSink([&](QByteArrayView bytes) { echoed += bytes.size(); });
        QVERIFY(peer.send("stream"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(joined("stream")) == 1; }));
        m_server->ticks();

        StreamCheck check(said("stream", ""), Total, recordsAt);
        QElapsedTimer clock;
        clock.start();
        for (qsizetype at = 0; at < Total; at += Piece) {
            QVERIFY2(
                sendWhileReading(peer, records(at, Piece), {m_observer.get(), &peer}),
                qPrintable(QStringLiteral("stopped at byte %1: %2").arg(at).arg(m_server->log())));
            check.add(m_observer->reader.takeEntries());
            QVERIFY2(check.stray() < 64 * Piece, "entries that do not continue the stream");
        }
        const qint64 sentMs = clock.elapsed();
        QVERIFY(pumpUntil(
            {m_observer.get(), &peer},
            [&] {
                check.add(m_observer->reader.takeEntries());
                return check.complete();
            },
            60000));
        const qint64 deliveredMs = clock.elapsed();
        const HarnessServer::Ticks ticks = m_server->ticks();
        qInfo("boundaries 100 MB stream: sent in %lld ms, delivered in %lld ms, entries %d, "
              "lost %lld, duplicated %lld, echoed to sender %lld bytes, %s",
              qlonglong(sentMs), qlonglong(deliveredMs), check.entries(), qlonglong(check.lost()),
              qlonglong(check.stray()), qlonglong(echoed), qPrintable(tickFigures(ticks)));
        QVERIFY(check.complete());
        QTest::qWait(400);
        m_observer->pump();
        check.add(m_observer->reader.takeEntries());
        QCOMPARE(check.stray(), qsizetype(0));
    }

private:
    void start(const QStringList& arguments = {})
    {
        m_observer.reset();
        m_server = std::make_unique<HarnessServer>(arguments);
        QVERIFY(m_server->port() > 0);
        m_observer = std::make_unique<Observer>(m_server->port());
        QVERIFY(m_observer->isOpen());
        QVERIFY(waitFor([&] { return m_observer->reader.welcomed(); }));
        QVERIFY(m_observer->send("observer"));
        QVERIFY(waitFor([&] { return m_observer->reader.count(joined("observer")) == 1; }));
    }

    bool waitFor(const std::function<bool()>& done, int timeoutMs = 10000)
    {
        return pumpUntil({m_observer.get()}, done, timeoutMs);
    }

    std::unique_ptr<HarnessServer> m_server;
    std::unique_ptr<Observer> m_observer;
};

QTEST_GUILESS_MAIN(TestFaultBoundaries)
#include "tst_fault_boundaries.moc"
