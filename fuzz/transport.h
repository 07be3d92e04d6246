#pragma once

// What a fuzz target of the chat server runs its peers over: the real adapter on loopback, or
// the in-memory pair. The run itself (chat_server_run.h) is the same on either.

#include "net/socket.h"

#include <QByteArray>
#include <QByteArrayView>
#include <functional>
#include <memory>

// One peer's end of a connection to the server.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    // The port this end is known by, as the server's PeerAddress gives it.
    virtual int localPort() const = 0;
    virtual bool send(QByteArrayView bytes) = 0;
    // What has arrived since the last take.
    virtual QByteArray take() = 0;
    virtual void close() = 0;
    virtual void reset() = 0;
    // The server has taken the connection on; false when its side cannot be found.
    virtual bool takenOn() = 0;
    // Whether the last bytes sent have reached the server's side, unread, within waitMs.
    virtual bool reachServer(qsizetype bytes, int waitMs) = 0;
    // Whether the server's side holds nothing unread.
    virtual bool allReadByServer() = 0;
};

struct Transport {
    SocketKind sockets; // for the server
    std::function<std::unique_ptr<PeerLink>(int port)> connect;
    // One turn of the loop: the events the transport raised are handled before this returns.
    std::function<void()> runEvents;
    // The server listens, with nothing connected.
    std::function<void()> started;
    // Nothing is left of the connections since started.
    std::function<bool()> idle;
};

// Each target gives its own.
Transport& transport();
