#pragma once

// Looks for chat servers on the network for about FindMs, under the QCoreApplication that must
// exist, and prints one line for each: name, host, address, port and clients, separated by
// tabs. Returns the exit status: 0, also when none was found; 1 when no Avahi daemon can be
// reached.
int runFindServers();
