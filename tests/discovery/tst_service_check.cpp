/*
 * Checks the DNS messages behind a service check: the exact bytes of an SRV query, which replies
 * count as an answer to it, and how a check ends when its address is not numeric. Replies are
 * built here as bare headers, so acceptance is tested on the header fields alone.
 */
#include "discovery/service_check.h"

#include <QSignalSpy>
#include <QTest>

namespace {
QByteArray answer(quint16 id, quint16 flags, quint16 answers)
{
    // A DNS header is 12 bytes with big-endian fields; the counts not set here stay zero.
    QByteArray message(12, '\0');
    message[0] = char(id >> 8);
    message[1] = char(id);
    message[2] = char(flags >> 8);
    message[3] = char(flags);
    message[6] = char(answers >> 8);
    message[7] = char(answers);
    return message;
}
} // namespace

class TestServiceCheck : public QObject {
    Q_OBJECT
private slots:
    void query()
    {
        const QByteArray query =
            srvQuery(0x1234, "Quillmoor Chat on h1.a", "_quillmoor._tcp", "local");
        // The dot in "h1.a" stays inside one label of 22 bytes instead of splitting it. After the
        // root's zero byte come type 0x21 (SRV) and class 1 (IN).
        const QByteArray expected = QByteArray::fromHex("1234 0000 0001 0000 0000 0000") +
                                    char(22) + "Quillmoor Chat on h1.a" + char(10) + "_quillmoor" +
                                    char(4) + "_tcp" + char(5) + "local" +
                                    QByteArray::fromHex("00 0021 0001");
        QCOMPARE(query.toHex(' '), expected.toHex(' '));
    }

    // A DNS label holds at most 63 bytes, so a longer name gives an empty query.
    void nameTooLongForALabel()
    {
        QVERIFY(srvQuery(1, QByteArray(64, 'x'), "_quillmoor._tcp", "local").isEmpty());
        QVERIFY(!srvQuery(1, QByteArray(63, 'x'), "_quillmoor._tcp", "local").isEmpty());
    }

    void answers_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<bool>("answers");
        // In 0x8400 the top bit marks a response; 0x8403 below adds error code 3 in the low four
        // bits.
        QTest::newRow("an answer") << answer(7, 0x8400, 1) << true;
        QTest::newRow("another question's") << answer(8, 0x8400, 1) << false;
        QTest::newRow("a query, not a response") << answer(7, 0x0000, 1) << false;
        QTest::newRow("an error") << answer(7, 0x8403, 1) << false;
        QTest::newRow("no records") << answer(7, 0x8400, 0) << false;
        QTest::newRow("cut short") << answer(7, 0x8400, 1).left(11) << false;
    }

    void answers()
    {
        QFETCH(QByteArray, message);
        QFETCH(bool, answers);
        QCOMPARE(answersQuery(message, 7), answers);
    }

    // An address that is not numeric is never looked up: the check fails at once.
    void nameInsteadOfAddressFails()
    {
        ServiceCheck check(QStringLiteral("example.invalid"), "n", "_quillmoor._tcp", "local");
        QSignalSpy finished(&check, &ServiceCheck::Finished);
        check.Start();
        // The wait sees only signals that arrive while it runs, so Finished has to come after
        // Start has returned.
        QVERIFY(finished.wait(1000));
        QCOMPARE(finished.first().first().toBool(), false);
    }
};

QTEST_GUILESS_MAIN(TestServiceCheck)
#include "tst_service_check.moc"
