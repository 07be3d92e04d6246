#pragma once

#include "net/socket.h"
#include "net/socket_control.h"

// A stand-in for the socket adapter, for the benchmark that needs more connections than this
// machine lets one process hold descriptors for: no system calls, every connection accepted is
// connected, and what is sent is converted as for the wire and counted.
class CountingSocket : public Socket {
    Q_OBJECT
public:
    using Socket::Socket;
    ~CountingSocket() override;

    static std::unique_ptr<Socket> Make(int index);
    // Read ahead as the adapter does, so that the server runs as it does on the adapter.
    static SocketKind Kind() { return {&Make, SocketControl::ReadAheadBytes}; }
    // The double that listens, raising a connection request as the adapter raises it.
    static void requestConnection(quint64 requestID);
    static qint64 bytesSent();

    SocketState State() const override { return m_state; }
    void Connect() override { m_state = SocketState::Connected; }
    bool Listen() override;
    void Accept(quint64) override { m_state = SocketState::Connected; }
    // Every request comes from a host that is not known, so none is counted against a limit.
    PeerHost RequestHost(quint64) const override { return {}; }
    void Refuse(quint64, const QString&) override {}
    bool SendData(const QString& text) override;
    bool SendData(SharedSlices slices) override;
    void GetData(QString& text) override { text.clear(); }
    bool PauseReading() override { return true; }
    bool ResumeReading() override { return true; }
    void Close() override;
    void Drop() override { Close(); }
    qint64 QueuedBytes() const override { return 0; }
    QString PeerAddress() const override { return {}; }
    bool PeerWasReset() const override { return false; }
    SocketError LastError() const override { return {}; }

private:
    SocketState m_state = SocketState::Closed;
};
