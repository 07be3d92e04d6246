#pragma once

// Sockets that talk within the process, for tests, benchmarks and fuzzers that want the chat
// objects' own work without the kernel's: a MemoryNetwork holds listeners by port, a connect
// reaches the listener on its port, and what one end sends arrives at the other as UTF-8 bytes,
// decoded as the real adapter decodes them. Events are queued to the Qt event loop as the real
// adapter queues them.

#include "net/socket.h"
#include "net/socket_control.h"
#include "net/wire_decoder.h"

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <utility>

class MemorySocket;

class MemoryNetwork {
public:
    // Makes sockets on this network; it must outlive them.
    SocketMaker Maker();
    // The same for a chat server, which then paces its intake as on the adapter's sockets.
    SocketKind Kind() { return {Maker(), SocketControl::ReadAheadBytes}; }

private:
    friend class MemorySocket;
    // Made-up ports go round the 16 bits as the system's do, never landing on 0.
    quint16 nextPort() { return ++m_lastPort != 0 ? m_lastPort : ++m_lastPort; }

    QHash<quint16, MemorySocket*> m_listeners;
    QHash<quint64, QPointer<MemorySocket>> m_requests; // dialers waiting to be accepted
    quint64 m_lastRequest = 0;
    quint16 m_lastPort = 40000;
};

// After Connect, LocalPort is the made-up port this end is known by, as the other end's
// PeerAddress gives it.
class MemorySocket : public Socket {
    Q_OBJECT
public:
    MemorySocket(MemoryNetwork& network, int index, QObject* parent = nullptr);
    ~MemorySocket() override;

    SocketState State() const override { return m_state; }
    void Connect() override;
    bool Listen() override;
    void Accept(quint64 requestID) override;
    // Every request comes from a host that is not known, so none is counted against a limit.
    PeerHost RequestHost(quint64) const override { return {}; }
    void Refuse(quint64 requestID, const QString& text) override;
    bool SendData(const QString& text) override;
    bool SendData(SharedSlices slices) override;
    void GetData(QString& text) override;
    bool PauseReading() override;
    bool ResumeReading() override;
    void Close() override;
    void Drop() override;
    qint64 QueuedBytes() const override;
    QString PeerAddress() const override;
    bool PeerWasReset() const override { return m_peerReset; }
    SocketError LastError() const override { return m_lastError; }

    // Bytes as they are, cut anywhere, even inside a character: for a peer the test scripts.
    bool SendBytes(QByteArrayView bytes);
    // For a peer the test scripts, what arrives from now on is kept as the bytes that came, not
    // decoded and with no DataArrival, until TakeBytes hands it over.
    void KeepBytes() { m_keepsBytes = true; }
    QByteArray TakeBytes() { return std::exchange(m_bytesKept, {}); }

private:
    void take(QByteArrayView bytes);
    void decode(QByteArrayView bytes);
    void peerGone(bool reset);
    void end(bool reset);
    void fail(const SocketError& error);
    void queueDataArrival();
    template <typename Raise> void queueEvent(Raise raise);
    bool event(QEvent* event) override;

    MemoryNetwork& m_network;
    SocketState m_state = SocketState::Closed;
    quint64 m_generation = 0; // events queued for an earlier connection are dropped
    MemorySocket* m_peer = nullptr;
    quint16 m_localPort = 0;
    QByteArray m_outgoingWhileConnecting;
    QByteArray m_heldWhilePaused;
    bool m_readingPaused = false;
    WireDecoder m_decoder;
    QString m_received;
    bool m_dataArrivalQueued = false;
    bool m_peerReset = false;
    SocketError m_lastError;
    bool m_keepsBytes = false;
    QByteArray m_bytesKept;
};
