// The chat server on the in-memory sockets: its own work on every input, none of the kernel's.
// fuzz_chat_server_loopback runs the same inputs over the real adapter.

#include "fuzz/chat_server_run.h"
#include "support/memory_socket.h"

#include <QCoreApplication>

namespace {

class MemoryLink : public PeerLink {
public:
    MemoryLink(MemoryNetwork& network, int port) : m_socket(network, 0)
    {
        m_socket.RemotePort = port;
        m_socket.KeepBytes();
        m_socket.Connect();
    }
    int localPort() const override { return m_socket.LocalPort; }
    bool send(QByteArrayView bytes) override { return m_socket.SendBytes(bytes); }
    // The bytes as the server sent them: a character it cut in two is seen so.
    QByteArray take() override { return m_socket.TakeBytes(); }
    void close() override { m_socket.Close(); }
    void reset() override { m_socket.Drop(); }
    // What is sent is at the server's side at once.
    bool takenOn() override { return true; }
    bool reachServer(qsizetype, int) override { return true; }
    bool allReadByServer() override { return true; }

private:
    MemorySocket m_socket;
};

} // namespace

Transport& transport()
{
    static MemoryNetwork network;
    static Transport memory{
        network.Maker(),
        [](int port) { return std::make_unique<MemoryLink>(network, port); },
        [] { QCoreApplication::sendPostedEvents(); },
        [] {},
        [] { return true; },
    };
    return memory;
}
