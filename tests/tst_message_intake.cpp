// What the intake makes of one arrival: a line-based client's line end left out, control
// characters shown as pictures, direction changes closed at the end of the handle or line, and
// everything else exactly as sent.
#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "chat/reader_safe_text.h"

#include <QtTest>

namespace {
// Given as the sender's current handle, this makes TakeMessage take the text as a new handle; with
// another one, such as "bob", the text is taken as a chat line.
const QString Unknown = Protocol::UnknownHandle;

QString repeated(const char16_t* piece, qsizetype times)
{
    return QString::fromUtf16(piece).repeated(times);
}

// Every C0 control but TAB, LF and CR, and their pictures.
QString c0Controls()
{
    // The loop starts at 0, so NUL is among the 29 characters; QString keeps its own length and
    // carries it like the others.
    QString text;
    for (char16_t c = 0; c < 0x20; ++c)
        if (c != u'\t' && c != u'\n' && c != u'\r')
            text += QChar(c);
    return text;
}
QString c0Pictures()
{
    // Unicode's control pictures start at U+2400 in the order of the C0 codes: ESC, 0x1b, becomes
    // U+241B. Built from c0Controls(), this string matches it position by position.
    QString text;
    for (const QChar c : c0Controls())
        text += QChar(char16_t(0x2400 + c.unicode()));
    return text;
}
} // namespace

class TestMessageIntake : public QObject {
    Q_OBJECT
private slots:
    void lineIsMadeHarmless_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("made");
        const QString printable = QStringLiteral("Zoë naïve ✓ 日本 😀 <b>&amp;</b> \t tab ~");
        QTest::newRow("printable text, TAB and inner line ends pass")
            << printable + QStringLiteral("\r\nnext\nlast")
            << printable + QStringLiteral("\r\nnext\nlast");
        // Just the control character is replaced; the rest of a sequence, such as "[2J", stays as
        // plain text. A \x escape takes in all hex digits behind it, so a letter from a to f must
        // not directly follow \x07 here.
        QTest::newRow("escape sequences show their ESC and BEL")
            << QStringLiteral("\x1b[2J\x1b]0;title\x07ok") << QStringLiteral("␛[2J␛]0;title␇ok");
        QTest::newRow("every other C0 control") << c0Controls() << c0Pictures();
        QTest::newRow("DEL") << QStringLiteral("a\x7f") << QStringLiteral("a␡");
        // The seven-bit form is ESC and the character 0x40 below the control: U+009B gives ESC and
        // 0x5B, "[". One character thus grows to two. U+0080 and U+009F are the two ends of the
        // range.
        QTest::newRow("C1 controls in their seven-bit form")
            << QStringLiteral("\u009b31m\u0080\u009f\u0085") << QStringLiteral("␛[31m␛@␛_␛E");
        QTest::newRow("the character after the C1 range passes")
            << QStringLiteral("\u00a0\u00ff") << QStringLiteral("\u00a0\u00ff");
        QTest::newRow("trailing LF ends the line")
            << QStringLiteral("hi\n") << QStringLiteral("hi");
        QTest::newRow("trailing CR LF ends the line")
            << QStringLiteral("hi\r\n") << QStringLiteral("hi");
        QTest::newRow("only one line end goes")
            << QStringLiteral("hi\r\n\r\n") << QStringLiteral("hi\r\n");
        QTest::newRow("a trailing CR alone stays")
            << QStringLiteral("hi\r") << QStringLiteral("hi\r");
        QTest::newRow("a CR inside stays") << QStringLiteral("a\rb") << QStringLiteral("a\rb");
        QTest::newRow("a line end alone") << QStringLiteral("\n") << QString();
        QTest::newRow("override closed")
            << QStringLiteral("\u202Eevil") << QStringLiteral("\u202Eevil\u202C");
        QTest::newRow("closed before the line end that is left out")
            << QStringLiteral("\u202Bx\r\n") << QStringLiteral("\u202Bx\u202C");
        // Closers come in the reverse order of the openers: three PDI for the isolates, opened
        // last, then four PDF for the embeddings and overrides.
        QTest::newRow("every opener")
            << QStringLiteral("\u202A\u202B\u202D\u202E\u2066\u2067\u2068")
            << QStringLiteral("\u202A\u202B\u202D\u202E\u2066\u2067\u2068"
                              "\u2069\u2069\u2069\u202C\u202C\u202C\u202C");
        QTest::newRow("closed by the peer needs nothing")
            << QStringLiteral("\u202Ea\u202C \u2067b\u2069")
            << QStringLiteral("\u202Ea\u202C \u2067b\u2069");
        // The PDF stands inside the isolate and does not reach the override before it, so both are
        // still open and get a PDI, then a PDF.
        QTest::newRow("a PDF cannot close outside its isolate")
            << QStringLiteral("\u202E\u2066\u202C")
            << QStringLiteral("\u202E\u2066\u202C\u2069\u202C");
        // The PDI ends the isolate together with the embedding U+202B in it, so one PDF for the
        // outer override is enough.
        QTest::newRow("a PDI closes what was opened inside it")
            << QStringLiteral("\u202E\u2067\u202B\u2069")
            << QStringLiteral("\u202E\u2067\u202B\u2069\u202C");
        QTest::newRow("unmatched closers are left as they are")
            << QStringLiteral("\u202C\u2069x") << QStringLiteral("\u202C\u2069x");
        // The isolate is the inner one of each pair, so the closers repeat PDI, PDF. The 400
        // openers and 400 closers must fit in MaxHandleLength, since the test also takes this text
        // as a handle and expects no cut.
        QTest::newRow("deep nesting")
            << repeated(u"\u202E\u2067", 200)
            << repeated(u"\u202E\u2067", 200) + repeated(u"\u2069\u202C", 200);
        // A reader that starts a paragraph after the LF sees the override open; one that does
        // not sees the isolate close it.
        QTest::newRow("open for a reader that starts anew after an inner line end")
            << QStringLiteral("\u2067a\n\u202E\u2069")
            << QStringLiteral("\u2067a\n\u202E\u2069\u202C");
        QTest::newRow("open for a reader that does not")
            << QStringLiteral("\u202Ea\u2029b") << QStringLiteral("\u202Ea\u2029b\u202C");
        QTest::newRow("pictures and closers together") << QStringLiteral("\x1b[7m\u202Egnp.exe\n")
                                                       << QStringLiteral("␛[7m\u202Egnp.exe\u202C");
    }

    // The same text makes the same thing as a chat line and as a handle.
    void lineIsMadeHarmless()
    {
        QFETCH(QString, text);
        QFETCH(QString, made);
        const MessageIntake line = TakeMessage(QStringLiteral("bob"), text);
        QCOMPARE(line.entry, QStringLiteral("bob") + Protocol::ChatSeparator + made);
        QCOMPARE(line.handle, QStringLiteral("bob"));
        const MessageIntake handle = TakeMessage(Unknown, text);
        QCOMPARE(handle.handle, made);
        QCOMPARE(handle.entry, made + Protocol::JustJoined);
        QVERIFY(!handle.handleCut);
        // Asking for closers again must give none: the result leaves no direction change open.
        // This tests the expected column as well as the intake.
        QVERIFY(BidiClosers(made).isEmpty());
    }

    void placeholderWithLineEndStaysUnregistered_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("LF") << Unknown + QLatin1Char('\n');
        QTest::newRow("CR LF") << Unknown + Protocol::LineEnd;
    }

    // The line end has to go before the text is used as a handle. With it left on, the handle
    // would differ from the placeholder and the sender would pass for registered.
    void placeholderWithLineEndStaysUnregistered()
    {
        QFETCH(QString, text);
        const MessageIntake intake = TakeMessage(Unknown, text);
        QCOMPARE(intake.handle, Unknown);
        QCOMPARE(intake.entry, Unknown + Protocol::JustJoined);
    }

    void handleIsCutWithItsClosers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("handle");
        QTest::addColumn<bool>("cut");
        const QString limit(MaxHandleLength, QLatin1Char('h'));
        QTest::newRow("the line end does not count") << limit + QLatin1Char('\n') << limit << false;
        QTest::newRow("nor does CR LF") << limit + Protocol::LineEnd << limit << false;
        QTest::newRow("one over, before its line end")
            << limit + QStringLiteral("x\n") << limit << true;
        // Each override needs a closer of its own, so n of them take 2n places and MaxHandleLength
        // / 2 are kept.
        QTest::newRow("overrides only, half kept to leave room for their closers")
            << repeated(u"\u202E", 2000)
            << repeated(u"\u202E", MaxHandleLength / 2) + repeated(u"\u202C", MaxHandleLength / 2)
            << true;
        // One place is left, but the override takes two with its closer. The handle ends before
        // it, and the x behind it does not move up into the free place.
        QTest::newRow("an override without room for its closer goes")
            << limit.left(MaxHandleLength - 1) + QStringLiteral("\u202Exyz")
            << limit.left(MaxHandleLength - 1) << true;
        QTest::newRow("an override at the limit fits with its closer")
            << limit.left(MaxHandleLength - 2) + QStringLiteral("\u202E")
            << limit.left(MaxHandleLength - 2) + QStringLiteral("\u202E\u202C") << false;
        // U+009B becomes "␛[", two characters for the one place left. The length is measured after
        // the replacement, and the cut may fall between the two.
        QTest::newRow("pictures count as the characters they are")
            << limit.left(MaxHandleLength - 1) + QStringLiteral("\u009b")
            << limit.left(MaxHandleLength - 1) + QStringLiteral("␛") << true;
    }

    void handleIsCutWithItsClosers()
    {
        QFETCH(QString, text);
        QFETCH(QString, handle);
        QFETCH(bool, cut);
        const MessageIntake intake = TakeMessage(Unknown, text);
        QCOMPARE(intake.handle, handle);
        QCOMPARE(intake.entry, handle + Protocol::JustJoined);
        QCOMPARE(intake.handleCut, cut);
        QVERIFY(intake.handle.size() <= MaxHandleLength);
    }
};

QTEST_GUILESS_MAIN(TestMessageIntake)
#include "tst_message_intake.moc"
