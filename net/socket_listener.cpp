// Listening, the queue of accepted connections offered by ConnectionRequest, and Accept.
#include "net/socket_link.h"

#include "net/uv_description.h"

#include <QHash>
#include <QPointer>
#include <QThread>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

using SocketDetail::Link;

namespace {
constexpr int ListenBacklog = 4096;

// Connections accepted by a listener and offered through ConnectionRequest, until an instance
// takes one over with Accept.
QHash<quint64, Link*> pendingRequests;
quint64 lastRequestId = 0;

// Descriptors kept free whatever the number of connections: the toolkit starts threads of its
// own now and then (painting, for one), each needing a descriptor, and aborts the process when
// it cannot get one. Without the margin, libuv would also go on to turn further requests away
// by itself, on a descriptor it holds in reserve, without a word to us.
int spareDescriptorsWanted()
{
    static const int wanted = 16 + QThread::idealThreadCount();
    return wanted;
}

bool descriptorsToSpare(uv_stream_t* listener)
{
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(listener), &fd) != 0)
        return true;
    std::vector<int> taken;
    taken.reserve(size_t(spareDescriptorsWanted()));
    while (int(taken.size()) < spareDescriptorsWanted()) {
        const int spare = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (spare < 0)
            break;
        taken.push_back(spare);
    }
    for (const int spare : taken)
        ::close(spare);
    return int(taken.size()) == spareDescriptorsWanted();
}

bool descriptorsRanShort = false; // logged once until descriptors are to be had again
} // namespace

bool SocketControl::Listen()
{
    Close();
    if (LocalPort < 0 || LocalPort > 65535) {
        m_state = SocketState::Error;
        fail(invalidPort());
        return false;
    }
    // One dual-stack socket serves IPv4 and IPv6 clients; IPv4 alone where IPv6 is missing.
    int error = 0;
    for (const unsigned family : {AF_INET6, AF_INET}) {
        sockaddr_storage address{};
        if (family == AF_INET6)
            uv_ip6_addr("::", LocalPort, reinterpret_cast<sockaddr_in6*>(&address));
        else
            uv_ip4_addr("0.0.0.0", LocalPort, reinterpret_cast<sockaddr_in*>(&address));
        Link* link = Link::open(this, family, error);
        if (!link)
            continue;
        error = uv_tcp_bind(&link->tcp, reinterpret_cast<sockaddr*>(&address), 0);
        if (error == 0)
            error = uv_listen(link->stream(), ListenBacklog, Link::onConnection);
        if (error == 0) {
            int length = sizeof address;
            uv_tcp_getsockname(&link->tcp, reinterpret_cast<sockaddr*>(&address), &length);
            LocalPort = family == AF_INET6
                            ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                            : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
            m_link = link;
            m_state = SocketState::Listening;
            UvLoop::instance().scheduleRun();
            return true;
        }
        link->closeNow();
        if (error != UV_EAFNOSUPPORT && error != UV_EADDRNOTAVAIL)
            break;
    }
    m_state = SocketState::Error;
    fail(uvSocketError(error));
    UvLoop::instance().scheduleRun();
    return false;
}

void SocketControl::onIncomingConnection(int status)
{
    if (status < 0) {
        // libuv has already turned the connection away; the listener goes on listening.
        fail(uvSocketError(status, QStringLiteral(", a connection request was dropped")));
        return;
    }
    int error = 0;
    Link* link = Link::open(nullptr, AF_UNSPEC, error);
    if (link)
        error = uv_accept(m_link->stream(), link->stream());
    if (error < 0) {
        if (link)
            link->closeNow();
        fail(uvSocketError(error, QStringLiteral(", a connection request was dropped")));
        return;
    }
    if (!descriptorsToSpare(m_link->stream())) {
        link->closeNow();
        UvLoop::instance().scheduleRun();
        if (!descriptorsRanShort)
            fail(uvSocketError(UV_EMFILE, QStringLiteral(", connection requests are turned away "
                                                         "until connections close")));
        descriptorsRanShort = true;
        return;
    }
    descriptorsRanShort = false;
    const quint64 requestID = ++lastRequestId;
    pendingRequests.insert(requestID, link);
    const QPointer<SocketControl> listener(this);
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        &UvLoop::instance(),
        [listener, generation, requestID] {
            if (listener && listener->m_generation == generation)
                listener->raiseConnectionRequest(requestID);
            // Nobody took it: the peer sees a close and no descriptor is left behind.
            if (Link* unclaimed = pendingRequests.take(requestID)) {
                unclaimed->closeNow();
                UvLoop::instance().scheduleRun();
            }
        },
        Qt::QueuedConnection);
}

void SocketControl::Accept(quint64 requestID)
{
    Close();
    Link* link = pendingRequests.take(requestID);
    if (!link) {
        m_state = SocketState::Error;
        fail(adapterError(QStringLiteral("No such connection request")));
        return;
    }
    link->owner = this;
    m_link = link;
    m_state = SocketState::Connected;
    beginStream();
    UvLoop::instance().scheduleRun();
}
