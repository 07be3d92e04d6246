// What an announcement says of a server's encryption is taken only in the form a server gives
// it: anything else from the network is ignored.
#include "discovery/announced_tls.h"

#include <QTest>

class TestAnnouncedTls : public QObject {
    Q_OBJECT
private slots:
    // A row expecting 0 means the value is refused, so the result cannot tell a refusal from a
    // port given as zero.
    void tlsPort_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("port");
        QTest::newRow("a port") << QByteArray("1213") << 1213;
        QTest::newRow("the lowest") << QByteArray("1") << 1;
        QTest::newRow("the highest") << QByteArray("65535") << 65535;
        QTest::newRow("zero") << QByteArray("0") << 0;
        QTest::newRow("past the highest") << QByteArray("65536") << 0;
        // 66749 is 65536 + 1213: cut to 16 bits it would pass for port 1213, so the range has to
        // be checked before the number is narrowed.
        QTest::newRow("wrapping round") << QByteArray("66749") << 0;
        // As a number this is 1213, a good port; it is refused for its six digits, one more than
        // 65535 has.
        QTest::newRow("too many digits") << QByteArray("001213") << 0;
        QTest::newRow("signed") << QByteArray("+1213") << 0;
        QTest::newRow("spaced") << QByteArray(" 1213") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
        QTest::newRow("not a number") << QByteArray("tls") << 0;
    }

    void tlsPort()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, port);
        QCOMPARE(int(AnnouncedTlsPort(value)), port);
    }

    void keyCode_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("code");
        QTest::newRow("a code") << QByteArray("k7q2-m4xa-b3rt-zp5e") << "k7q2-m4xa-b3rt-zp5e";
        QTest::newRow("every digit") << QByteArray("2345-67ab-cdef-wxyz") << "2345-67ab-cdef-wxyz";
        QTest::newRow("upper case") << QByteArray("K7Q2-M4XA-B3RT-ZP5E") << QString();
        QTest::newRow("a digit outside base32") << QByteArray("k7q2-m4xa-b3rt-zp51") << QString();
        QTest::newRow("no dashes") << QByteArray("k7q2m4xab3rtzp5e") << QString();
        // Still 19 characters with three dashes, so a check of the length and the dash count alone
        // would let it through.
        QTest::newRow("a dash moved") << QByteArray("k7q2m-4xa-b3rt-zp5e") << QString();
        QTest::newRow("too long") << QByteArray("k7q2-m4xa-b3rt-zp5ek") << QString();
        // The line feed takes the place of the last digit and keeps the length at 19, so only a
        // look at each character finds it.
        QTest::newRow("a control character") << QByteArray("k7q2-m4xa-b3rt-zp5\n") << QString();
        QTest::newRow("empty") << QByteArray() << QString();
    }

    void keyCode()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, code);
        QCOMPARE(AnnouncedKeyCode(value), code);
    }
};

QTEST_GUILESS_MAIN(TestAnnouncedTls)
#include "tst_announced_tls.moc"
