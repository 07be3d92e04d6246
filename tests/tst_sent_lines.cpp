/*
 * Runs SentLines, which works out which sent lines the server has echoed. Lines go in through
 * sent() and the server's text through arrived(), which returns the entries that are not echoes;
 * takeUnechoed() gives back what still waits, run together, and empties the object. The first line
 * is the handle and is echoed as a join, later ones as entries under that handle. Blocks hold the
 * newest entry first, so a block has to be read from its end to follow the order of sending.
 */
#include "chat/sent_lines.h"

#include <QTest>

class TestSentLines : public QObject {
    Q_OBJECT
private slots:
    void echoesAreMatched_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("blocks"); // as they arrive, each newest entry first
        QTest::addColumn<QString>("unechoed");
        const QStringList aliceHi{"alice", "hi"};
        QTest::newRow("nothing echoed") << aliceHi << QStringList{} << "alicehi";
        QTest::newRow("the handle echoed as a join")
            << aliceHi << QStringList{"alice just joined\r\n"} << "hi";
        QTest::newRow("everything echoed")
            << aliceHi << QStringList{"alice:: hi\r\nalice just joined\r\n"} << "";
        QTest::newRow("echoes in separate blocks")
            << aliceHi << QStringList{"alice just joined\r\n", "alice:: hi\r\n"} << "";
        QTest::newRow("others' entries between ours")
            << QStringList{"alice", "one", "two"}
            << QStringList{"bob:: x\r\nalice:: one\r\nbob just joined\r\nalice just joined\r\n"}
            << "two";
        QTest::newRow("someone else says the same line")
            << aliceHi << QStringList{"bob:: hi\r\nalice just joined\r\n"} << "hi";
        // "al" begins "alice", yet a part of the handle is not taken for its echo, unlike a part
        // of a later line, where "abc" is taken off "abcdef".
        QTest::newRow("someone with a handle that starts ours joins")
            << aliceHi << QStringList{"al just joined\r\n"} << "alicehi";
        // "one" still waits when "two" comes back, and echoes have to follow the order of sending,
        // so both stay: "onetwo".
        QTest::newRow("a line echoed before the one sent ahead of it")
            << QStringList{"alice", "one", "two"}
            << QStringList{"alice:: two\r\nalice just joined\r\n"} << "onetwo";
        // "alice:: two" comes too early here as well, but it is kept until the next block brings
        // the join and "one", and then it matches.
        QTest::newRow("a block split, the newer part shown first")
            << QStringList{"alice", "one", "two"}
            << QStringList{"alice:: two\r\n", "alice:: one\r\nalice just joined\r\n"} << "";
        // "onetwo" is the two waiting lines end to end, so a single entry uses up both.
        QTest::newRow("two lines the server took as one")
            << QStringList{"alice", "one", "two"}
            << QStringList{"alice:: onetwo\r\nalice just joined\r\n"} << "";
        QTest::newRow("handle and first line taken as one")
            << aliceHi << QStringList{"alicehi just joined\r\n"} << "";
        QTest::newRow("a long line the server took in two")
            << QStringList{"alice", "long line"}
            << QStringList{"alice:: line\r\nalice:: long \r\nalice just joined\r\n"} << "";
        QTest::newRow("part of a line echoed")
            << QStringList{"alice", "abcdef"} << QStringList{"alice:: abc\r\nalice just joined\r\n"}
            << "def";
        // Joining under the placeholder leaves the sender without a handle, so "carol" is taken as
        // a handle again and comes back as a second join.
        QTest::newRow("handle typed as the placeholder")
            << QStringList{"unknown", "carol", "hi"}
            << QStringList{"carol just joined\r\nunknown just joined\r\n"} << "hi";
        QTest::newRow("an echo cut by a read, the rest in the next")
            << aliceHi << QStringList{"alice:: h", "i\r\nalice just joined\r\n"} << "";
        // Without its line end, the last "alice:: ab" may be the start of a longer entry. Taking
        // it for an echo would leave "c" instead of "abc".
        QTest::newRow("an echo cut short by the end is no echo")
            << QStringList{"alice", "ab", "abc"}
            << QStringList{"alice:: ab\r\nalice just joined\r\n", "alice:: ab"} << "abc";
        // Forty letters are already longer than "alice:: hi", so this entry cannot be an echo. The
        // "alice:: hi" in the next block is the end of that same entry, not one of its own, and
        // must not match.
        QTest::newRow("an unfinished entry too long for an echo is skipped to its end")
            << aliceHi
            << QStringList{"alice just joined\r\n", QString(40, QLatin1Char('x')),
                           "alice:: hi\r\nbob:: y\r\n"}
            << "hi";
        QTest::newRow("empty lines never reach the wire")
            << QStringList{"", "dave", "", "x"} << QStringList{"dave just joined\r\n"} << "x";
    }

    void echoesAreMatched()
    {
        QFETCH(QStringList, sent);
        QFETCH(QStringList, blocks);
        QFETCH(QString, unechoed);
        SentLines lines;
        for (const QString& line : sent)
            lines.sent(line);
        for (const QString& block : blocks)
            lines.arrived(block);
        // Has to be asked before takeUnechoed(), which empties the object.
        QCOMPARE(lines.isEmpty(), unechoed.isEmpty());
        QCOMPARE(lines.takeUnechoed(), unechoed);
        QVERIFY(lines.isEmpty());
    }

    // What a block holds besides our own echoes, newest first: what others said.
    void othersEntriesAreReturned_data()
    {
        QTest::addColumn<QStringList>("sent");
        QTest::addColumn<QStringList>("blocks"); // as they arrive, each newest entry first
        QTest::addColumn<QStringList>("others"); // of the last block
        const QStringList aliceHi{"alice", "hi"};
        QTest::newRow("nothing sent") << QStringList{} << QStringList{"bob:: x\r\nbob:: y\r\n"}
                                      << QStringList{"bob:: x", "bob:: y"};
        QTest::newRow("only our echoes")
            << aliceHi << QStringList{"alice:: hi\r\nalice just joined\r\n"} << QStringList{};
        QTest::newRow("ours among others'")
            << aliceHi
            << QStringList{"bob:: x\r\nalice:: hi\r\ncarol just joined\r\nalice just joined\r\n"}
            << QStringList{"bob:: x", "carol just joined"};
        // The first call returned its own entries, so "bob:: x" is not given again. "alice:: two"
        // is matched only now, once the second block has brought "one".
        QTest::newRow("an earlier block's entry matched later")
            << QStringList{"alice", "one", "two"}
            << QStringList{"alice:: two\r\nbob:: x\r\n",
                           "bob:: y\r\nalice:: one\r\nalice just joined\r\n"}
            << QStringList{"bob:: y"};
    }

    void othersEntriesAreReturned()
    {
        QFETCH(QStringList, sent);
        QFETCH(QStringList, blocks);
        QFETCH(QStringList, others);
        SentLines lines;
        for (const QString& line : sent)
            lines.sent(line);
        QStringList last;
        for (const QString& block : blocks)
            last = lines.arrived(block);
        QCOMPARE(last, others);
    }

    // Text that came before a line was sent is not taken for its echo later.
    void earlierEntriesAreNoEcho()
    {
        SentLines lines;
        lines.sent(QStringLiteral("alice"));
        lines.arrived(QStringLiteral("alice just joined\r\n"));
        lines.arrived(QStringLiteral("alice:: hi\r\n"));
        lines.sent(QStringLiteral("hi"));
        // This block sets off another match while "hi" is waiting; an "alice:: hi" kept from
        // before would be taken for its echo here.
        lines.arrived(QStringLiteral("bob:: hello\r\n"));
        QCOMPARE(lines.takeUnechoed(), QStringLiteral("hi"));
    }

    // A new connection starts with no handle known to the server.
    void clearForgetsTheHandle()
    {
        SentLines lines;
        lines.sent(QStringLiteral("alice"));
        lines.arrived(QStringLiteral("alice just joined\r\n"));
        lines.clear();
        // After clear() this is the first line again and so counts as the handle. A chat entry
        // cannot echo a handle, so it is still waiting at the end.
        lines.sent(QStringLiteral("hi"));
        lines.arrived(QStringLiteral("alice:: hi\r\n"));
        QCOMPARE(lines.takeUnechoed(), QStringLiteral("hi"));
    }
};

QTEST_GUILESS_MAIN(TestSentLines)
#include "tst_sent_lines.moc"
