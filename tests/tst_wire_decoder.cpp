#include "net/wire_decoder.h"

#include <QTest>

namespace {
const QChar Replacement = QChar::ReplacementCharacter;

// Feeds the bytes one read at a time, the reads cut at the given offsets, then ends the stream.
QString decodeInReads(QByteArrayView bytes, const QList<qsizetype>& cuts)
{
    WireDecoder decoder;
    QString text;
    qsizetype from = 0;
    for (const qsizetype cut : cuts) {
        text += decoder.decode(bytes.sliced(from, cut - from));
        from = cut;
    }
    text += decoder.decode(bytes.sliced(from));
    return text + decoder.finish();
}
} // namespace

class TestWireDecoder : public QObject {
    Q_OBJECT
private slots:
    void splitCharacter_data();
    void splitCharacter();
    void oneByteAtATime_data();
    void oneByteAtATime();
    void invalidBytes_data();
    void invalidBytes();
    void keptCharacters_data();
    void keptCharacters();
};

void TestWireDecoder::splitCharacter_data()
{
    QTest::addColumn<QString>("character");
    QTest::newRow("2-byte") << QStringLiteral("\u00E9");
    QTest::newRow("3-byte") << QStringLiteral("\u20AC");
    QTest::newRow("4-byte") << QString::fromUcs4(U"\U0001F600");
}

// Wherever a read ends inside the character, the first read yields only what is whole before
// it and the second read completes it.
void TestWireDecoder::splitCharacter()
{
    QFETCH(QString, character);
    const QString text = QLatin1Char('a') + character + QLatin1Char('b');
    const QByteArray bytes = text.toUtf8();
    for (qsizetype cut = 1; cut < bytes.size(); ++cut) {
        WireDecoder decoder;
        const QString first = decoder.decode(QByteArrayView(bytes).first(cut));
        const QString second = decoder.decode(QByteArrayView(bytes).sliced(cut));
        const bool characterWhole = cut == bytes.size() - 1;
        QCOMPARE(first, characterWhole ? QLatin1Char('a') + character : QStringLiteral("a"));
        QCOMPARE(first + second, text);
        QCOMPARE(decoder.finish(), QString());
    }
}

void TestWireDecoder::oneByteAtATime_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("mixed widths") << QString::fromUcs4(U"A\u00E9\u20AC\U0001F600z");
    QTest::newRow("wide only") << QString::fromUcs4(U"\U0001F600\U0001F601\u4E2D");
}

// Reads of a single byte: each read yields either nothing or whole characters, never U+FFFD.
void TestWireDecoder::oneByteAtATime()
{
    QFETCH(QString, text);
    const QByteArray bytes = text.toUtf8();
    WireDecoder decoder;
    QString decoded;
    for (const char byte : bytes) {
        const QString part = decoder.decode(QByteArrayView(&byte, 1));
        QVERIFY(!part.contains(Replacement));
        decoded += part;
    }
    QCOMPARE(decoded, text);
}

void TestWireDecoder::invalidBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("lone continuation") << QByteArray("a\x80z");
    QTest::newRow("byte never in UTF-8") << QByteArray("a\xFFz");
    QTest::newRow("overlong slash") << QByteArray("a\xC0\xAFz");
    QTest::newRow("encoded surrogate") << QByteArray("a\xED\xA0\x80z");
    QTest::newRow("3-byte cut short") << QByteArray("a\xE2\x82z");
    QTest::newRow("4-byte cut short") << QByteArray("a\xF0\x9F\x98z");
    QTest::newRow("4-byte cut short before a 2-byte") << QByteArray("a\xF0\x9F\x98\xC3\xA9z");
    QTest::newRow("lead byte at the end") << QByteArray("az\xE2");
    QTest::newRow("two leads at the end") << QByteArray("az\xE2\xE2");
}

// Invalid bytes become U+FFFD, the valid text around them survives, and how the bytes were cut
// into reads makes no difference.
void TestWireDecoder::invalidBytes()
{
    QFETCH(QByteArray, bytes);
    const QString whole = decodeInReads(bytes, {});
    QVERIFY2(whole.contains(Replacement), qPrintable(whole));
    QCOMPARE(whole.front(), QLatin1Char('a'));
    QVERIFY(whole.contains(QLatin1Char('z')));
    QCOMPARE(whole.count(Replacement) + 2 + whole.count(QChar(0xE9)), whole.size());
    for (qsizetype cut = 1; cut < bytes.size(); ++cut)
        QCOMPARE(decodeInReads(bytes, {cut}), whole);
    QList<qsizetype> everyByte;
    for (qsizetype cut = 1; cut < bytes.size(); ++cut)
        everyByte.append(cut);
    QCOMPARE(decodeInReads(bytes, everyByte), whole);
}

void TestWireDecoder::keptCharacters_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("NUL") << QString::fromUtf16(u"a\0b", 3);
    QTest::newRow("only NUL") << QString(QChar(0));
    QTest::newRow("leading BOM") << QStringLiteral("\uFEFFhello");
    QTest::newRow("two BOMs") << QStringLiteral("\uFEFF\uFEFF");
}

// Nothing is dropped: NUL characters and a byte-order mark at the very start stay, whole or
// cut into reads.
void TestWireDecoder::keptCharacters()
{
    QFETCH(QString, text);
    const QByteArray bytes = text.toUtf8();
    QCOMPARE(decodeInReads(bytes, {}), text);
    for (qsizetype cut = 1; cut < bytes.size(); ++cut)
        QCOMPARE(decodeInReads(bytes, {cut}), text);
}

QTEST_APPLESS_MAIN(TestWireDecoder)
#include "tst_wire_decoder.moc"
