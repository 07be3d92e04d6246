#include "net/wire_decoder.h"

#include <QStringDecoder>

// Each connection holds back its own unfinished character, so one stateless decoder serves
// every connection on this one thread and no connection carries a decoder of its own.
QString decodeWholeUtf8(QByteArrayView bytes)
{
    static QStringDecoder decoder(QStringDecoder::Utf8,
                                  QStringDecoder::Flag::Stateless |
                                      QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

namespace {

// How many bytes at the end of data begin a character that the next read has to finish.
qsizetype unfinishedTail(QByteArrayView data)
{
    const qsizetype lookBack = qMin<qsizetype>(4, data.size());
    for (qsizetype tail = 1; tail <= lookBack; ++tail) {
        const auto byte = static_cast<unsigned char>(data[data.size() - tail]);
        if ((byte & 0xC0) == 0x80)
            continue;
        const qsizetype needed = byte >= 0xF0 && byte <= 0xF7   ? 4
                                 : byte >= 0xE0 && byte <= 0xEF ? 3
                                 : byte >= 0xC0 && byte <= 0xDF ? 2
                                                                : 1;
        return needed > tail ? tail : 0;
    }
    return 0;
}
} // namespace

QString WireDecoder::decode(QByteArrayView bytes)
{
    if (m_unfinished.isEmpty()) {
        const qsizetype tail = unfinishedTail(bytes);
        m_unfinished = bytes.last(tail).toByteArray();
        return decodeWholeUtf8(bytes.first(bytes.size() - tail));
    }
    QByteArray joined = m_unfinished;
    joined.append(bytes);
    const qsizetype tail = unfinishedTail(joined);
    m_unfinished = joined.last(tail);
    joined.chop(tail);
    return decodeWholeUtf8(joined);
}

QString WireDecoder::finish()
{
    // Nearly every stream ends between characters.
    if (m_unfinished.isEmpty())
        return {};
    const QString rest = decodeWholeUtf8(m_unfinished);
    m_unfinished.clear();
    return rest;
}
