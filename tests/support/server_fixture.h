#pragma once

#include "support/loopback.h"

#include <QByteArray>
#include <QByteArrayView>

// A plain TCP client on loopback, as any program that speaks the chat protocol would be. Every
// look at what it received reads what waits first, so a test can poll it inside QTRY_COMPARE
// while the server in the same process keeps running.
class RawClient {
public:
    explicit RawClient(int port) : m_stream(port) {}

    bool isOpen() const { return m_stream.isOpen(); }
    bool send(QByteArrayView bytes) { return m_stream.send(bytes); }

    // Everything received since the last take().
    QByteArray received()
    {
        m_stream.pump();
        return m_stream.received();
    }
    QByteArray take()
    {
        m_stream.pump();
        return m_stream.take();
    }
    // The server closed the connection (or reset it).
    bool sawEnd()
    {
        m_stream.pump();
        return m_stream.ended();
    }

    void shutdownWrite() { m_stream.shutdownWrite(); }
    // Sends a reset instead of an orderly close.
    void reset() { m_stream.reset(); }
    void close() { m_stream.close(); }

private:
    Loopback::Stream m_stream;
};
