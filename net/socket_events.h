#pragma once

#include "net/socket_error.h"

#include <QtGlobal>

// One receiver for the events of many sockets, for an owner of thousands of them: a signal
// connection per instance would cost more memory than the instance itself. It gets the same
// events, with the same arguments, right after the signals are emitted.
class SocketEvents {
public:
    virtual ~SocketEvents() = default;
    virtual void ConnectionRequest(int index, quint64 requestID) = 0;
    virtual void DataArrival(int index) = 0;
    virtual void PeerClosed(int index) = 0;
    virtual void Error(int index, const SocketError& error) = 0;
};
