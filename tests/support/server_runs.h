#pragma once

#include "net/socket_control.h"
#include "server/server_run.h"

#include <memory>

// A server run on the socket adapter, as the program puts one together: on records of the test's
// own, listening on port (0: one the system picks), and on no TLS port, which needs a key.
inline std::unique_ptr<ServerRun>
adapterServerRun(ServerRecords records, quint16 port = 0,
                 int slotCapacity = ChatServer::DefaultSlotCapacity)
{
    ServerRun::Settings settings;
    settings.port = port;
    settings.slotCapacity = slotCapacity;
    settings.options.tls = ServerOptions::Tls::Off;
    return std::make_unique<ServerRun>(records, settings, SocketControl::Kind());
}
