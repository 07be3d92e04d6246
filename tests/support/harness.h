#pragma once

// What the fault and load harnesses check what their peers receive with: entries read back out
// of what a client is sent, one sender's text followed through them, texts looked for as they
// come, and the transcript tallied against what was expected.

#include "chat/protocol_texts.h"
#include "support/harness_process.h"
#include "support/peer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <functional>
#include <poll.h>
#include <utility>
#include <vector>

// The entries a client received after the welcome, newest first within each block.
inline QList<QByteArray> entriesOf(QByteArray received)
{
    received.remove(0, Protocol::WelcomeText.size());
    QList<QByteArray> entries = received.split('\n');
    for (QByteArray& entry : entries)
        entry.chop(entry.endsWith('\r') ? 1 : 0);
    entries.removeAll(QByteArray());
    return entries;
}

// The peer was reset or closed by the server; looked at without reading anything.
inline bool droppedByServer(const Peer& peer)
{
    pollfd watched{peer.fd(), 0, 0};
    return ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// Looks for a text in what a peer receives from now on, reading each byte about once.
class Watch {
public:
    Watch(const Peer& peer, QByteArray text)
        : m_peer(&peer), m_text(std::move(text)), m_from(peer.received().size())
    {
    }
    bool seen()
    {
        if (!m_seen) {
            m_seen = m_peer->received().indexOf(m_text, m_from) >= 0;
            m_from = std::max<qsizetype>(0, m_peer->received().size() - m_text.size());
        }
        return m_seen;
    }

private:
    const Peer* m_peer;
    QByteArray m_text;
    qsizetype m_from;
    bool m_seen = false;
};

// How far the transcript's entries are from the ones expected, each counted with its repeats.
struct EntryTally {
    int lost = 0;       // expected, missing
    int duplicated = 0; // expected, there more often than expected
    int unexpected = 0; // not expected at all
};
inline EntryTally tallyEntries(const QList<QByteArray>& expected, const QList<QByteArray>& actual)
{
    QHash<QByteArray, int> wanted;
    QHash<QByteArray, int> found;
    for (const QByteArray& entry : expected)
        ++wanted[entry];
    for (const QByteArray& entry : actual)
        ++found[entry];
    EntryTally tally;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it)
        tally.lost += std::max(0, it.value() - found.value(it.key()));
    for (auto it = found.cbegin(); it != found.cend(); ++it) {
        const int want = wanted.value(it.key());
        if (want == 0)
            tally.unexpected += it.value();
        else
            tally.duplicated += std::max(0, it.value() - want);
    }
    return tally;
}

// Waits, pumping the peers, until the server holds exactly `count` descriptors.
inline bool waitForDescriptors(HarnessServer& server, const std::vector<Peer*>& peers, int count,
                               int timeoutMs = 10000)
{
    return pumpUntil(
        peers, [&] { return server.descriptors() == count; }, timeoutMs);
}

// Splits what a client receives into transcript entries: the welcome text first, then blocks of
// entries, each ending in CR LF. Fed in pieces, as the bytes come.
class EntryReader {
public:
    void feed(QByteArrayView bytes)
    {
        m_text += m_decoder.decode(bytes);
        if (!m_welcomed) {
            if (m_text.size() < Protocol::WelcomeText.size())
                return;
            m_welcomeIntact = m_text.startsWith(Protocol::WelcomeText);
            m_text.remove(0, Protocol::WelcomeText.size());
            m_welcomed = true;
        }
        qsizetype start = 0;
        for (qsizetype end; (end = m_text.indexOf(QLatin1String("\r\n"), start)) >= 0;
             start = end + 2)
            m_entries.append(m_text.mid(start, end - start));
        m_text.remove(0, start);
    }

    bool welcomed() const { return m_welcomed && m_welcomeIntact; }
    // Entries as they came: blocks in the order sent, each block newest first.
    const QStringList& entries() const { return m_entries; }
    QStringList takeEntries() { return std::exchange(m_entries, {}); }
    int count(const QString& entry) const { return int(m_entries.count(entry)); }
    // Text after the last whole entry: none once a block has fully arrived.
    qsizetype unfinished() const { return m_text.size(); }

private:
    QStringDecoder m_decoder{QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom};
    QString m_text;
    QStringList m_entries;
    bool m_welcomed = false;
    bool m_welcomeIntact = false;
};

// A peer whose receipts are read as entries.
class Observer : public Peer {
public:
    explicit Observer(int port, int receiveBuffer = 0) : Peer(port, Options{receiveBuffer})
    {
        setSink([this](QByteArrayView bytes) { reader.feed(bytes); });
    }
    EntryReader reader;
};

// Checks that one sender's text, cut into chat entries wherever the server happened to read,
// comes back whole and once: within a block the entries are newest first, so a block's entries
// from that sender, taken in reverse, must continue the text exactly where the last block ended.
// The text must not repeat itself at any one place (distinct characters or numbered records), so
// that only the true order fits.
class StreamCheck {
public:
    // expectedAt(position, piece): whether piece is the sender's text at that position.
    StreamCheck(QString prefix, qsizetype length,
                std::function<bool(qsizetype, QStringView)> expectedAt)
        : m_prefix(std::move(prefix)), m_length(length), m_expectedAt(std::move(expectedAt))
    {
    }

    void add(const QStringList& entries)
    {
        for (const QString& entry : entries) {
            if (!entry.startsWith(m_prefix))
                continue;
            ++m_entries;
            m_pending.append(entry.mid(m_prefix.size()));
            m_pendingChars += m_pending.back().size();
        }
        settle();
    }

    bool complete() const { return m_verified == m_length && m_pending.isEmpty(); }
    qsizetype verified() const { return m_verified; }
    qsizetype lost() const { return m_length - m_verified; }
    // Characters that came but do not continue the text: repeated, reordered or corrupted.
    qsizetype stray() const { return m_pendingChars; }
    int entries() const { return m_entries; }

private:
    // The oldest entry of the next block starts at m_verified: find the smallest group of
    // pending entries that, reversed, continues the text there.
    void settle()
    {
        bool progress = true;
        while (progress && !m_pending.isEmpty()) {
            progress = false;
            for (qsizetype oldest = 0; oldest < m_pending.size(); ++oldest) {
                qsizetype at = m_verified;
                bool fits = true;
                for (qsizetype i = oldest; i >= 0 && fits; --i) {
                    fits = at + m_pending[i].size() <= m_length && m_expectedAt(at, m_pending[i]);
                    at += m_pending[i].size();
                }
                if (!fits)
                    continue;
                for (qsizetype i = 0; i <= oldest; ++i)
                    m_pendingChars -= m_pending[i].size();
                m_pending.remove(0, oldest + 1);
                m_verified = at;
                progress = true;
                break;
            }
        }
    }

    QString m_prefix;
    qsizetype m_length;
    std::function<bool(qsizetype, QStringView)> m_expectedAt;
    QStringList m_pending;
    qsizetype m_pendingChars = 0;
    qsizetype m_verified = 0;
    int m_entries = 0;
};

// The same check against a text held in full.
inline StreamCheck checkAgainst(const QString& prefix, const QString& text)
{
    return StreamCheck(prefix, text.size(), [text](qsizetype at, QStringView piece) {
        return QStringView(text).mid(at, piece.size()) == piece;
    });
}

// Text made of 12-character numbered records, "<0000000000>", "<0000000001>", ...: ASCII with
// no line end, and every place in it is told apart by its record number.
inline constexpr qsizetype RecordSize = 12;

inline char recordByte(qsizetype at)
{
    const qsizetype record = at / RecordSize;
    const int column = int(at % RecordSize);
    if (column == 0)
        return '<';
    if (column == RecordSize - 1)
        return '>';
    qsizetype digits = record;
    for (int i = column; i < RecordSize - 2; ++i)
        digits /= 10;
    return char('0' + digits % 10);
}

inline QByteArray records(qsizetype from, qsizetype length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = recordByte(from + i);
    return bytes;
}

inline bool recordsAt(qsizetype at, QStringView piece)
{
    for (qsizetype i = 0; i < piece.size(); ++i)
        if (piece[i] != QLatin1Char(recordByte(at + i)))
            return false;
    return true;
}
