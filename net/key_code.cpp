/*
 * Hashes a public key and writes the hash in two forms: a short code for people, which cannot be
 * turned back, and a full pin text, which ParsePinText reads again.
 */
#include "net/key_code.h"

#include <QCryptographicHash>

namespace {

constexpr qsizetype Sha256Size = 32;
constexpr int CodeCharacters = 16; // 80 bits, five a character
constexpr int GroupSize = 4;
constexpr char Base32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr QLatin1StringView PinPrefix("sha256:");

} // namespace

QByteArray PublicKeyHash(const QByteArray& spkiDer)
{
    return QCryptographicHash::hash(spkiDer, QCryptographicHash::Sha256);
}

QString KeyCode(const QByteArray& sha256)
{
    if (sha256.size() != Sha256Size)
        return {};
    QString code;
    for (int index = 0; index < CodeCharacters; ++index) {
        if (index > 0 && index % GroupSize == 0)
            code += QLatin1Char('-');
        // The five bits from bit 5 * index on, most significant first, as RFC 4648 reads them.
        const int bit = 5 * index;
        // Two neighbouring bytes are joined because five bits may straddle them. Index 3 starts at
        // bit 15: the shift is 11 - 7 = 4, leaving the last bit of byte 1 and the top four of byte
        // 2. The last index, 15, starts at bit 75 and reads bytes 9 and 10, well inside the 32.
        const unsigned pair = (static_cast<unsigned char>(sha256[bit / 8]) << 8) |
                              static_cast<unsigned char>(sha256[bit / 8 + 1]);
        code += QLatin1Char(Base32Alphabet[(pair >> (11 - bit % 8)) & 0x1f]);
    }
    return code;
}

QString PinText(const QByteArray& sha256)
{
    return PinPrefix + QString::fromLatin1(sha256.toHex());
}

std::optional<QByteArray> ParsePinText(QStringView text)
{
    if (!text.startsWith(PinPrefix, Qt::CaseInsensitive))
        return std::nullopt;
    const QStringView hex = text.sliced(PinPrefix.size());
    if (hex.size() != 2 * Sha256Size)
        return std::nullopt;
    // fromHex skips characters that are not hex digits, so without this check a bad text would
    // give a shorter hash instead of nothing.
    for (const QChar digit : hex) {
        if (!((digit >= u'0' && digit <= u'9') || (digit >= u'a' && digit <= u'f') ||
              (digit >= u'A' && digit <= u'F')))
            return std::nullopt;
    }
    return QByteArray::fromHex(hex.toLatin1());
}
