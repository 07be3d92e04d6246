#pragma once

#include "chat/connections_per_host.h"

#include <QtGlobal>
#include <optional>

// What the command line may set for the server of this run, in a window or headless.
struct ServerOptions {
    // Which ports the server listens on: the plain one, the TLS one, or both.
    enum class Tls { Beside, Off, Only };

    int maxPerAddress = ConnectionsPerHost::DefaultLimit; // 0: no limit
    int maxRoundMs = 0;                                   // 0: one client a tick
    Tls tls = Tls::Beside;
    std::optional<quint16> tlsPort; // none: the one beside the chat port

    // The TLS port for a server on the chat port given: the next one up, or the system's choice
    // when it chooses the chat port too.
    quint16 TlsPortFor(quint16 chatPort) const
    {
        if (tlsPort)
            return *tlsPort;
        return chatPort == 0 || chatPort == 0xffff ? 0 : quint16(chatPort + 1);
    }
};
