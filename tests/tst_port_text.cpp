/*
 * Checks that parsePortText() reads plain decimal text from 1 to 32767, with blanks around it and
 * leading zeros allowed, and returns no value for the other texts in the table.
 */
#include "app/port_text.h"

#include <QtTest>

class TestPortText : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("expected"); // -1: not a port
        QTest::newRow("default") << "1212" << 1212;
        QTest::newRow("lowest") << "1" << 1;
        QTest::newRow("highest") << "32767" << 32767;
        QTest::newRow("surrounding blanks") << " \t80  " << 80;
        QTest::newRow("leading zeros") << "0080" << 80;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("blanks only") << "   " << -1;
        QTest::newRow("zero") << "0" << -1;
        QTest::newRow("negative") << "-5" << -1;
        QTest::newRow("plus sign") << "+5" << -1;
        // One more than a qint16 holds: it must be refused, not wrapped to -32768.
        QTest::newRow("above 32767") << "32768" << -1;
        QTest::newRow("far above") << "99999999999999999999" << -1;
        QTest::newRow("fraction") << "12.5" << -1;
        QTest::newRow("letters") << "12ab" << -1;
        QTest::newRow("hex") << "0x50" << -1;
        QTest::newRow("inner blank") << "12 12" << -1;
        // Arabic-Indic digits, which QChar::isDigit() accepts; a check built on that alone would
        // let them through.
        QTest::newRow("non-ASCII digits") << QStringLiteral("\u0661\u0662") << -1;
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(int, expected);
        const std::optional<qint16> port = parsePortText(text);
        // Compared before the value is read, since an empty optional must not be dereferenced.
        QCOMPARE(port.has_value(), expected != -1);
        if (port)
            QCOMPARE(int(*port), expected);
    }
};

QTEST_GUILESS_MAIN(TestPortText)
#include "tst_port_text.moc"
