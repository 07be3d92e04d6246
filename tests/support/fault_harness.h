#pragma once

// Pieces for fault and flood tests: the server window in a process of its own (harness_server),
// raw loopback peers that can misbehave on purpose, and a reader that turns what a peer receives
// back into transcript entries and checks one sender's text arrived whole, once, in order.

#include "support/harness_process.h"
#include "support/loopback.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QtTest>
#include <cerrno>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace Fault {

inline const QString Welcome = QStringLiteral("Welcome to the Quillmoor, enter your handle");

struct Ticks {
    int count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// harness_server, with the replies these tests read.
class HarnessServer : public HarnessProcess {
public:
    explicit HarnessServer(const QStringList& arguments = {}) : HarnessProcess(arguments, 20000) {}

    // The tick intervals since the last call.
    Ticks ticks()
    {
        ask("ticks");
        const QStringList words = QString::fromUtf8(readLine()).split(QLatin1Char(' '));
        Ticks ticks;
        if (words.size() == 5 && words[0] == QLatin1String("ticks")) {
            ticks.count = words[1].toInt();
            ticks.median = words[2].toDouble();
            ticks.p99 = words[3].toDouble();
            ticks.max = words[4].toDouble();
        }
        return ticks;
    }

    QString log()
    {
        ask("log");
        QString text;
        for (QByteArray line; (line = readLine()) != "end" && !line.isNull();)
            text += QString::fromUtf8(line) + QLatin1Char('\n');
        return text;
    }

    // Presses "Close"; whether the process then ended by itself, cleanly.
    bool close(int timeoutMs = 15000)
    {
        ask("close");
        return process().waitForFinished(timeoutMs) &&
               process().exitStatus() == QProcess::NormalExit && process().exitCode() == 0;
    }

    void ask(const char* command)
    {
        write(command);
        process().waitForBytesWritten(5000);
    }
};

// A raw TCP peer on loopback that does not wait for the server to gather small writes.
class Peer : public Loopback::Stream {
public:
    explicit Peer(int port, int receiveBuffer = 0) : Stream(port, receiveBuffer, true) {}
};

// Reads every peer as data comes until done() holds or the time is up; whether done() held.
inline bool pumpUntil(const std::vector<Peer*>& peers, const std::function<bool()>& done,
                      int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        for (Peer* peer : peers)
            peer->pump();
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        std::vector<pollfd> waiting;
        for (Peer* peer : peers)
            if (peer->isOpen() && !peer->ended())
                waiting.push_back({peer->fd(), POLLIN, 0});
        ::poll(waiting.data(), nfds_t(waiting.size()),
               int(qMin<qint64>(20, deadline.remainingTime())));
    }
}

// Sends all of bytes from sender while reading every one of readers, so that no reader falls
// behind the server however long the sending takes.
inline bool sendWhileReading(Peer& sender, QByteArrayView bytes, const std::vector<Peer*>& readers)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(sender.fd(), bytes.data() + done, size_t(bytes.size() - done),
                                    MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            done += sent;
        else if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        for (Peer* reader : readers)
            reader->pump();
        if (sent > 0)
            continue;
        std::vector<pollfd> waiting{{sender.fd(), POLLOUT, 0}};
        for (Peer* reader : readers)
            if (reader->isOpen() && !reader->ended())
                waiting.push_back({reader->fd(), POLLIN, 0});
        ::poll(waiting.data(), nfds_t(waiting.size()), 100);
    }
    return true;
}

// Splits what a client receives into transcript entries: the welcome text first, then blocks of
// entries, each ending in CR LF. Fed in pieces, as the bytes come.
class EntryReader {
public:
    void feed(QByteArrayView bytes)
    {
        m_text += m_decoder.decode(bytes);
        if (!m_welcomed) {
            if (m_text.size() < Welcome.size())
                return;
            m_welcomeIntact = m_text.startsWith(Welcome);
            m_text.remove(0, Welcome.size());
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
    explicit Observer(int port, int receiveBuffer = 0) : Peer(port, receiveBuffer)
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

} // namespace Fault
