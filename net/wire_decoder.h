#pragma once

#include <QByteArray>
#include <QString>

// UTF-8 that holds whole characters, as text: invalid bytes become U+FFFD, and NUL and a BOM at
// the front are characters like any other.
QString decodeWholeUtf8(QByteArrayView bytes);

// Turns one connection's received UTF-8 bytes into text. A character split across reads is
// held back until it is whole; invalid bytes become U+FFFD; NUL and a leading BOM are kept.
class WireDecoder {
public:
    QString decode(QByteArrayView bytes);
    // At the end of the stream: an unfinished character left over becomes U+FFFD.
    QString finish();
    // Bytes taken in but held back as the start of a character not yet whole.
    qsizetype pendingBytes() const { return m_unfinished.size(); }

private:
    QByteArray m_unfinished;
};
