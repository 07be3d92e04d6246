#pragma once

#include <QString>

struct FoundServer;

// Looks for chat servers on the network for about FindMs, under the QCoreApplication that must
// exist, and prints one line for each: name, host, address, port, clients, TLS port and key
// code, separated by tabs. Returns the exit status: 0, also when none was found; 1 when no Avahi
// daemon can be reached.
int runFindServers();

// The line printed for a server, "-" in a column the announcement does not carry.
QString FoundServerLine(const FoundServer& server);
