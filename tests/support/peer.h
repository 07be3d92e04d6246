#pragma once

// The raw TCP peer every test talks to a server with, as any program that speaks the chat
// protocol would be, and the one loop that drives many of them beside a server in another
// process.

#include "chat/protocol_texts.h"
#include "support/loopback.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDeadlineTimer>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <utility>
#include <vector>

// One loopback connection that never blocks once made. What arrives is kept (or handed to a
// sink) as pump() reads it; what write() queues goes out as the socket takes it.
class Peer : public Loopback::Socket {
public:
    struct Options {
        // > 0 shrinks the receive buffer, so that a peer that does not read makes the server
        // hold its text.
        int receiveBuffer = 0;
        // Sends at once rather than letting the system gather small writes.
        bool noDelay = true;
        // The source address, 127.0.0.<sourceHost>, so that many connections do not run out of
        // ephemeral ports on one address.
        int sourceHost = 1;
        // Returns from open() once the handshake is done (else at once, as for a storm).
        bool waitConnected = true;
    };

    Peer() = default;
    explicit Peer(int port) { open(port); }
    Peer(int port, const Options& options) { open(port, options); }

    bool open(int port) { return open(port, Options{}); }
    bool open(int port, const Options& options)
    {
        close();
        m_received.clear();
        m_out.clear();
        m_outDone = 0;
        m_total = 0;
        m_ended = false;
        m_endedByReset = false;
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            return false;
        if (options.receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer,
                       sizeof options.receiveBuffer);
        if (options.noDelay) {
            const int one = 1;
            setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        if (options.sourceHost != 1) {
            const int late = 1;
            setsockopt(m_fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late, sizeof late);
            if (!Loopback::bindTo(m_fd, 0, INADDR_LOOPBACK - 1 + quint32(options.sourceHost))) {
                close();
                return false;
            }
        }
        if (Loopback::connectTo(m_fd, port) != 0 && errno != EINPROGRESS) {
            close();
            return false;
        }
        if (options.waitConnected && !waitConnected()) {
            close();
            return false;
        }
        return true;
    }

    // Whatever arrives goes to this sink instead of being kept (a peer that only counts).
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

    // Queues bytes to go out as the socket takes them, on this and later pumps.
    void write(QByteArrayView bytes)
    {
        m_out.append(bytes);
        flush();
    }
    qsizetype unsent() const { return m_out.size() - m_outDone; }

    // Writes what the socket takes, then reads what waits, without blocking. Returns the peer,
    // so that a test can look at what arrived inside QTRY_COMPARE while a server in the same
    // process runs: QTRY_COMPARE(peer.pump().received(), ...).
    Peer& pump()
    {
        flush();
        if (m_fd < 0 || m_ended)
            return *this;
        const Loopback::ReadState state = Loopback::readWaiting(m_fd, [this](QByteArrayView bytes) {
            m_total += bytes.size();
            if (m_sink)
                m_sink(bytes);
            else
                m_received.append(bytes);
        });
        m_ended = state != Loopback::ReadState::Waiting;
        m_endedByReset = state == Loopback::ReadState::Reset;
        return *this;
    }

    // What arrived by the last pump and was not taken.
    const QByteArray& received() const { return m_received; }
    QByteArray take() { return std::exchange(m_received, {}); }
    qint64 totalReceived() const { return m_total; }
    bool welcomed() const { return m_received.startsWith(Protocol::WelcomeText.latin1()); }
    // The server closed the connection (or reset it), as the last pump found.
    bool ended() const { return m_ended; }
    bool endedByReset() const { return m_endedByReset; }
    // Bytes that reached the socket and wait there unread.
    int unreadBytes() const
    {
        int waiting = 0;
        ioctl(m_fd, FIONREAD, &waiting);
        return waiting;
    }
    // The local port, by which the server's side of the connection is told apart.
    int localPort() const { return Loopback::boundPort(m_fd); }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

private:
    bool waitConnected()
    {
        pollfd done{m_fd, POLLOUT, 0};
        if (::poll(&done, 1, 10000) != 1)
            return false;
        int error = 0;
        socklen_t length = sizeof error;
        return getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }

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

    QByteArray m_received;
    std::function<void(QByteArrayView)> m_sink;
    QByteArray m_out;
    qsizetype m_outDone = 0;
    qint64 m_total = 0;
    bool m_ended = false;
    bool m_endedByReset = false;
};

// Waits up to timeoutMs for any of the peers to have something to read or room for what it has
// to write, then serves those that do.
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

// Pumps the peers, against a server in another process, until done() holds or timeoutMs passes;
// whether done() held.
inline bool pumpUntil(const std::vector<Peer*>& peers, const std::function<bool()>& done,
                      int timeoutMs = 10000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        pumpPeers(peers, int(qMin<qint64>(20, deadline.remainingTime())));
    }
    return true;
}

// Queues all of bytes on sender and pumps it with readers until the socket has taken them, so
// that no reader falls behind the server however long the sending takes.
inline bool sendWhileReading(Peer& sender, QByteArrayView bytes, std::vector<Peer*> readers,
                             int timeoutMs = 60000)
{
    sender.write(bytes);
    readers.push_back(&sender);
    return pumpUntil(
        readers, [&] { return sender.unsent() == 0; }, timeoutMs);
}
