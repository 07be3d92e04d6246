#pragma once

#include "chat/chat_server.h"

// What the command line may set for the server of this run, in a window or headless.
struct ServerOptions {
    int maxPerAddress = ChatServer::DefaultMaxPerAddress; // 0: no limit
    int maxRoundMs = 0;                                   // 0: one client a tick
};
