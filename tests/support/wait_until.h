#pragma once

// Waiting with the event loop running, so that a server in this process keeps serving.

#include <functional>

namespace Kit {

// Runs the event loop until done() holds or timeoutMs is up, looking every pollMs; whether done()
// held at the end.
bool waitUntil(const std::function<bool()>& done, int timeoutMs, int pollMs = 5);

// Runs the event loop for ms.
void waitFor(int ms);

} // namespace Kit
