/*
 * Checks how names and addresses taken from found servers are turned into text fit to show. Two
 * table-driven tests compare OneLineText and TerminalField with exact expected strings, and a
 * third gives ClaimedAlsoBy a map of servers and compares the whole map it returns.
 */
#include "ui/found_server_text.h"

#include <QTest>

namespace {
FoundServer at(const QString& name, const QString& address)
{
    return FoundServer{name, QStringLiteral("h.local"), address, 1212, 0, 0, {}};
}
} // namespace

class TestFoundServerText : public QObject {
    Q_OBJECT
private slots:
    void oneLine_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("plain") << "Quillmoor Chat on h1"
                               << "Quillmoor Chat on h1";
        QTest::newRow("line feed") << "a\nb" << QString::fromUtf8("a\u240Ab");
        QTest::newRow("cr and tab") << "a\r\tb" << QString::fromUtf8("a\u240D\u2409b");
        // Both Unicode separators share the picture U+2424, whereas a line feed gets its own,
        // U+240A.
        QTest::newRow("separators")
            << QString::fromUtf8("a\u2028b\u2029") << QString::fromUtf8("a\u2424b\u2424");
        // A control character becomes the picture at 0x2400 plus its code: 0x1B gives U+241B and
        // 0x07 gives U+2407.
        QTest::newRow("escape") << "\x1b]0;x\x07" << QString::fromUtf8("\u241B]0;x\u2407");
        QTest::newRow("override closed")
            << QString::fromUtf8("evil\u202E") << QString::fromUtf8("evil\u202E\u202C");
        // An isolate is closed by U+2069, not by the U+202C that closes an override.
        QTest::newRow("isolate closed")
            << QString::fromUtf8("\u2067x") << QString::fromUtf8("\u2067x\u2069");
        // A line end inside must not leave the override open after it in any reader.
        QTest::newRow("override before line feed")
            << QString::fromUtf8("\u202Ea\nb") << QString::fromUtf8("\u202Ea\u240Ab\u202C");
    }

    void oneLine()
    {
        QFETCH(QString, text);
        QFETCH(QString, line);
        QCOMPARE(OneLineText(text), line);
    }

    void terminalField_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
        // Each emoji is a surrogate pair, so 15 of them are 30 QChars, and all must come through
        // uncut.
        QTest::newRow("emoji whole") << grin.repeated(15) << grin.repeated(15);
        QTest::newRow("tab cannot split a column") << "a\tb" << QString::fromUtf8("a\u2409b");
        QTest::newRow("unassigned")
            << QString(QChar(0x0378)) << QString(QChar::ReplacementCharacter);
        // 0xD83D is the first half of the emoji above; without its second half it is no character
        // and gets replaced.
        QTest::newRow("lone surrogate")
            << QString(QChar(0xD83D)) << QString(QChar::ReplacementCharacter);
        QTest::newRow("override closed")
            << QString::fromUtf8("\u202Ex") << QString::fromUtf8("\u202Ex\u202C");
    }

    void terminalField()
    {
        QFETCH(QString, text);
        QFETCH(QString, field);
        QCOMPARE(TerminalField(text), field);
    }

    void claimedAlsoBy()
    {
        const std::map<QString, FoundServer> servers{
            {"Quillmoor Chat on h1", at("Quillmoor Chat on h1", "10.0.0.9")},
            {"Quillmoor Chat on h1 #2", at("Quillmoor Chat on h1 #2", "10.0.0.1")},
            {"Quillmoor Chat on h1 #3", at("Quillmoor Chat on h1 #3", "10.0.0.1")},
            // Two servers on one machine claim nothing of each other.
            {"Quillmoor Chat on h2", at("Quillmoor Chat on h2", "10.0.0.2")},
            {"Quillmoor Chat on h2 #2", at("Quillmoor Chat on h2 #2", "10.0.0.2")},
        };
        const std::map<QString, QStringList> expected{
            {"Quillmoor Chat on h1", {"10.0.0.1"}},
            {"Quillmoor Chat on h1 #2", {"10.0.0.9"}},
            {"Quillmoor Chat on h1 #3", {"10.0.0.9"}},
        };
        QCOMPARE(ClaimedAlsoBy(servers), expected);
    }
};

QTEST_GUILESS_MAIN(TestFoundServerText)
#include "tst_found_server_text.moc"
