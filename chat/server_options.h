#pragma once

#include "chat/connections_per_host.h"

// What the command line may set for the server of this run, in a window or headless.
struct ServerOptions {
    int maxPerAddress = ConnectionsPerHost::DefaultLimit; // 0: no limit
    int maxRoundMs = 0;                                   // 0: one client a tick
};
