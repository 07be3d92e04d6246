/*
 * Table-driven tests that hand an argument list to a Kit::BenchRun and compare what it makes of
 * it. Qt Test runs a slot once per row of the matching _data function, and a new BenchRun is built
 * from that row's arguments. Options, sizes and phases are three readings of the same kind of
 * list: what is not taken as an option is left over as words, and those words then serve as sizes
 * or as phase names.
 */
#include "support/bench_run.h"

#include <QtTest>

// The benchmarks' one command line: options in both spellings, flags, and what is left as
// words, phases or sizes.
class TestBenchRun : public QObject {
    Q_OBJECT
private slots:
    void options_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("full");
        QTest::addColumn<QStringList>("servers");
        QTest::addColumn<QStringList>("words");
        // Repeats the fallback list that options() passes to list(), so the two have to change
        // together.
        const QStringList every = {"own", "1000", "100", "irc"};
        QTest::newRow("nothing") << QStringList{} << 60 << false << every << QStringList{};
        QTest::newRow("joined value")
            << QStringList{"--seconds=5"} << 5 << false << every << QStringList{};
        QTest::newRow("separate value")
            << QStringList{"--seconds", "5"} << 5 << false << every << QStringList{};
        QTest::newRow("list") << QStringList{"--servers", "100,irc"} << 60 << false
                              << QStringList{"100", "irc"} << QStringList{};
        QTest::newRow("flag among words") << QStringList{"bytes", "--full", "lines"} << 60 << true
                                          << every << QStringList{"bytes", "lines"};
        QTest::newRow("option after words") << QStringList{"idle", "--seconds=3", "talkers"} << 3
                                            << false << every << QStringList{"idle", "talkers"};
        QTest::newRow("unknown option stays a word")
            << QStringList{"--slots", "2"} << 60 << false << every << QStringList{"--slots", "2"};
        // With nothing after it, --seconds has no value: number() falls back to 60 and the bare
        // option is left in the words.
        QTest::newRow("option without its value stays a word")
            << QStringList{"--seconds"} << 60 << false << every << QStringList{"--seconds"};
    }

    void options()
    {
        QFETCH(QStringList, arguments);
        Kit::BenchRun run(arguments);
        QFETCH(int, seconds);
        QCOMPARE(run.number(QStringLiteral("seconds"), 60), qint64(seconds));
        QTEST(run.flag(QStringLiteral("full")), "full");
        QTEST(run.list(QStringLiteral("servers"), {"own", "1000", "100", "irc"}), "servers");
        // The constructor is given no option names; they come with the number(), flag() and list()
        // calls. The words are read after those, when "--seconds", "5" has been recognised as an
        // option and its value.
        QTEST(run.words(), "words");
    }

    void sizes_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<std::vector<int>>("sizes");
        QTest::addColumn<bool>("understood");
        QTest::newRow("none: the usual ones") << QStringList{} << std::vector<int>{1, 1000} << true;
        QTest::newRow("given") << QStringList{"10", "50"} << std::vector<int>{10, 50} << true;
        // A zero is refused like text that is no number: the result is {0} and understood() turns
        // false.
        QTest::newRow("zero") << QStringList{"0"} << std::vector<int>{0} << false;
        QTest::newRow("not a number") << QStringList{"ten"} << std::vector<int>{0} << false;
        QTest::newRow("unknown option") << QStringList{"--ten"} << std::vector<int>{0} << false;
    }

    void sizes()
    {
        QFETCH(QStringList, arguments);
        const Kit::BenchRun run(arguments);
        QTEST(run.sizes({1, 1000}), "sizes");
        QTEST(run.understood(), "understood");
    }

    // Phases run in the order named, all when none is, and one that fails fails the run
    // without stopping the rest.
    void phases_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("ran");
        QTest::addColumn<bool>("ok");
        // "bad" returns false, yet "later" still runs, and the result of the whole run is false.
        QTest::newRow("all") << QStringList{} << QStringList{"good", "bad", "later"} << false;
        QTest::newRow("named, in that order")
            << QStringList{"later", "good"} << QStringList{"later", "good"} << true;
        QTest::newRow("a failing one among others")
            << QStringList{"bad", "later"} << QStringList{"bad", "later"} << false;
        QTest::newRow("an unknown one is passed over")
            << QStringList{"nosuch", "good"} << QStringList{"good"} << true;
    }

    void phases()
    {
        QFETCH(QStringList, arguments);
        QStringList ran;
        // Builds a phase that notes its name in ran when it is run, then returns the given result.
        // The inner lambda keeps the bare name pointer, which is fine for the string literals
        // passed here.
        const auto phase = [&ran](const char* name, bool ok) {
            return Kit::Phase{QString::fromLatin1(name), [&ran, name, ok] {
                                  ran << QString::fromLatin1(name);
                                  return ok;
                              }};
        };
        const std::vector<Kit::Phase> known = {phase("good", true), phase("bad", false),
                                               phase("later", true)};
        const Kit::BenchRun run(arguments);
        // The phases append to ran while runPhases() works, so the order can be compared once it
        // has returned.
        QTEST(Kit::runPhases(run.phases(known), known), "ok");
        QTEST(ran, "ran");
    }
};

QTEST_GUILESS_MAIN(TestBenchRun)
#include "tst_bench_run.moc"
