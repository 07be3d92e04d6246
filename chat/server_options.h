#pragma once

// What the command line may ask of the server of this run, window or headless.
struct ServerOptions {
    int maxRoundMs = 0; // ChatServer::setMaxRoundMs; 0 is one client a tick
};
