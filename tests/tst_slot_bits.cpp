#include "chat/slot_bits.h"

#include <QtTest>
#include <random>
#include <set>

// The tick's set of waiting slots against an ordered set, over word edges and long runs of
// members taken out lowest first, as rounds take them.
class TestSlotBits : public QObject {
    Q_OBJECT
private slots:
    void agreesWithAnOrderedSet_data()
    {
        QTest::addColumn<int>("slotCount");
        QTest::addColumn<int>("eraseLowestPercent");
        QTest::newRow("within one word") << 63 << 30;
        QTest::newRow("a few words, mixed") << 200 << 30;
        QTest::newRow("rounds: mostly the lowest out") << 1000 << 80;
        QTest::newRow("the largest server") << 32768 << 50;
    }

    void agreesWithAnOrderedSet()
    {
        QFETCH(int, slotCount);
        QFETCH(int, eraseLowestPercent);
        std::mt19937 random{uint(slotCount)};
        SlotBits bits;
        std::set<int> reference;
        const auto lowestFrom = [&](int from) {
            const auto found = reference.lower_bound(from);
            return found == reference.end() ? -1 : *found;
        };
        for (int step = 0; step < 20000; ++step) {
            const int slot = int(random() % uint(slotCount));
            switch (random() % 4) {
            case 0:
            case 1:
                bits.insert(slot);
                reference.insert(slot);
                break;
            case 2:
                if (int(random() % 100) < eraseLowestPercent && !reference.empty()) {
                    const int lowest = *reference.begin();
                    bits.erase(lowest);
                    reference.erase(lowest);
                } else {
                    bits.erase(slot);
                    reference.erase(slot);
                }
                break;
            default:
                QCOMPARE(bits.contains(slot), reference.count(slot) == 1);
                break;
            }
            QCOMPARE(bits.lowestFrom(0), lowestFrom(0));
            QCOMPARE(bits.lowestFrom(slot), lowestFrom(slot));
            QCOMPARE(bits.lowestFrom(slot + 1), lowestFrom(slot + 1));
            QCOMPARE(bits.size(), reference.size());
        }
        while (!reference.empty()) {
            QCOMPARE(bits.lowestFrom(1), lowestFrom(1));
            bits.erase(*reference.begin());
            reference.erase(reference.begin());
        }
        QCOMPARE(bits.lowestFrom(0), -1);
        QVERIFY(bits.empty());
        bits.insert(64);
        QCOMPARE(bits.lowestFrom(0), 64);
        QCOMPARE(bits.lowestFrom(65), -1);
    }
};

QTEST_GUILESS_MAIN(TestSlotBits)
#include "tst_slot_bits.moc"
