// A box under floods and endless lines: every character put in is shown, no block grows long
// enough to stall its layout, trimming still drops whole lines, and a box that mirrors a flooded
// text shows its newest part at once.
#include "chat/newest_first_text.h"
#include "ui/newest_first_box.h"

#include <QTextBlock>
#include <QtTest>

namespace {
qsizetype longestBlock(const NewestFirstBox& box)
{
    qsizetype longest = 0;
    for (QTextBlock block = box.document()->firstBlock(); block.isValid(); block = block.next())
        longest = qMax<qsizetype>(longest, block.length() - 1);
    return longest;
}

QString withoutBreaks(QString text)
{
    return text.remove(QLatin1Char('\n'));
}
} // namespace

class TestFaultBoxFlood : public QObject {
    Q_OBJECT
private slots:
    void longLineStaysWholeInShortBlocks_data()
    {
        QTest::addColumn<QStringList>("puts");
        const QString blankless(10000, QLatin1Char('x'));
        QString pairs;
        for (int i = 0; i < 3000; ++i)
            pairs += QStringLiteral("\U0001F600");
        QTest::newRow("one line without blanks") << QStringList{blankless};
        QTest::newRow("surrogate pairs across the cuts") << QStringList{pairs};
        QTest::newRow("lines running into the top line")
            << QStringList{blankless, blankless.left(1500), blankless.left(1500)};
    }

    void longLineStaysWholeInShortBlocks()
    {
        QFETCH(QStringList, puts);
        NewestFirstBox box;
        box.resize(300, 200);
        box.show();
        QString expected;
        for (const QString& text : puts) {
            box.prepend(text);
            expected.prepend(text);
        }
        QCOMPARE(withoutBreaks(box.toPlainText()), expected);
        QVERIFY(longestBlock(box) <= NewestFirstBox::LineLimit + 1);
        for (QTextBlock block = box.document()->firstBlock(); block.isValid(); block = block.next())
            QVERIFY(block.text().isEmpty() || !block.text().front().isLowSurrogate());
    }

    // Lines longer than LineLimit take several blocks; the trim still cuts where one begins.
    void trimDropsWholeLongLines()
    {
        NewestFirstBox box;
        const qsizetype lineLength = NewestFirstBox::LineLimit * 2 + 100;
        const QString line = QString(lineLength, QLatin1Char('y')) + QStringLiteral("\r\n");
        QString text;
        while (text.size() < NewestFirstBox::Capacity + 10 * line.size())
            text += line;
        box.prepend(text);
        box.prepend(line);
        const QString shown = box.toPlainText();
        QVERIFY(shown.size() <= NewestFirstBox::Capacity);
        QVERIFY(shown.endsWith(QStringLiteral("y\n")));
        QCOMPARE(withoutBreaks(shown).size() % lineLength, qsizetype(0));
    }

    void floodedMirrorShowsNewestAtOnce()
    {
        NewestFirstText source;
        NewestFirstBox box;
        box.resize(300, 200);
        box.show();
        source.add(QStringLiteral("before the flood"));
        box.mirror(source);
        const QString entry(1000, QLatin1Char('f'));
        for (int i = 0; i < 2000; ++i)
            source.add(entry + QString::number(i));
        box.mirror(source);
        QString shown = box.toPlainText();
        QVERIFY(shown.startsWith(entry + QStringLiteral("1999\n")));
        QVERIFY(shown.size() <= NewestFirstBox::FloodSlice);
        // Whole entries only, and nothing from before the flood out of its place.
        QVERIFY(shown.endsWith(QStringLiteral("\n")));
        QVERIFY(!shown.contains(QStringLiteral("before the flood")));

        source.add(QStringLiteral("after"));
        box.mirror(source);
        QCOMPARE(box.toPlainText(), QStringLiteral("after\n") + shown);
    }
};

QTEST_MAIN(TestFaultBoxFlood)
#include "tst_fault_box_flood.moc"
