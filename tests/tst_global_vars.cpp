#include "chat/global_vars.h"
#include "support/test_support.h"

#include <QtTest>

// The transcript and the server log: newest entry first, each followed by CR LF.
class TestGlobalVars : public QObject {
    Q_OBJECT
private slots:
    void init() { resetGlobals(); }

    void entriesReadNewestFirst_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<QString>("expected");
        QTest::newRow("nothing yet") << QStringList{} << QString();
        QTest::newRow("A then B") << QStringList{"A", "B"} << QStringLiteral("B\r\nA\r\n");
        QTest::newRow("empty entry") << QStringList{"A", ""} << QStringLiteral("\r\nA\r\n");
        QTest::newRow("entry holding CR LF")
            << QStringList{"one\r\ntwo", "three"} << QStringLiteral("three\r\none\r\ntwo\r\n");
        QTest::newRow("non-ASCII and NUL")
            << QStringList{QStringLiteral("h\u00e9"),
                           QString(QChar(0)) + QStringLiteral("\U0001F600")}
            << QString(QChar(0)) + QStringLiteral("\U0001F600\r\nh\u00e9\r\n");
    }

    void entriesReadNewestFirst()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        for (const QString& entry : entries)
            AddIncoming(entry);
        QCOMPARE(gTotalIncoming.text(), expected);
        QCOMPARE(gTotalIncoming.length(), expected.size());
        QCOMPARE(gTotalIncoming.entryCount(), entries.size());
    }

    // What a client has not received yet is the leading (now - then) characters: check that
    // reading any prefix, across and inside entry boundaries, matches the whole text's prefix.
    void leadingMatchesPrefixOfWholeText()
    {
        const QStringList entries{"alice just joined", "", "alice:: hi\r\nthere", "x",
                                  QStringLiteral("b\u00f6b just left")};
        for (const QString& entry : entries)
            AddIncoming(entry);
        const QString whole = gTotalIncoming.text();
        for (qsizetype k = 0; k <= whole.size() + 2; ++k)
            QCOMPARE(gTotalIncoming.leading(k), whole.left(k));
        QCOMPARE(gTotalIncoming.leading(-1), QString());
    }

    // Entries are stored in fixed blocks; reading must cross blocks and handle an entry too
    // long for any block.
    void leadingAcrossStorageBlocks()
    {
        QString naive;
        const QList<qsizetype> sizes{5000, 9000, NewestFirstText::ChunkCapacity + 7, 1, 0, 16000};
        for (int round = 0; round < 3; ++round) {
            for (qsizetype size : sizes) {
                const QString entry(size, QChar(char16_t(u'a' + naive.size() % 26)));
                AddIncoming(entry);
                naive.prepend(entry + QStringLiteral("\r\n"));
            }
        }
        QCOMPARE(gTotalIncoming.length(), naive.size());
        QCOMPARE(gTotalIncoming.text(), naive);
        for (qsizetype k = 0; k <= naive.size(); k += 997)
            QCOMPARE(gTotalIncoming.leading(k), naive.left(k));
    }

    void textAddedSinceIsTheLeadingDifference()
    {
        AddIncoming("old");
        const qsizetype then = gTotalIncoming.length();
        AddIncoming("new 1");
        AddIncoming("new 2");
        QCOMPARE(gTotalIncoming.leading(gTotalIncoming.length() - then),
                 QStringLiteral("new 2\r\nnew 1\r\n"));
    }

    void callerTextIsNotModified()
    {
        const QString entry = QStringLiteral("  padded \r\n");
        QString copy = entry;
        AddIncoming(copy);
        QCOMPARE(copy, entry);
        QCOMPARE(gTotalIncoming.text(), entry + QStringLiteral("\r\n"));
    }

    void serverLogIsSeparateFromTranscript()
    {
        AddServerLog("Server is Listening on port 1212");
        AddServerLog("Socket error on #3 D");
        AddIncoming("chat");
        QCOMPARE(gServerLog.text(),
                 QStringLiteral("Socket error on #3 D\r\nServer is Listening on port 1212\r\n"));
        QCOMPARE(gTotalIncoming.text(), QStringLiteral("chat\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestGlobalVars)
#include "tst_global_vars.moc"
