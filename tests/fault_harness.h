#pragma once

// Pieces for fault and flood tests: the server window in a process of its own (harness_server),
// raw loopback peers that can misbehave on purpose, and a reader that turns what a peer receives
// back into transcript entries and checks one sender's text arrived whole, once, in order.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QStringList>
#include <QtTest>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Fault {

inline const QString Welcome = QStringLiteral("Welcome to the Quillmoor, enter your handle");

struct Ticks {
    int count = 0;
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// harness_server, started next to the test program and spoken to over its standard input.
class HarnessServer {
public:
    explicit HarnessServer(const QStringList& arguments = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/harness_server"),
                        arguments);
        if (!m_process.waitForStarted(10000))
            return;
        const QString first = readLine();
        if (first.startsWith(QStringLiteral("listening ")))
            m_port = first.mid(10).toInt();
    }
    ~HarnessServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    HarnessServer(const HarnessServer&) = delete;
    HarnessServer& operator=(const HarnessServer&) = delete;

    int port() const { return m_port; }
    QProcess& process() { return m_process; }

    // The tick intervals since the last call.
    Ticks ticks()
    {
        ask("ticks");
        const QStringList words = readLine().split(QLatin1Char(' '));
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
        for (QString line; (line = readLine()) != QLatin1String("end") && !line.isNull();)
            text += line + QLatin1Char('\n');
        return text;
    }

    // Presses "Close"; whether the process then ended by itself, cleanly.
    bool close(int timeoutMs = 15000)
    {
        ask("close");
        return m_process.waitForFinished(timeoutMs) &&
               m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    void ask(const char* command)
    {
        m_process.write(QByteArray(command) + '\n');
        m_process.waitForBytesWritten(5000);
    }

private:
    // One line of the reply, without its line end; a null text when the server went quiet.
    QString readLine()
    {
        QDeadlineTimer deadline(20000);
        while (!m_process.canReadLine()) {
            if (deadline.hasExpired() || !m_process.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
        QString line = QString::fromUtf8(m_process.readLine());
        line.chop(1);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        return line;
    }

    QProcess m_process;
    int m_port = 0;
};

// A raw TCP peer on loopback. Connecting blocks (the server's kernel completes the handshake);
// after that nothing blocks, so one test thread can drive many peers.
class Peer {
public:
    // receiveBuffer > 0 shrinks the receive buffer, so that a peer that does not read makes the
    // server hold its text.
    explicit Peer(int port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd < 0)
            return;
        if (receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeSocket();
            return;
        }
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Peer() { closeSocket(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Whatever it receives goes to this sink instead of being kept (a peer that only counts).
    void setSink(std::function<void(QByteArrayView)> sink) { m_sink = std::move(sink); }

    // Sends all of bytes, waiting for room when the server is slow to read.
    bool send(QByteArrayView bytes)
    {
        qsizetype done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t sent =
                ::send(m_fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent > 0) {
                done += sent;
            } else if (sent < 0 && errno == EAGAIN) {
                pollfd room{m_fd, POLLOUT, 0};
                ::poll(&room, 1, 100);
            } else if (sent < 0 && errno != EINTR) {
                return false;
            }
        }
        return done == bytes.size();
    }

    // Reads what is waiting, without blocking.
    void pump()
    {
        char buffer[64 * 1024];
        while (m_fd >= 0 && !m_ended) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0) {
                m_total += got;
                if (m_sink)
                    m_sink(QByteArrayView(buffer, got));
                else
                    m_received.append(buffer, got);
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                m_ended = true;
                m_endedByReset = got < 0 && errno == ECONNRESET;
            } else if (errno == EAGAIN) {
                return;
            }
        }
    }

    const QByteArray& received() const { return m_received; }
    QByteArray take() { return std::exchange(m_received, {}); }
    qint64 totalReceived() const { return m_total; }
    bool ended() const { return m_ended; }
    bool endedByReset() const { return m_endedByReset; }
    int unreadBytes() const
    {
        int waiting = 0;
        ioctl(m_fd, FIONREAD, &waiting);
        return waiting;
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    // Closing with a zero linger time sends a reset instead of an orderly close.
    void reset()
    {
        const linger abort{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        closeSocket();
    }
    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    QByteArray m_received;
    std::function<void(QByteArrayView)> m_sink;
    qint64 m_total = 0;
    bool m_ended = false;
    bool m_endedByReset = false;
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
