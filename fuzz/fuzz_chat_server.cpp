// The chat server on the in-memory sockets: its own work on every input, none of the kernel's.
// fuzz_chat_server_loopback runs the same inputs over the real adapter.

#include "fuzz/chat_server_run.h"
#include "support/memory_socket.h"

#include <QCoreApplication>

#include <memory>
#include <vector>

namespace {

// The peers' sockets, kept for the next connections once a peer is done with one: making and
// destroying a socket is much of what a connect costs. A socket closed keeps nothing of its last
// connection but the events still queued for it, which it drops.
using SpareSockets = std::vector<std::unique_ptr<MemorySocket>>;

class MemoryLink : public PeerLink {
public:
    MemoryLink(MemoryNetwork& network, SpareSockets& spares, int port) : m_spares(spares)
    {
        if (spares.empty()) {
            m_socket = std::make_unique<MemorySocket>(network, 0);
            m_socket->KeepBytes();
        } else {
            m_socket = std::move(spares.back());
            spares.pop_back();
        }
        m_socket->RemotePort = port;
        m_socket->Connect();
    }
    ~MemoryLink() override
    {
        m_socket->Close();
        m_spares.push_back(std::move(m_socket));
    }
    int localPort() const override { return m_socket->LocalPort; }
    bool send(QByteArrayView bytes) override { return m_socket->SendBytes(bytes); }
    // The bytes as the server sent them: a character it cut in two is seen so.
    QByteArray take() override { return m_socket->TakeBytes(); }
    void close() override { m_socket->Close(); }
    void reset() override { m_socket->Drop(); }
    // What is sent is at the server's side at once.
    bool takenOn() override { return true; }
    bool reachServer(qsizetype, int) override { return true; }
    bool allReadByServer() override { return true; }

private:
    SpareSockets& m_spares;
    std::unique_ptr<MemorySocket> m_socket;
};

} // namespace

Transport& transport()
{
    static MemoryNetwork network;
    static SpareSockets spares; // let go before the network they were made on
    static Transport memory{
        network.Kind(),
        [](int port) { return std::make_unique<MemoryLink>(network, spares, port); },
        [] { QCoreApplication::sendPostedEvents(); },
        [] {},
        [] { return true; },
    };
    return memory;
}
