// The chat server on the real adapter, its peers on loopback: the same run as fuzz_chat_server,
// with the kernel's TCP and libuv under it.

#include "fuzz/chat_server_run.h"
#include "net/socket_control.h"
#include "net/uv_loop.h"
#include "support/peer.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <sched.h>
#include <sys/ioctl.h>

namespace {

// The server's own descriptor for the connection from localPort, found among the loop's handles.
int serverSideOf(int localPort)
{
    struct Search {
        int port;
        int fd = -1;
    } search{localPort};
    uv_walk(
        UvLoop::instance().loop(),
        [](uv_handle_t* handle, void* argument) {
            auto* search = static_cast<Search*>(argument);
            uv_os_fd_t fd = -1;
            if (handle->type != UV_TCP || uv_is_closing(handle) || uv_fileno(handle, &fd) != 0)
                return;
            sockaddr_in6 peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                ntohs(peer.sin6_port) == search->port) // sin_port sits at the same offset
                search->fd = fd;
        },
        &search);
    return search.fd;
}

int handleCount()
{
    int count = 0;
    uv_walk(
        UvLoop::instance().loop(),
        [](uv_handle_t*, void* argument) { ++*static_cast<int*>(argument); }, &count);
    return count;
}

class LoopbackLink : public PeerLink {
public:
    explicit LoopbackLink(int port) : m_peer(port, Peer::Options{.noDelay = true}) {}
    bool isOpen() const { return m_peer.isOpen(); }
    int localPort() const override { return Loopback::boundPort(m_peer.fd()); }
    bool send(QByteArrayView bytes) override { return m_peer.send(bytes); }
    QByteArray take() override { return m_peer.pump().take(); }
    void close() override { m_peer.close(); }
    void reset() override { m_peer.reset(); }
    bool takenOn() override
    {
        m_serverFd = serverSideOf(localPort());
        return m_serverFd >= 0;
    }
    bool reachServer(qsizetype bytes, int waitMs) override
    {
        const QDeadlineTimer deadline(waitMs);
        while (unreadOnServer() < bytes) {
            if (deadline.hasExpired())
                return false;
            sched_yield();
        }
        return true;
    }
    bool allReadByServer() override { return unreadOnServer() == 0; }

private:
    int unreadOnServer() const
    {
        int waiting = 0;
        CHECK(::ioctl(m_serverFd, FIONREAD, &waiting) == 0);
        return waiting;
    }

    Peer m_peer;
    int m_serverFd = -1;
};

int idleHandles = 0;

} // namespace

Transport& transport()
{
    static Transport loopback{
        SocketControl::Kind(),
        [](int port) -> std::unique_ptr<PeerLink> {
            auto link = std::make_unique<LoopbackLink>(port);
            if (!link->isOpen())
                return nullptr;
            return link;
        },
        // libuv reads and writes what it can without Qt polling its descriptors, and the
        // events that raises are handled.
        [] {
            UvLoop::instance().scheduleRun();
            QCoreApplication::sendPostedEvents();
        },
        [] { idleHandles = handleCount(); },
        [] { return handleCount() == idleHandles; },
    };
    return loopback;
}
