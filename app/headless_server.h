#pragma once

struct CommandLine;

// Runs the chat server without a window, under the QCoreApplication that must exist, until
// SIGTERM or SIGINT. Logs to standard output, oldest first. Returns the exit status: 0 after a
// signal, 1 when it cannot listen.
int runHeadlessServer(const CommandLine& commandLine);
