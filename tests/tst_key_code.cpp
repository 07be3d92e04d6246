// A key's hash and the code people compare, against vectors worked out with other tools:
// openssl and sha256sum for the hash, Python's base64.b32encode for the code.
#include "net/key_code.h"

#include <QtTest>

namespace {

// An ECDSA P-256 public key as openssl writes it: `openssl pkey -pubout -outform DER`.
const QByteArray FixedSpki = QByteArray::fromHex(
    "3059301306072a8648ce3d020106082a8648ce3d03010703420004fff95070ba99b7eaa0aa990f5b68ebe088623420"
    "0564cb22253a97bba8e9b8b2359dd81de037082787c094c3a3b5aaae326903151012b51d1031ca3cf225c06c");
// Its `sha256sum`.
constexpr char FixedSpkiHash[] = "d3f0041c681ea99960621cc167bfad61193d1056739e3ffa834a6f0bedbd1d8c";

} // namespace

class TestKeyCode : public QObject {
    Q_OBJECT
private slots:
    // The hash is taken over the whole DER encoding, not just the curve point inside it. toHex
    // writes small letters, as the expected text does.
    void publicKeyHash() { QCOMPARE(PublicKeyHash(FixedSpki).toHex(), QByteArray(FixedSpkiHash)); }

    void keyCode_data()
    {
        QTest::addColumn<QByteArray>("hash");
        QTest::addColumn<QString>("code");
        // Five bits make one character, counted from the top bit of the first byte, with a to z
        // for 0 to 25 and 2 to 7 for 26 to 31. Here d3 f0 04 starts 11010 01111 11000 00000, which
        // is 26, 15, 24, 0 and so "2pya".
        QTest::newRow("the fixed key")
            << QByteArray::fromHex(FixedSpkiHash) << QStringLiteral("2pya-ihdi-d2uz-sydc");
        QTest::newRow("all zero bits")
            << QByteArray(32, '\0') << QStringLiteral("aaaa-aaaa-aaaa-aaaa");
        QTest::newRow("all one bits")
            << QByteArray(32, '\xff') << QStringLiteral("7777-7777-7777-7777");
        // Every five-bit group falls differently across the bytes here.
        QTest::newRow("counting bytes")
            << QByteArray::fromHex(
                   "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f")
            << QStringLiteral("aaaq-eaye-auda-ocaj");
        QTest::newRow("sha256 of nothing")
            << QByteArray::fromHex(
                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855")
            << QStringLiteral("4oym-iquy-7qob-jgx3");
        QTest::newRow("sha256 of abc")
            << QByteArray::fromHex(
                   "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
            << QStringLiteral("xj4b-np4p-ahh6-uqkb");
        // A hash has to be exactly 32 bytes long; one byte fewer or more gets no code, rather than
        // one from the bytes that are there.
        QTest::newRow("too short") << QByteArray(31, 'a') << QString();
        QTest::newRow("too long") << QByteArray(33, 'a') << QString();
        QTest::newRow("nothing") << QByteArray() << QString();
    }

    void keyCode()
    {
        QFETCH(QByteArray, hash);
        QFETCH(QString, code);
        QCOMPARE(KeyCode(hash), code);
    }

    // Only the first 80 bits count: a change past them leaves the code, one within changes it.
    void keyCodeReadsTheFirstEightyBits()
    {
        const QByteArray hash = QByteArray::fromHex(FixedSpkiHash);
        QByteArray past = hash;
        // Byte 10 holds bits 80 to 87, and 0x80 flips the topmost, the first bit that no longer
        // counts.
        past[10] = char(past[10] ^ 0x80);
        QCOMPARE(KeyCode(past), KeyCode(hash));
        QByteArray within = hash;
        // This flips bit 79, the last that counts. Byte 9 goes from 62 to 63, so the last five
        // bits go from 00010 to 00011 and the final letter from c to d.
        within[9] = char(within[9] ^ 0x01);
        QVERIFY(KeyCode(within) != KeyCode(hash));
    }

    void pinText()
    {
        QCOMPARE(PinText(QByteArray::fromHex(FixedSpkiHash)),
                 QStringLiteral("sha256:") + QLatin1String(FixedSpkiHash));
    }

    void parsePinText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("hash"); // empty: not a pin
        const QString hex = QLatin1String(FixedSpkiHash);
        const QByteArray hash = QByteArray::fromHex(FixedSpkiHash);
        QTest::newRow("as written") << QStringLiteral("sha256:") + hex << hash;
        // The prefix is put in capitals along with the digits, so both parts have to be read
        // without regard to case.
        QTest::newRow("upper case") << (QStringLiteral("sha256:") + hex).toUpper() << hash;
        QTest::newRow("no prefix") << hex << QByteArray();
        QTest::newRow("another hash") << QStringLiteral("sha1:") + hex << QByteArray();
        QTest::newRow("one digit short")
            << QStringLiteral("sha256:") + hex.chopped(1) << QByteArray();
        QTest::newRow("one digit more")
            << QStringLiteral("sha256:") + hex + QLatin1Char('0') << QByteArray();
        // The length is still 64 here, so counting characters is not enough. QByteArray::fromHex
        // skips what is not a hex digit instead of failing, so the digits need a check of their
        // own.
        QTest::newRow("not hex") << QStringLiteral("sha256:") + hex.chopped(1) + QLatin1Char('g')
                                 << QByteArray();
        // The blank takes the place of the eleventh digit, which again keeps the length at 64.
        QTest::newRow("a space inside")
            << QStringLiteral("sha256:") + hex.left(10) + QLatin1Char(' ') + hex.mid(11)
            << QByteArray();
        QTest::newRow("nothing") << QString() << QByteArray();
    }

    void parsePinText()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, hash);
        const std::optional<QByteArray> parsed = ParsePinText(text);
        // An empty hash in the table stands for a text that must be refused, so having a value and
        // having an expected hash must agree before the two are compared.
        QCOMPARE(parsed.has_value(), !hash.isEmpty());
        if (parsed)
            QCOMPARE(*parsed, hash);
    }
};

QTEST_GUILESS_MAIN(TestKeyCode)
#include "tst_key_code.moc"
