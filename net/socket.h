#pragma once

#include "net/peer_host.h"
#include "net/shared_slice.h"
#include "net/socket_error.h"
#include "net/socket_events.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

// What a socket is doing. Only Closed and Connected mean anything to a caller that merely
// talks; the others say how far a connect, a listen or a failure has come.
enum class SocketState {
    Closed = 0,
    Listening = 2,
    Resolving = 4,
    Connecting = 6,
    Connected = 7,
    PeerClosed = 8,
    Error = 9,
};

// One TCP endpoint as the chat objects use it, event-driven: a client connection, a listener
// or an accepted connection. The libuv adapter (SocketControl) is the real one; an in-memory
// pair stands in for it where real connections would only cost time. Events are always queued
// to the Qt event loop, never raised inside a call the caller is still in, and each carries the
// instance's index so that one handler can serve an array of them.
class Socket : public QObject {
    Q_OBJECT
public:
    explicit Socket(int index, QObject* parent = nullptr) : QObject(parent), m_index(index) {}

    QString RemoteHost;
    quint16 RemotePort = 0;
    // The port to listen on (0 lets the system choose); after Listen, the port in use.
    quint16 LocalPort = 0;
    // A listener's word, sent as it is, to a connection it must turn away before any instance
    // could take it because descriptors ran short; with none the connection is just closed.
    QString RefusalWhenShort;
    // The IP addresses to listen on, each only on itself; none listens on every address of the
    // machine, IPv6 and IPv4 on one socket.
    QStringList LocalAddresses;

    int Index() const { return m_index; }
    // Events go to handler too, without a signal connection; it must outlive this instance.
    void SetEventHandler(SocketEvents* handler) { m_handler = handler; }
    virtual SocketState State() const = 0;

    virtual void Connect() = 0;
    virtual bool Listen() = 0;
    virtual void Accept(quint64 requestID) = 0;
    // For a listener: where a connection request comes from, and turning it away with a word of
    // why, sent as it is before the connection closes in order. Not known for a request that is
    // gone.
    virtual PeerHost RequestHost(quint64 requestID) const = 0;
    virtual void Refuse(quint64 requestID, const QString& text) = 0;
    // Whether the text was taken: queued while the connection is being made, refused while
    // closed or after the peer left or an error, so nothing then goes on the wire.
    virtual bool SendData(const QString& text) = 0;
    // The same for bytes already UTF-8, in this order, in one write and without a copy: each
    // slice is held until it has gone, however long the peer takes to read.
    virtual bool SendData(SharedSlices slices) = 0;
    virtual void GetData(QString& text) = 0;
    // Stop and start taking bytes off a connected socket: while paused the sender is slowed and
    // nothing is lost. Text already taken still arrives. False when not connected, or when the
    // system refused (the failure is then raised as Error).
    virtual bool PauseReading() = 0;
    virtual bool ResumeReading() = 0;
    virtual void Close() = 0;
    // Closes at once with a reset, dropping whatever text is still queued: for a peer that has
    // stopped reading, whose queue would otherwise be let out first and never be.
    virtual void Drop() = 0;
    // Bytes handed to SendData that have not gone yet; they grow while a peer does not read.
    virtual qint64 QueuedBytes() const = 0;
    // The peer's address and port ("192.0.2.7:50312", "[2001:db8::7]:50312"), or empty when not
    // connected.
    virtual QString PeerAddress() const = 0;
    // After PeerClosed: whether the peer reset the connection rather than closing it.
    virtual bool PeerWasReset() const = 0;
    // The latest Error, for a caller that must report a failed Listen at once.
    virtual SocketError LastError() const = 0;
    // A connection made over TLS: the SHA-256 of the server's public key (its
    // SubjectPublicKeyInfo, DER), for a client that trusts a server by the key it pinned. Empty
    // for a plain socket and before the handshake is done.
    virtual QByteArray PeerKeyHash() const { return {}; }
    // A TLS listener: the connections from host whose handshake has not finished yet. They are
    // offered by ConnectionRequest only once it has, so a limit per host counts them here.
    virtual int HandshakesFrom(const PeerHost& host) const
    {
        Q_UNUSED(host);
        return 0;
    }

signals:
    void ConnectionRequest(int index, quint64 requestID);
    void DataArrival(int index);
    // A connection started with Connect is made; text queued meanwhile has gone out.
    void Connected(int index);
    void PeerClosed(int index);
    void Error(int index, const SocketError& error);

protected:
    // Each emits the signal, then tells the handler. A listener's receiver may delete it on a
    // connection request, and its handler is then left alone.
    void raiseConnectionRequest(quint64 requestID);
    void raiseDataArrival();
    void raisePeerClosed();
    void raiseError(const SocketError& error);

private:
    int m_index;
    SocketEvents* m_handler = nullptr;
};

// Makes the socket for an index: how a chat object gets its sockets without knowing which kind.
using SocketMaker = std::function<std::unique_ptr<Socket>(int index)>;

// The sockets a chat object is given: how each is made, and how much text one takes off its
// connection before GetData fetches it, which bounds what a single arrival brings.
struct SocketKind {
    SocketMaker make;
    qint64 readAheadBytes = 0;
};
