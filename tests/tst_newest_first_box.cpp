/*
 * Checks a text box that shows its newest text at the top, both when text is put in with prepend
 * and when mirror makes it follow a NewestFirstText. The prepend tests cover order, literal
 * markup, the reader's place while scrolling, wrapping and the limit set by Capacity. The mirror
 * tests compare the box with its source after additions and after the box was changed behind its
 * back. Sources end lines with a carriage return and a line feed, while the box gives back a line
 * feed alone, so expected texts are written or converted to that form.
 */
#include "chat/newest_first_text.h"
#include "ui/newest_first_box.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QtTest>

namespace {
// Turns a source's text into what toPlainText returns for it, where a line end is one character
// instead of two.
QString shown(const QString& text)
{
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return lines;
}

// Counts down, so the highest number is on top as the newest line: prefix "top" and count 5 give
// "top 4" first and "top 0" last. A width adds that many letters to make the line wrap.
QString numberedLines(const QString& prefix, int count, int width = 0)
{
    QString text;
    for (int i = count - 1; i >= 0; --i)
        text +=
            QStringLiteral("%1 %2%3\r\n").arg(prefix).arg(i).arg(QString(width, QLatin1Char('w')));
    return text;
}
// The block under the top left corner of the view, that is, the line the reader sees first.
QTextBlock topBlock(const NewestFirstBox& box)
{
    return box.cursorForPosition(QPoint(1, 1)).block();
}
} // namespace

class TestNewestFirstBox : public QObject {
    Q_OBJECT
private slots:
    void prependPutsTextInFront_data()
    {
        QTest::addColumn<QStringList>("blocks");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two blocks") << QStringList{"a\r\n", "b\r\nc\r\n"} << "b\nc\na\n";
        // No line end is put between blocks: "Welcome" only gets its own line because the older
        // block starts with one.
        QTest::newRow("block without line end runs into the next")
            << QStringList{"\r\nstatus\r\n\r\n", "Welcome"} << "Welcome\nstatus\n\n";
        QTest::newRow("markup stays literal")
            << QStringList{"<b>x</b> <img src=\"/etc/passwd\"> a < b &amp;"}
            << "<b>x</b> <img src=\"/etc/passwd\"> a < b &amp;";
        QTest::newRow("empty block changes nothing") << QStringList{"a\r\n", ""} << "a\n";
    }

    void prependPutsTextInFront()
    {
        QFETCH(QStringList, blocks);
        QFETCH(QString, expected);
        NewestFirstBox box;
        for (const QString& block : blocks)
            box.prepend(block);
        QCOMPARE(box.toPlainText(), expected);
    }

    // A reader at the top sees the newest lines; one who scrolled down keeps the same lines in
    // view while new ones arrive above them, with short lines and with lines that wrap.
    void readerKeepsPlace_data()
    {
        QTest::addColumn<int>("lineWidth");
        QTest::newRow("short lines") << 0;
        QTest::newRow("wrapped lines") << 120;
    }

    void readerKeepsPlace()
    {
        QFETCH(int, lineWidth);
        NewestFirstBox box;
        box.resize(300, 200);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        // 300 lines are far more than 200 pixels can show, so there is something to scroll.
        box.prepend(numberedLines("old", 300, lineWidth));
        QScrollBar* bar = box.verticalScrollBar();
        QCOMPARE(bar->value(), 0);

        box.prepend(numberedLines("top", 5, lineWidth));
        QCOMPARE(bar->value(), 0);
        QVERIFY(topBlock(box).text().startsWith(QStringLiteral("top 4")));

        bar->setValue(bar->maximum() / 2);
        const QString inView = topBlock(box).text();
        const int lineInBlock = bar->value() - topBlock(box).firstLineNumber();
        box.prepend(numberedLines("new", 7, lineWidth));
        QCOMPARE(topBlock(box).text(), inView);
        // Both numbers grow by the lines put in above, so their difference must stay. Checking the
        // block alone would miss a jump within a wrapped line.
        QCOMPARE(bar->value() - topBlock(box).firstLineNumber(), lineInBlock);
    }

    void longLineWithoutBlanksWraps()
    {
        NewestFirstBox box;
        box.resize(200, 200);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        box.prepend(QString(2000, QLatin1Char('x')));
        // Text without a blank can only wrap if breaks inside a word are allowed. The check is
        // repeated for a while, as the layout may come later.
        QTRY_VERIFY(box.document()->firstBlock().layout()->lineCount() > 1);
    }

    void oldestLinesLeaveAtCapacity()
    {
        NewestFirstBox box;
        const QString line = QString(99, QLatin1Char('o')) + QStringLiteral("\r\n");
        QString old;
        for (qsizetype size = 0; size < NewestFirstBox::Capacity; size += line.size())
            old += line;
        box.prepend(old);
        box.prepend(QStringLiteral("newest\r\n"));
        const QString text = box.toPlainText();
        QVERIFY(text.size() <= NewestFirstBox::Capacity);
        QVERIFY(text.startsWith(QStringLiteral("newest\n")));
        // Whole lines only: what is left ends at a line end.
        QVERIFY(text.endsWith(QStringLiteral("o\n")));
        // An old line takes 100 characters in the box, 99 letters and one line end, and "newest"
        // with its line end takes 7. Any other remainder would mean a line cut in two.
        QCOMPARE(text.size() % 100, qsizetype(7));
    }

    void oneLineLongerThanCapacityIsCut()
    {
        NewestFirstBox box;
        // There is no line end to cut at, so the limit has to be kept by cutting inside the line.
        box.prepend(QString(NewestFirstBox::Capacity + 10, QLatin1Char('z')));
        QCOMPARE(box.toPlainText().size(), NewestFirstBox::Capacity);
    }

    void mirrorShowsSourceAndDropsTyping()
    {
        NewestFirstText source;
        NewestFirstBox box;
        source.add("first");
        box.mirror(source);
        QCOMPARE(box.toPlainText(), shown(source.text()));

        // Two additions before one mirror: the box has to catch up with both, in the right order.
        source.add("second");
        source.add("third");
        box.mirror(source);
        QCOMPARE(box.toPlainText(), shown(source.text()));

        // The user cannot type into the box; a change made to it otherwise goes with the next
        // mirror.
        QTest::keyClicks(&box, "typed");
        QCOMPARE(box.toPlainText(), shown(source.text()));
        // Goes through the document and so past the box's handling of keys. The source has nothing
        // new at this point, yet the next mirror must still notice the change and undo it.
        QTextCursor(box.document()).insertText(QStringLiteral("changed"));
        QVERIFY(box.toPlainText() != shown(source.text()));
        box.mirror(source);
        QCOMPARE(box.toPlainText(), shown(source.text()));

        source.add("fourth");
        box.mirror(source);
        QCOMPARE(box.toPlainText(), shown(source.text()));
    }

    void mirrorOfLargeSourceShowsNewestWholeLines()
    {
        NewestFirstText source;
        const QString entry(98, QLatin1Char('e'));
        // An entry of 98 letters and a line end of two characters count as 100, so the additions
        // go at least 1000 characters past what the box may hold.
        for (qsizetype size = 0; size < NewestFirstBox::Capacity + 1000; size += entry.size() + 2)
            source.add(entry);
        source.add(QStringLiteral("newest"));
        NewestFirstBox box;
        box.mirror(source);
        const QString text = box.toPlainText();
        QVERIFY(text.size() <= NewestFirstBox::Capacity);
        QVERIFY(text.startsWith(QStringLiteral("newest\n") + entry + QLatin1Char('\n')));
        // The oldest text shown is a whole entry with its line end, so the cut fell between
        // entries.
        QVERIFY(text.endsWith(entry + QLatin1Char('\n')));
    }
};

// A widget needs a full QApplication, which QTEST_MAIN sets up here and QTEST_GUILESS_MAIN would
// not.
QTEST_MAIN(TestNewestFirstBox)
#include "tst_newest_first_box.moc"
