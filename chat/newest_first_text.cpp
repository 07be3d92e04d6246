#include "chat/newest_first_text.h"

#include "chat/protocol_texts.h"
#include "chat/text_block.h"
#include "net/wire_decoder.h"

#include <algorithm>

NewestFirstText::NewestFirstText() = default;
NewestFirstText::~NewestFirstText() = default;
NewestFirstText::NewestFirstText(NewestFirstText&&) noexcept = default;
NewestFirstText& NewestFirstText::operator=(NewestFirstText&&) noexcept = default;

void NewestFirstText::add(const QString& entry)
{
    const QByteArray bytes = entry.toUtf8();
    const qsizetype needed = bytes.size() + Protocol::LineEnd.size();
    if (m_chunks.empty() || m_chunks.back().block->room() < needed)
        m_chunks.push_back({TextBlock::create(needed), {}});
    Chunk& chunk = m_chunks.back();
    chunk.block->prepend(QByteArrayView(Protocol::LineEnd.data(), Protocol::LineEnd.size()));
    chunk.block->prepend(bytes);
    chunk.entries.push_back({m_length, quint32(chunk.block->room())});
    m_length += entry.size() + Protocol::LineEnd.size();
    m_storedBytes += needed;
    ++m_entryCount;
}

void NewestFirstText::clear()
{
    m_chunks.clear();
    m_length = 0;
    m_entryCount = 0;
    m_storedBytes = 0;
}

qsizetype NewestFirstText::releasedLength() const
{
    return m_chunks.empty() ? 0 : m_chunks.front().entries.front().start;
}

qsizetype NewestFirstText::chunkEnd(size_t chunk) const
{
    return chunk + 1 < m_chunks.size() ? m_chunks[chunk + 1].entries.front().start : m_length;
}

qsizetype NewestFirstText::oldestBlockEnd() const
{
    return m_chunks.empty() ? 0 : chunkEnd(0);
}

qsizetype NewestFirstText::prefixBytes(size_t chunk, size_t entry, qsizetype characters,
                                       bool whole) const
{
    const Chunk& c = m_chunks[chunk];
    const auto* bytes =
        reinterpret_cast<const uchar*>(c.block->base()) + c.entries[entry].byteOffset;
    qsizetype at = 0;
    while (characters > 0) {
        const uchar lead = bytes[at];
        const qsizetype length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Beyond the Basic Multilingual Plane a character is two UTF-16 characters.
        const qsizetype units = length == 4 ? 2 : 1;
        if (units > characters && !whole)
            break;
        at += length;
        characters -= units;
    }
    return at;
}

// Calls take(chunk, data, size) for each slice of leading(k), newest first.
template <typename Take> void NewestFirstText::forLeading(qsizetype k, bool whole, Take take) const
{
    k = qBound(qsizetype(0), k, keptLength());
    if (k == 0)
        return;
    const qsizetype from = m_length - k;
    // The oldest chunk that holds any of it: the last whose first entry starts at or before from.
    const auto after = std::upper_bound(
        m_chunks.begin(), m_chunks.end(), from,
        [](qsizetype offset, const Chunk& chunk) { return offset < chunk.entries.front().start; });
    const size_t oldest = size_t(after - m_chunks.begin()) - 1;
    for (size_t chunk = m_chunks.size(); chunk-- > oldest;) {
        const Chunk& c = m_chunks[chunk];
        const char* front = c.block->front();
        qsizetype end = c.block->capacity();
        if (chunk == oldest) {
            const auto next = std::upper_bound(
                c.entries.begin(), c.entries.end(), from,
                [](qsizetype offset, const Entry& entry) { return offset < entry.start; });
            const size_t entry = size_t(next - c.entries.begin()) - 1;
            const qsizetype start = c.entries[entry].byteOffset;
            if (c.entries[entry].start == from) {
                // The whole entry: it ends where the one before it begins, or at the block's end.
                end = entry == 0 ? c.block->capacity() : c.entries[entry - 1].byteOffset;
            } else {
                const qsizetype entryEnd = next == c.entries.end() ? chunkEnd(chunk) : next->start;
                end = start + prefixBytes(chunk, entry, entryEnd - from, whole);
            }
        }
        const qsizetype size = end - (front - c.block->base());
        if (size > 0)
            take(chunk, front, size);
    }
}

QString NewestFirstText::leading(qsizetype k) const
{
    k = qBound(qsizetype(0), k, keptLength());
    QString result;
    // Slices end between whole characters, and a byte-order mark at the front of one is a
    // character an entry holds, not a mark to be skipped. Most reads are of one slice, which is
    // then the result as it was decoded.
    forLeading(k, true, [&](size_t, const char* data, qsizetype size) {
        QString decoded = decodeWholeUtf8(QByteArrayView(data, size));
        if (result.isNull()) {
            result = std::move(decoded);
            return;
        }
        if (result.capacity() < k)
            result.reserve(k);
        result.append(decoded);
    });
    // Half of a character beyond the Basic Multilingual Plane, as a QString cut there has it.
    result.truncate(k);
    return result;
}

SharedSlices NewestFirstText::leadingSlices(qsizetype k) const
{
    SharedSlices slices;
    forLeading(k, false, [&](size_t chunk, const char* data, qsizetype size) {
        slices.push_back({m_chunks[chunk].block, data, size});
    });
    return slices;
}

void NewestFirstText::releaseBefore(qsizetype offset)
{
    while (m_chunks.size() > 1 && chunkEnd(0) <= offset)
        m_chunks.pop_front();
}
