#pragma once

#include <QtGlobal>

class SocketControl;

// A stand-in for the socket adapter, linked in its place into the benchmark that needs more
// connections than this machine lets one process hold descriptors for: no system calls, every
// connection accepted is connected, and what is sent is converted as for the wire and counted.
namespace SocketDouble {
// The adapter that listens, so that the benchmark can raise its connection requests.
SocketControl* listener();
// A connection request on the listener, raised as the adapter raises it.
void requestConnection(quint64 requestID);
qint64 bytesSent();
} // namespace SocketDouble
