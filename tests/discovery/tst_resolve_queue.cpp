/*
 * Pins down the order in which a ResolveQueue hands out service names, and how names are grouped
 * and made readable. Most cases push names under a tier and then empty the queue through one
 * helper, so the order of the resulting list is what gets checked. Tiers decide first, and within
 * a tier names that share a group take turns with other groups. The last two pairs of slots are
 * data tables for the grouping rule and for the text shown for a name.
 */
#include "discovery/resolve_queue.h"
#include "discovery/service_name.h"

#include <QTest>

namespace {
using Tier = ResolveQueue::Tier;

// Pops until the queue returns an empty optional, so the queue is used up afterwards and the list
// holds the names in serving order.
QList<QByteArray> drain(ResolveQueue& queue)
{
    QList<QByteArray> order;
    while (const std::optional<QByteArray> name = queue.Pop())
        order.append(*name);
    return order;
}
} // namespace

class TestResolveQueue : public QObject {
    Q_OBJECT
private slots:
    // Thousands announced under one name wait their turns beside another name, however many
    // came first.
    void oneOfEachNameInTurn()
    {
        ResolveQueue queue;
        for (int i = 1; i <= 5000; ++i)
            queue.Push("Quillmoor Chat on h3 #" + QByteArray::number(i), Tier::Other);
        queue.Push("Quillmoor Chat on h1", Tier::Other);
        QCOMPARE(queue.Size(), 5001);
        const QList<QByteArray> order = drain(queue);
        QCOMPARE(order.size(), 5001);
        // Pushed after 5000 others, h1 still comes first or second, because those 5000 form a
        // single group and take one turn between them.
        QVERIFY(order.indexOf("Quillmoor Chat on h1") <= 1);
        QCOMPARE(order.first(), QByteArray("Quillmoor Chat on h3 #1"));
        QCOMPARE(queue.Size(), 0);
    }

    // A name that comes once the others had turns is not put ahead of those that waited.
    void aLateNameTakesTheTurnBeingServed()
    {
        ResolveQueue queue;
        for (const char* name : {"a", "a #2", "a #3", "b", "b #2", "b #3"})
            queue.Push(name, Tier::Other);
        QCOMPARE(*queue.Pop(), QByteArray("a"));
        QCOMPARE(*queue.Pop(), QByteArray("b"));
        QCOMPARE(*queue.Pop(), QByteArray("a #2"));
        queue.Push("c", Tier::Other);
        // The turn under way has served "a #2" but not yet "b #2". So "c" joins behind "b #2" and
        // still comes ahead of "a #3", which belongs to the next turn.
        QCOMPARE(drain(queue), (QList<QByteArray>{"b #2", "c", "a #3", "b #3"}));
    }

    // The tiers are pushed in nearly the reverse of the order expected, so arrival order cannot
    // make this pass.
    void tiersComeInOrder()
    {
        ResolveQueue queue;
        queue.Push("crowded", Tier::Crowded);
        for (int i = 0; i < 100; ++i)
            queue.Push("other #" + QByteArray::number(i + 2), Tier::Other);
        queue.Push("known", Tier::Known);
        queue.Push("local", Tier::Local);
        const QList<QByteArray> order = drain(queue);
        QCOMPARE(order.mid(0, 2), (QList<QByteArray>{"local", "known"}));
        QCOMPARE(order.last(), QByteArray("crowded"));
    }

    void pushedAgainMovesAndRemovedGoes()
    {
        ResolveQueue queue;
        queue.Push("x", Tier::Other);
        queue.Push("y", Tier::Other);
        queue.Push("z", Tier::Other);
        // Pushing a queued name again moves it to the new tier instead of adding it twice: three
        // names less the removed "y" leave a size of 2.
        queue.Push("z", Tier::Local);
        queue.Remove("y");
        queue.Remove("never queued");
        QCOMPARE(queue.Size(), 2);
        QCOMPARE(drain(queue), (QList<QByteArray>{"z", "x"}));
    }

    void nameGroup_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("group");
        QTest::newRow("plain") << QByteArray("Quillmoor Chat on h1")
                               << QByteArray("Quillmoor Chat on h1");
        QTest::newRow("renamed") << QByteArray("Quillmoor Chat on h1 #2")
                                 << QByteArray("Quillmoor Chat on h1");
        QTest::newRow("many digits") << QByteArray("x #1234") << QByteArray("x");
        // Only " #" followed by digits up to the end is cut off; otherwise the name is a group of
        // its own.
        QTest::newRow("not a number") << QByteArray("x #2b") << QByteArray("x #2b");
        QTest::newRow("mark alone") << QByteArray("x #") << QByteArray("x #");
    }

    void nameGroup()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, group);
        QCOMPARE(ResolveQueue::NameGroup(name), group);
    }

    // A name cut inside a character loses what is left of it, and nothing else.
    void shownServiceName_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("shown");
        const QByteArray grin("\xF0\x9F\x98\x80");
        QTest::newRow("ascii") << QByteArray("Quillmoor Chat on h1") << "Quillmoor Chat on h1";
        QTest::newRow("whole emoji") << grin.repeated(15) << QString::fromUtf8(grin.repeated(15));
        // Each emoji takes four bytes, so 15 make 60 and the cut adds one to three bytes of a
        // sixteenth.
        for (int cut = 1; cut <= 3; ++cut)
            QTest::addRow("emoji cut after %d", cut)
                << grin.repeated(15) + grin.left(cut) << QString::fromUtf8(grin.repeated(15));
        QTest::newRow("two-byte cut") << QByteArray("caf\xC3") << "caf";
        // The literal is split because a hex escape would otherwise take the "b" as another digit.
        QTest::newRow("invalid inside stays visible") << QByteArray("a\xFF"
                                                                    "b")
                                                      << QString::fromUtf8("a\xFF"
                                                                           "b");
    }

    void shownServiceName()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, shown);
        QCOMPARE(ShownServiceName(name), shown);
    }
};

QTEST_GUILESS_MAIN(TestResolveQueue)
#include "tst_resolve_queue.moc"
