#include "chat/sent_lines.h"

#include "chat/protocol_texts.h"

namespace {
// Entries kept for a later match: enough for a block that came in a few parts, while others
// chat on.
constexpr qsizetype UnmatchedKept = 256;
} // namespace

void SentLines::sent(const QString& line)
{
    if (line.isEmpty())
        return;
    m_unechoed += line;
    m_lineEnds.append(m_unechoed.size());
}

QStringList SentLines::arrived(const QString& block)
{
    // Text that arrived before a line was sent cannot be its echo.
    if (m_unechoed.isEmpty()) {
        m_unmatched.clear();
        m_unfinished.clear();
        m_skippingEntry = false;
        return block.split(Protocol::LineEnd, Qt::SkipEmptyParts);
    }
    const QStringList entries = wholeEntries(block).split(Protocol::LineEnd, Qt::SkipEmptyParts);
    qsizetype blockFrom = m_unmatched.size(); // where this block's entries start
    for (auto entry = entries.crbegin(); entry != entries.crend(); ++entry)
        m_unmatched.append(*entry);
    for (bool matched = true; matched && !m_unechoed.isEmpty();) {
        matched = false;
        for (qsizetype i = 0; i < m_unmatched.size(); ++i) {
            if (takeEcho(m_unmatched[i])) {
                m_unmatched.remove(i);
                if (i < blockFrom)
                    --blockFrom;
                matched = true;
                break;
            }
        }
    }
    QStringList others;
    for (qsizetype i = m_unmatched.size() - 1; i >= blockFrom; --i)
        others.append(m_unmatched[i]);
    if (m_unmatched.size() > UnmatchedKept)
        m_unmatched.remove(0, m_unmatched.size() - UnmatchedKept);
    return others;
}

// The block's entries that are whole, joined to the start of one an earlier block left unfinished;
// an unfinished one at its end is kept for the next.
QString SentLines::wholeEntries(const QString& block)
{
    QString text = block;
    if (m_skippingEntry) {
        const qsizetype end = text.indexOf(Protocol::LineEnd);
        if (end < 0)
            return {};
        m_skippingEntry = false;
        text.remove(0, end + Protocol::LineEnd.size());
    }
    text.prepend(std::exchange(m_unfinished, {}));
    const qsizetype lastEnd = text.lastIndexOf(Protocol::LineEnd);
    const qsizetype whole = lastEnd < 0 ? 0 : lastEnd + Protocol::LineEnd.size();
    m_unfinished = text.sliced(whole);
    text.truncate(whole);
    const qsizetype longestEcho = m_handle.size() + Protocol::JustJoined.size() + m_unechoed.size();
    if (m_unfinished.size() > longestEcho) {
        m_unfinished.clear();
        m_skippingEntry = true;
    }
    return text;
}

// Whether the entry is the echo of what was sent next, and if so forgets what it echoes.
bool SentLines::takeEcho(const QString& entry)
{
    // Until the server has a handle for us, it takes what arrives as the handle; a handle
    // typed as the placeholder leaves it waiting for another, as the server does.
    if (m_handle.isEmpty() || m_handle == Protocol::UnknownHandle) {
        if (!entry.endsWith(Protocol::JustJoined))
            return false;
        const QString handle = entry.chopped(Protocol::JustJoined.size());
        // Someone else's join can be a prefix of our handle: only whole lines count here.
        if (handle.isEmpty() || !m_lineEnds.contains(handle.size()) ||
            !m_unechoed.startsWith(handle))
            return false;
        m_handle = handle;
        forget(handle.size());
        return true;
    }
    // Compared in place: every entry that comes is tried, some more than once.
    const qsizetype prefixSize = m_handle.size() + Protocol::ChatSeparator.size();
    if (entry.size() <= prefixSize || !entry.startsWith(m_handle) ||
        !QStringView(entry).sliced(m_handle.size()).startsWith(Protocol::ChatSeparator))
        return false;
    const QStringView line = QStringView(entry).sliced(prefixSize);
    if (!m_unechoed.startsWith(line))
        return false;
    forget(line.size());
    return true;
}

void SentLines::forget(qsizetype characters)
{
    m_unechoed.remove(0, characters);
    m_lineEnds.removeIf([characters](qsizetype end) { return end <= characters; });
    for (qsizetype& end : m_lineEnds)
        end -= characters;
}

QString SentLines::takeUnechoed()
{
    m_lineEnds.clear();
    m_unmatched.clear();
    m_unfinished.clear();
    m_skippingEntry = false;
    return std::exchange(m_unechoed, {});
}

void SentLines::clear()
{
    takeUnechoed();
    m_handle.clear();
}
