#pragma once

#include "support/peer.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

// A raw loopback client that writes a long text as fast as the other side takes it without ever
// blocking, so that a server in the same thread keeps running while it floods; it reads what it
// is sent, so that it is never dropped for leaving output untaken.
class FloodingPeer : public QObject {
public:
    explicit FloodingPeer(int port) : m_stream(port)
    {
        m_pump.setInterval(1);
        connect(&m_pump, &QTimer::timeout, this, &FloodingPeer::pump);
    }

    bool isOpen() const { return m_stream.isOpen(); }
    // Sends small texts at once (the welcome is read first: handles, lines).
    bool send(QByteArrayView bytes) { return m_stream.send(bytes); }
    QByteArray received()
    {
        m_stream.pump();
        return m_stream.received();
    }

    // Starts writing text, a piece whenever the socket has room, and reading all the time.
    void flood(const QByteArray& text)
    {
        m_text = text;
        m_sent = 0;
        m_pump.start();
    }
    qsizetype sent() const { return m_sent; }
    bool done() const { return m_sent == m_text.size(); }

    void reset() { m_stream.reset(); }
    void close() { m_stream.close(); }

private:
    void pump()
    {
        m_stream.pump();
        while (m_stream.isOpen() && m_sent < m_text.size()) {
            const ssize_t sent =
                ::send(m_stream.fd(), m_text.constData() + m_sent, size_t(m_text.size() - m_sent),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            m_sent += sent;
        }
    }

    Peer m_stream;
    QTimer m_pump;
    QByteArray m_text;
    qsizetype m_sent = 0;
};
