#include "chat/newest_first_text.h"

#include "chat/protocol_texts.h"

void NewestFirstText::add(const QString& entry)
{
    const qsizetype needed = entry.size() + Protocol::LineEnd.size();
    if (m_chunks.empty() || m_chunks.back().text.size() + needed > ChunkCapacity) {
        Chunk& chunk = m_chunks.emplace_back();
        chunk.text.reserve(qMax(ChunkCapacity, needed));
    }
    // Every entry but the first of a block starts below ChunkCapacity, so quint32 holds it.
    Chunk& chunk = m_chunks.back();
    chunk.starts.push_back(quint32(chunk.text.size()));
    chunk.text.append(entry);
    chunk.text.append(Protocol::LineEnd);
    m_length += needed;
    ++m_entryCount;
}

QString NewestFirstText::leading(qsizetype k) const
{
    k = qBound(qsizetype(0), k, length());
    QString result;
    result.reserve(k);
    for (auto chunk = m_chunks.rbegin(); result.size() < k; ++chunk) {
        const QStringView text(chunk->text);
        qsizetype end = text.size();
        for (auto start = chunk->starts.rbegin();
             start != chunk->starts.rend() && result.size() < k; ++start) {
            const qsizetype wanted = k - result.size();
            result.append(text.mid(*start, qMin(end - qsizetype(*start), wanted)));
            end = *start;
        }
    }
    return result;
}
