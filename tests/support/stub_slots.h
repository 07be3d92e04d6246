#pragma once

#include "chat/slot_table.h"
#include "support/stub_socket.h"

// Hears nothing: for a slot table whose sockets' events the test does not need.
struct NoSocketEvents : SocketEvents {
    void ConnectionRequest(int, quint64) override {}
    void DataArrival(int) override {}
    void PeerClosed(int) override {}
    void Error(int, const SocketError&) override {}
};

// A slot table on stub sockets that no one listens to: what a part of the chat server that works
// on the slots is tested on.
struct StubSlots {
    qint32 slotCount = 0;
    NoSocketEvents events;
    StubSocket::Maker maker;
    SlotTable table{slotCount, maker(), events, 32767};
};
