#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

// A plain TCP client on loopback, as any program that speaks the chat protocol would be. It never
// blocks once connected, so the server in the same process keeps running while a test polls it
// inside QTRY_COMPARE.
class RawClient {
public:
    explicit RawClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Loopback completes the handshake in the kernel; the server accepts it later.
        if (m_fd < 0 ||
            ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            close();
            return;
        }
        fcntl(m_fd, F_SETFL, fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~RawClient() { close(); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool isOpen() const { return m_fd >= 0; }

    bool send(QByteArrayView bytes)
    {
        qsizetype done = 0;
        while (m_fd >= 0 && done < bytes.size()) {
            const ssize_t sent =
                ::send(m_fd, bytes.data() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR)
                return false;
            if (sent > 0)
                done += sent;
        }
        return done == bytes.size();
    }

    // Everything received since the last take().
    QByteArray received()
    {
        pump();
        return m_received;
    }
    QByteArray take()
    {
        pump();
        return std::exchange(m_received, {});
    }
    // The server closed the connection (or reset it).
    bool sawEnd()
    {
        pump();
        return m_ended;
    }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // Closing with a zero linger time sends a reset instead of an orderly close.
    void reset()
    {
        const linger abort{1, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        close();
    }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    void pump()
    {
        char buffer[4096];
        while (m_fd >= 0 && !m_ended) {
            const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got > 0)
                m_received.append(buffer, got);
            else if (got == 0 || (errno != EAGAIN && errno != EINTR))
                m_ended = true;
            else if (errno == EAGAIN)
                return;
        }
    }

    int m_fd = -1;
    QByteArray m_received;
    bool m_ended = false;
};

// A loopback listener holding a port that the port global can express (at most 32767), so that
// a server told to listen there fails. The system picks ports above that range, hence the search.
class PortBlocker {
public:
    PortBlocker()
    {
        const int first = 20000 + getpid() % 10000;
        for (int port = first; port <= 32767 && m_port < 0; ++port) {
            m_fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(quint16(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (m_fd >= 0 &&
                bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                listen(m_fd, 1) == 0)
                m_port = port;
            else
                closeSocket();
        }
    }
    ~PortBlocker() { closeSocket(); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

    int port() const { return m_port; }

private:
    void closeSocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

    int m_fd = -1;
    int m_port = -1;
};
