#pragma once

// A server the test scripts by hand, for the client: one listening socket on 127.0.0.1 and the
// connection it accepted last. Non-blocking throughout, so the test polls it between event-loop
// turns.

#include "support/loopback.h"

#include <QByteArray>
#include <sys/socket.h>
#include <unistd.h>

class ScriptedServer {
public:
    // A backlog of 0 with one connection already waiting makes the kernel drop further
    // handshakes, so that a connect hangs as to a silent host.
    explicit ScriptedServer(int backlog = 16) : m_listener(0, backlog, SOCK_NONBLOCK) {}
    ~ScriptedServer() { dropPeer(); }
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    int port() const { return m_listener.port(); }

    // Whether there is a connection; without one, takes the next waiting one. Safe to call
    // again and again, as QTRY does.
    bool hasPeer()
    {
        if (m_peer.isOpen())
            return true;
        m_peer.adopt(::accept4(m_listener.fd(), nullptr, nullptr, SOCK_NONBLOCK));
        if (!m_peer.isOpen())
            return false;
        m_received.clear();
        m_peerEnded = false;
        return true;
    }

    // Everything the peer has sent so far.
    QByteArray received()
    {
        if (m_peer.isOpen() && !m_peerEnded)
            m_peerEnded = Loopback::readWaiting(m_peer.fd(), [this](QByteArrayView bytes) {
                              m_received.append(bytes);
                          }) != Loopback::ReadState::Waiting;
        return m_received;
    }

    bool peerEnded()
    {
        received();
        return m_peerEnded;
    }

    bool send(const QByteArray& bytes)
    {
        return ::send(m_peer.fd(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }

    // Closes the connection, in order or by reset; the next hasPeer() takes a new one.
    void dropPeer() { m_peer.close(); }
    void resetPeer() { m_peer.reset(); }

private:
    struct Connection : Loopback::Socket {
        void adopt(int fd) { m_fd = fd; }
    };
    Loopback::BoundPort m_listener;
    Connection m_peer;
    QByteArray m_received;
    bool m_peerEnded = false;
};
