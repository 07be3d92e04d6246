#pragma once

// Raw loopback sockets for tests: addresses, ports held or refused, and reading what waits.

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace Loopback {

// host is one of 127.0.0.0/8 in host order; port 0 lets bind pick one.
inline sockaddr_in address(int port = 0, quint32 host = INADDR_LOOPBACK)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(host);
    return address;
}

inline bool bindTo(int fd, int port, quint32 host = INADDR_LOOPBACK)
{
    const sockaddr_in where = address(port, host);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0;
}

// 0, or -1 with errno set, as connect() answers.
inline int connectTo(int fd, int port)
{
    const sockaddr_in where = address(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where);
}

// Connects fd, without Nagle's delay, to 127.0.0.1:port from 127.0.0.(2 + index % sources), so
// that many connections never run short of ephemeral ports. On a non-blocking fd a connect still
// under way counts as made.
inline bool connectFromSpreadSource(int fd, int port, int index, int sources)
{
    const int on = 1;
    // The port is chosen at connect, per destination, instead of one per source address.
    setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return bindTo(fd, 0, INADDR_LOOPBACK + 1 + quint32(index % sources)) &&
           (connectTo(fd, port) == 0 || errno == EINPROGRESS);
}

// A blocking connect to 127.0.0.1:port, then non-blocking; -1 when it failed.
inline int openConnection(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connectTo(fd, port) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The port fd is bound to, or -1.
inline int boundPort(int fd)
{
    sockaddr_in where{};
    socklen_t length = sizeof where;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length) != 0)
        return -1;
    return ntohs(where.sin_port);
}

// Whether ::1 can be bound here: some machines and containers have no IPv6 loopback.
inline bool ipv6Available()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

// Owns one socket descriptor and closes it, in order or by reset.
class Socket {
public:
    Socket() = default;
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    int fd() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }

    // Closing with a zero linger time sends a reset instead of an orderly close.
    void reset()
    {
        if (m_fd >= 0) {
            const linger abort{1, 0};
            setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        close();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

protected:
    int m_fd = -1;
};

enum class ReadState { Waiting, Ended, Reset };

// Hands sink everything waiting on fd, without blocking; Ended or Reset once the other side
// closed the stream (or it failed), Waiting when there is simply nothing more yet.
template <typename Sink> ReadState readWaiting(int fd, Sink&& sink)
{
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0)
            sink(QByteArrayView(buffer, got));
        else if (got == 0)
            return ReadState::Ended;
        else if (errno == EAGAIN)
            return ReadState::Waiting;
        else if (errno != EINTR)
            return errno == ECONNRESET ? ReadState::Reset : ReadState::Ended;
    }
}

// A socket bound to a loopback port (0: the system picks). With a backlog it listens, and the
// kernel completes handshakes whether anyone accepts them or not; NotListening only holds the
// port, so that connecting to it is refused.
class BoundPort {
public:
    static constexpr int NotListening = -1;

    explicit BoundPort(int port = 0, int backlog = 16, int socketFlags = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | socketFlags, 0);
        if (m_fd >= 0 && bindTo(m_fd, port) &&
            (backlog == NotListening || ::listen(m_fd, backlog) == 0))
            m_port = boundPort(m_fd);
    }
    ~BoundPort()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundPort(const BoundPort&) = delete;
    BoundPort& operator=(const BoundPort&) = delete;

    int fd() const { return m_fd; }
    // -1 when the port could not be had.
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

// Bound, so nobody else gets it, but not listening.
struct RefusingPort : BoundPort {
    RefusingPort() : BoundPort(0, NotListening) {}
};

// The first port that take() accepts among those the port global can hold (at most 32767), which
// the system never picks by itself; the start depends on the process, so that tests running side
// by side seldom meet. -1 when none did.
template <typename Take> int firstLowPort(Take take)
{
    for (int port = 20000 + getpid() % 10000; port <= 32767; ++port)
        if (take(port))
            return port;
    return -1;
}

// A low port that nothing listens on right now, on any address, so that a server window can be
// started on it.
inline int freeLowPort()
{
    return firstLowPort([](int port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const bool free = bindTo(fd, port, INADDR_ANY);
        ::close(fd);
        return free;
    });
}

// A listener holding a low port, so that a server told to listen there fails.
class PortBlocker {
public:
    PortBlocker()
    {
        firstLowPort([this](int port) {
            m_held.emplace(port, 1);
            return m_held->port() > 0;
        });
    }
    int port() const { return m_held ? m_held->port() : -1; }

private:
    std::optional<BoundPort> m_held;
};

} // namespace Loopback
