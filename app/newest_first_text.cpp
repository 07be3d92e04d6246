/*
 * Appends entries in arrival order and reads them newest first by walking their starts from the
 * last one back.
 */
#include "app/newest_first_text.h"

#include "net/protocol_texts.h"

void NewestFirstText::add(const QString& entry)
{
    m_entryStarts.push_back(m_chronological.size());
    m_chronological.append(entry);
    m_chronological.append(Protocol::LineEnd);
}

QString NewestFirstText::leading(qsizetype k) const
{
    k = qBound(qsizetype(0), k, length());
    QString result;
    result.reserve(k);
    qsizetype end = m_chronological.size();
    for (auto start = m_entryStarts.rbegin(); result.size() < k; ++start) {
        const qsizetype wanted = k - result.size();
        const qsizetype pieceLength = end - *start;
        // The last piece is cut short: with entries of 10 and 12 characters, k = 15 takes 12, then
        // 3.
        result.append(QStringView(m_chronological).mid(*start, qMin(pieceLength, wanted)));
        end = *start;
    }
    return result;
}
