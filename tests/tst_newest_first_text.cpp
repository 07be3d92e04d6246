#include "chat/newest_first_text.h"
#include "chat/text_block.h"

#include <QtTest>

namespace {
QByteArray joined(const SharedSlices& slices)
{
    QByteArray bytes;
    for (const SharedSlice& slice : slices)
        bytes.append(slice.data, slice.size);
    return bytes;
}

// Entries of the given sizes, each of one letter, added oldest first; the text they make.
QString addSized(const QList<qsizetype>& sizes, NewestFirstText& text)
{
    QString whole;
    for (qsizetype size : sizes) {
        const QString entry(size, QChar(char16_t(u'a' + whole.size() % 26)));
        text.add(entry);
        whole.prepend(entry + QStringLiteral("\r\n"));
    }
    return whole;
}
} // namespace

// A text that reads newest entry first, each followed by CR LF, stored in shared blocks.
class TestNewestFirstText : public QObject {
    Q_OBJECT
private slots:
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
        // A byte-order mark is a character like any other wherever an entry puts it.
        QTest::newRow("byte-order mark in front")
            << QStringList{QStringLiteral("\ufeffA"), QStringLiteral("\ufeffB")}
            << QStringLiteral("\ufeffB\r\n\ufeffA\r\n");
    }

    void entriesReadNewestFirst()
    {
        QFETCH(QStringList, entries);
        QFETCH(QString, expected);
        NewestFirstText text;
        for (const QString& entry : entries)
            text.add(entry);
        QCOMPARE(text.text(), expected);
        QCOMPARE(text.length(), expected.size());
        QCOMPARE(text.entryCount(), entries.size());
    }

    // What a client has not received yet is the leading (now - then) characters: check that
    // reading any prefix, across and inside entry boundaries, matches the whole text's prefix.
    void leadingMatchesPrefixOfWholeText()
    {
        NewestFirstText text;
        const QStringList entries{"alice just joined", "", "alice:: hi\r\nthere", "x",
                                  QStringLiteral("b\u00f6b just left")};
        for (const QString& entry : entries)
            text.add(entry);
        const QString whole = text.text();
        for (qsizetype k = 0; k <= whole.size() + 2; ++k)
            QCOMPARE(text.leading(k), whole.left(k));
        QCOMPARE(text.leading(-1), QString());
    }

    // Entries are stored in fixed blocks; reading must cross blocks and handle an entry too
    // long for any block.
    void leadingAcrossStorageBlocks()
    {
        NewestFirstText text;
        QString naive;
        const QList<qsizetype> sizes{5000,  9000,  TextBlock::StandardCapacity + 7, 1, 0,
                                     16000, 200000};
        for (int round = 0; round < 3; ++round) {
            for (qsizetype size : sizes) {
                const QString entry(size, QChar(char16_t(u'a' + naive.size() % 26)));
                text.add(entry);
                naive.prepend(entry + QStringLiteral("\r\n"));
            }
        }
        QCOMPARE(text.length(), naive.size());
        QCOMPARE(text.text(), naive);
        for (qsizetype k = 0; k <= naive.size(); k += 997)
            QCOMPARE(text.leading(k), naive.left(k));
    }

    // What goes on the wire: the slices of the newest k characters are exactly their UTF-8,
    // across entries and blocks, but for a cut inside a character of two UTF-16 characters,
    // which leaves it out rather than send half of it.
    void leadingSlicesAreTheLeadingTextAsUtf8_data()
    {
        QTest::addColumn<QStringList>("entries");
        QTest::addColumn<qsizetype>("k");
        QTest::addColumn<QByteArray>("expected");
        const QStringList mixed{QStringLiteral("h\u00e9"), QStringLiteral("\u4e16\U0001F600x")};
        QTest::newRow("nothing asked") << mixed << qsizetype(0) << QByteArray();
        QTest::newRow("whole newest entry")
            << mixed << qsizetype(6) << QStringLiteral("\u4e16\U0001F600x\r\n").toUtf8();
        QTest::newRow("inside the older entry")
            << mixed << qsizetype(8) << QStringLiteral("\u4e16\U0001F600x\r\nh\u00e9").toUtf8();
        QTest::newRow("all and more")
            << mixed << qsizetype(100)
            << QStringLiteral("\u4e16\U0001F600x\r\nh\u00e9\r\n").toUtf8();
        QTest::newRow("cut between the halves of a character")
            << QStringList{QStringLiteral("\U0001F600\U0001F601")} << qsizetype(3)
            << QStringLiteral("\U0001F600").toUtf8();
        const QString big(TextBlock::StandardCapacity - 3, QLatin1Char('b'));
        QTest::newRow("across blocks")
            << QStringList{QStringLiteral("old"), big, QStringLiteral("new")}
            << qsizetype(5 + big.size() + 2 + 2)
            << (QStringLiteral("new\r\n") + big + QStringLiteral("\r\nol")).toUtf8();
    }

    void leadingSlicesAreTheLeadingTextAsUtf8()
    {
        QFETCH(QStringList, entries);
        QFETCH(qsizetype, k);
        QFETCH(QByteArray, expected);
        NewestFirstText text;
        for (const QString& entry : entries)
            text.add(entry);
        QCOMPARE(joined(text.leadingSlices(k)), expected);
    }

    // Releasing keeps the length, the entry count and the newest text; what is left can be read
    // as before, and nothing older than what is kept can be asked for.
    void releaseKeepsOffsetsAndNewestText_data()
    {
        QTest::addColumn<QList<qsizetype>>("sizes");
        QTest::addColumn<qsizetype>("releaseFrom"); // counted back from the length
        QTest::addColumn<qsizetype>("leastKept");
        QTest::addColumn<qsizetype>("mostKept");
        const qsizetype block = TextBlock::StandardCapacity;
        const QList<qsizetype> blocks{block - 2, block - 2, block - 2, block - 2};
        QTest::newRow("nothing asked") << blocks << 4 * block << 4 * block << 4 * block;
        QTest::newRow("all but the newest block") << blocks << qsizetype(0) << block << block;
        QTest::newRow("inside a block keeps it") << blocks << block + 10 << 2 * block << 2 * block;
        QTest::newRow("one block holds all")
            << QList<qsizetype>{10, 20, 30} << qsizetype(0) << qsizetype(66) << qsizetype(66);
        QTest::newRow("an entry too long for a block")
            << QList<qsizetype>{10, 3 * block, block - 2} << qsizetype(0) << block << block;
    }

    void releaseKeepsOffsetsAndNewestText()
    {
        QFETCH(QList<qsizetype>, sizes);
        QFETCH(qsizetype, releaseFrom);
        QFETCH(qsizetype, leastKept);
        QFETCH(qsizetype, mostKept);
        NewestFirstText text;
        const QString whole = addSized(sizes, text);
        text.releaseBefore(text.length() - releaseFrom);
        QCOMPARE(text.length(), whole.size());
        QCOMPARE(text.entryCount(), sizes.size());
        QVERIFY2(text.keptLength() >= leastKept && text.keptLength() <= mostKept,
                 qPrintable(QString::number(text.keptLength())));
        QCOMPARE(text.releasedLength(), text.length() - text.keptLength());
        QCOMPARE(text.text(), whole.left(text.keptLength()));
        QCOMPARE(text.leading(text.length()), whole.left(text.keptLength()));
        QCOMPARE(joined(text.leadingSlices(text.length())), whole.left(text.keptLength()).toUtf8());
        // Adding goes on after a release as before it.
        text.add(QStringLiteral("after"));
        QCOMPARE(text.leading(7), QStringLiteral("after\r\n"));
        QCOMPARE(text.length(), whole.size() + 7);
    }

    // Slices handed out stay whole after their blocks are let go and new text fills blocks
    // again: whoever holds them still has exactly the bytes it was given.
    void slicesOutliveTheirRelease()
    {
        NewestFirstText text;
        const qsizetype block = TextBlock::StandardCapacity;
        const QString whole = addSized({block / 2, block - 2, block / 3, 100}, text);
        const SharedSlices held = text.leadingSlices(text.length());
        QCOMPARE(held.size(), size_t(3));
        text.releaseBefore(text.length());
        QVERIFY(text.keptLength() < whole.size());
        for (int i = 0; i < 40; ++i)
            addSized({block / 3}, text);
        text.releaseBefore(text.length());
        QCOMPARE(joined(held), whole.toUtf8());
    }

    // A cleared text is a new one: nothing kept, nothing counted, offsets from 0 again, and the
    // slices handed out before still whole.
    void clearStartsAgain()
    {
        NewestFirstText text;
        const qsizetype block = TextBlock::StandardCapacity;
        const QString whole = addSized({block / 2, block - 2, 100}, text);
        const SharedSlices held = text.leadingSlices(text.length());
        text.releaseBefore(text.length());
        text.clear();
        QCOMPARE(text.length(), 0);
        QCOMPARE(text.entryCount(), 0);
        QCOMPARE(text.storedBytes(), 0);
        QCOMPARE(text.releasedLength(), 0);
        QCOMPARE(text.oldestBlockEnd(), 0);
        QVERIFY(text.text().isEmpty());
        QVERIFY(text.leadingSlices(1).empty());
        NewestFirstText fresh;
        for (NewestFirstText* t : {&text, &fresh})
            addSized({3, block - 2, 5}, *t);
        QCOMPARE(text.text(), fresh.text());
        QCOMPARE(text.storedBytes(), fresh.storedBytes());
        QCOMPARE(text.oldestBlockEnd(), fresh.oldestBlockEnd());
        QCOMPARE(joined(held), whole.toUtf8());
    }

    void textAddedSinceIsTheLeadingDifference()
    {
        NewestFirstText text;
        text.add("old");
        const qsizetype then = text.length();
        text.add("new 1");
        text.add("new 2");
        QCOMPARE(text.leading(text.length() - then), QStringLiteral("new 2\r\nnew 1\r\n"));
    }
};

QTEST_GUILESS_MAIN(TestNewestFirstText)
#include "tst_newest_first_text.moc"
