#pragma once

// What the exhaustion and soak harnesses share: the server in a process of its own, watched from
// outside through /proc, and many raw loopback peers driven by one poll() loop.

#include "support/harness_process.h"
#include "support/loopback.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

inline const QByteArray WelcomeBytes = "Welcome to the Quillmoor, enter your handle";

// harness_server, with the replies and the /proc figures these harnesses read.
class ServerProcess : public HarnessProcess {
public:
    explicit ServerProcess(const QStringList& arguments = {}) : HarnessProcess(arguments, 30000) {}

    // Lines of the answer to a command that ends its answer with "end" (log, entries).
    QList<QByteArray> askUntilEnd(const QByteArray& command)
    {
        write(command);
        QList<QByteArray> lines;
        for (QByteArray line = readLine(); line != "end"; line = readLine()) {
            if (line.isNull())
                break;
            lines.append(line);
        }
        return lines;
    }
    QByteArray ask(const QByteArray& command)
    {
        write(command);
        return readLine();
    }
    QByteArray log() { return askUntilEnd("log").join('\n'); }
    // The transcript's entries, newest first.
    QList<QByteArray> entries()
    {
        QList<QByteArray> lines = askUntilEnd("entries");
        lines.removeAll(QByteArray());
        return lines;
    }

    // Open descriptors, less the wake-up descriptors of the toolkit's pooled threads, which come
    // and go with those threads whatever the connections do.
    int descriptors() const
    {
        const QString folder = QStringLiteral("/proc/%1/fd/").arg(pid());
        int count = 0;
        for (const QString& name : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System)) {
            char target[64] = {};
            const ssize_t length =
                ::readlink(QFile::encodeName(folder + name).constData(), target, sizeof target - 1);
            count += length < 0 || QByteArrayView(target, length) != "anon_inode:[eventfd]";
        }
        return count;
    }
    qint64 residentKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }
    // User plus system time, in clock ticks.
    qint64 cpuTicks() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // The command name may hold blanks; the fields after it are plain numbers.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
    }

    int close()
    {
        write("close");
        if (!process().waitForFinished(30000))
            return -1;
        return process().exitStatus() == QProcess::NormalExit ? process().exitCode() : -1;
    }
};

// One raw loopback connection that never blocks. The source address may be any of 127.0.0.0/8,
// so that many connections do not run out of ephemeral ports on one address.
class Peer : public Loopback::Socket {
public:
    bool open(int port, int sourceHost = 1)
    {
        close();
        m_in.clear();
        m_out.clear();
        m_outDone = 0;
        m_ended = false;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (sourceHost != 1) {
            const int late = 1;
            setsockopt(m_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
            if (!Loopback::bindTo(m_fd, 0, INADDR_LOOPBACK - 1 + quint32(sourceHost))) {
                close();
                return false;
            }
        }
        if (Loopback::connectTo(m_fd, port) != 0 && errno != EINPROGRESS) {
            close();
            return false;
        }
        return true;
    }

    // What arrived so far; the server closing or resetting the connection sets ended().
    const QByteArray& in() const { return m_in; }
    bool ended() const { return m_ended; }
    bool welcomed() const { return m_in.startsWith(WelcomeBytes); }

    // Queues text to go out as the socket takes it, on this and later pumps.
    void write(QByteArrayView bytes)
    {
        m_out.append(bytes);
        flush();
    }
    qsizetype unsent() const { return m_out.size() - m_outDone; }

    // Writes what the socket takes, then reads what arrived.
    void pump()
    {
        flush();
        if (m_fd >= 0 && !m_ended)
            m_ended = Loopback::readWaiting(m_fd, [this](QByteArrayView bytes) {
                          m_in.append(bytes);
                      }) != Loopback::ReadState::Waiting;
    }

    // Short texts only: the socket's buffer takes them whole.
    bool send(QByteArrayView bytes)
    {
        return m_fd >= 0 &&
               ::send(m_fd, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }

private:
    void flush()
    {
        while (m_fd >= 0 && unsent() > 0) {
            const ssize_t sent =
                ::send(m_fd, m_out.constData() + m_outDone, size_t(unsent()), MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            m_outDone += sent;
        }
        if (m_outDone == m_out.size()) {
            m_out.clear();
            m_outDone = 0;
        }
    }

    QByteArray m_in;
    QByteArray m_out;
    qsizetype m_outDone = 0;
    bool m_ended = false;
};

// The entries a client received after the welcome, newest first within each block.
inline QList<QByteArray> entriesOf(QByteArray received)
{
    received.remove(0, WelcomeBytes.size());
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
        : m_peer(&peer), m_text(std::move(text)), m_from(peer.in().size())
    {
    }
    bool seen()
    {
        if (!m_seen) {
            m_seen = m_peer->in().indexOf(m_text, m_from) >= 0;
            m_from = std::max<qsizetype>(0, m_peer->in().size() - m_text.size());
        }
        return m_seen;
    }

private:
    const Peer* m_peer;
    QByteArray m_text;
    qsizetype m_from;
    bool m_seen = false;
};

// Waits up to timeoutMs for any of the peers to have something to read or room to write, then
// serves those that do.
inline void pumpPeers(const std::vector<Peer*>& peers, int timeoutMs)
{
    std::vector<pollfd> watched;
    std::vector<Peer*> served;
    watched.reserve(peers.size());
    served.reserve(peers.size());
    for (Peer* peer : peers) {
        if (peer->isOpen() && !peer->ended()) {
            watched.push_back({peer->fd(), short(POLLIN | (peer->unsent() > 0 ? POLLOUT : 0)), 0});
            served.push_back(peer);
        }
    }
    if (::poll(watched.data(), nfds_t(watched.size()), timeoutMs) <= 0)
        return;
    for (size_t i = 0; i < watched.size(); ++i)
        if (watched[i].revents != 0)
            served[i]->pump();
}

// Pumps the peers until done() holds or timeoutMs passes; whether done() held.
template <typename Done>
bool pumpPeersUntil(const std::vector<Peer*>& peers, int timeoutMs, Done done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        pumpPeers(peers, 20);
    }
    return true;
}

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
inline bool waitForDescriptors(ServerProcess& server, const std::vector<Peer*>& peers, int count,
                               int timeoutMs = 10000)
{
    return pumpPeersUntil(peers, timeoutMs, [&] { return server.descriptors() == count; });
}
