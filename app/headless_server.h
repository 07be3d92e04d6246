#pragma once

#include <QtGlobal>

// Runs the chat server without a window, under the QCoreApplication that must exist, until
// SIGTERM or SIGINT, announcing itself on the network unless told not to. Logs to standard
// output, oldest first. Returns the exit status: 0 after a signal, 1 when it cannot listen.
int runHeadlessServer(qint16 port, bool announce);
