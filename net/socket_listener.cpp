// Listening, the queue of accepted connections offered by ConnectionRequest, and Accept.
#include "net/socket_link.h"

#include "net/uv_description.h"

#include <QHash>
#include <QPointer>
#include <QThread>
#include <fcntl.h>
#include <optional>
#include <sys/socket.h>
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

namespace {
// Binds and listens on one address; the listening link, or nullptr with error set.
Link* bindAndListen(SocketControl* owner, const sockaddr_storage& address, unsigned flags,
                    int& error)
{
    Link* link = Link::open(owner, address.ss_family, error);
    if (!link)
        return nullptr;
    error = uv_tcp_bind(&link->tcp, reinterpret_cast<const sockaddr*>(&address), flags);
    if (error == 0)
        error = uv_listen(link->stream(), ListenBacklog, Link::onConnection);
    if (error == 0)
        return link;
    link->closeNow();
    return nullptr;
}

quint16 boundPort(Link* link)
{
    sockaddr_storage address{};
    int length = sizeof address;
    uv_tcp_getsockname(&link->tcp, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// Tells a connection that nobody takes why, and closes it at once: the system sends the text and
// then ends the connection in order, with no descriptor of ours held meanwhile. What the peer has
// sent already is read and dropped first: bytes left unread would turn the close into a reset,
// which can throw the text away at the peer's end before it is read.
void turnAway(Link* link, const QByteArray& text)
{
    link->owner = nullptr;
    uv_os_fd_t fd = -1;
    if (!text.isEmpty() && uv_fileno(link->handle(), &fd) == 0) {
        uv_buf_t buffer = uv_buf_init(const_cast<char*>(text.constData()), uint(text.size()));
        // A new connection has room for a line; a peer that offers less gets what fits.
        uv_try_write(link->stream(), &buffer, 1);
        // What has arrived, not what a peer that goes on sending may still send.
        char unread[4096];
        for (int reads = 0; reads < 64; ++reads)
            if (::recv(fd, unread, sizeof unread, MSG_DONTWAIT) <= 0)
                break;
    }
    link->closeNow();
}
} // namespace

bool SocketControl::Listen()
{
    Close();
    std::optional<SocketError> failure;
    if (LocalAddresses.isEmpty()) {
        int error = 0;
        if (!listenEverywhere(error))
            failure = uvSocketError(error);
    } else {
        for (const QString& address : std::as_const(LocalAddresses)) {
            failure = listenOn(address);
            if (failure) {
                Close();
                break;
            }
        }
    }
    UvLoop::instance().scheduleRun();
    if (!failure) {
        m_state = SocketState::Listening;
        return true;
    }
    m_state = SocketState::Error;
    fail(*failure);
    return false;
}

// One dual-stack socket serves IPv4 and IPv6 clients; IPv4 alone where IPv6 is missing.
bool SocketControl::listenEverywhere(int& error)
{
    for (const unsigned family : {AF_INET6, AF_INET}) {
        sockaddr_storage address{};
        if (family == AF_INET6)
            uv_ip6_addr("::", LocalPort, reinterpret_cast<sockaddr_in6*>(&address));
        else
            uv_ip4_addr("0.0.0.0", LocalPort, reinterpret_cast<sockaddr_in*>(&address));
        if (Link* link = bindAndListen(this, address, 0, error)) {
            LocalPort = boundPort(link);
            m_link = link;
            return true;
        }
        if (error != UV_EAFNOSUPPORT && error != UV_EADDRNOTAVAIL)
            break;
    }
    return false;
}

// An IPv6 address is listened on by itself, so that :: beside 0.0.0.0 means what each says.
// The first address fixes the port the others share, when the system chose it. Returns why it
// failed, or nothing.
std::optional<SocketError> SocketControl::listenOn(const QString& address)
{
    const QByteArray text = address.toUtf8();
    sockaddr_storage where{};
    unsigned flags = 0;
    if (uv_ip4_addr(text.constData(), LocalPort, reinterpret_cast<sockaddr_in*>(&where)) != 0) {
        if (uv_ip6_addr(text.constData(), LocalPort, reinterpret_cast<sockaddr_in6*>(&where)) != 0)
            return adapterError(QStringLiteral("Not an IP address: ") + address);
        flags = UV_TCP_IPV6ONLY;
    }
    int error = 0;
    Link* link = bindAndListen(this, where, flags, error);
    if (!link) {
        SocketError failure = uvSocketError(error, QStringLiteral(" on ") + address);
        if (error == UV_EADDRNOTAVAIL)
            failure.description = QStringLiteral("This machine has no address ") + address;
        return failure;
    }
    if (!m_link) {
        LocalPort = boundPort(link);
        m_link = link;
    } else {
        m_moreListeners.push_back(link);
    }
    return std::nullopt;
}

void SocketControl::onIncomingConnection(Link* listening, int status)
{
    if (status < 0) {
        // libuv has already turned the connection away; the listener goes on listening.
        fail(uvSocketError(status, QStringLiteral(", a connection request was dropped")));
        return;
    }
    int error = 0;
    Link* link = Link::open(nullptr, AF_UNSPEC, error);
    if (link)
        error = uv_accept(listening->stream(), link->stream());
    if (error < 0) {
        if (link)
            link->closeNow();
        fail(uvSocketError(error, QStringLiteral(", a connection request was dropped")));
        return;
    }
    if (!descriptorsToSpare(listening->stream())) {
        // The connection already has its descriptor; telling it why costs none more.
        turnAway(link, RefusalWhenShort.toUtf8());
        UvLoop::instance().scheduleRun();
        if (!descriptorsRanShort)
            fail(uvSocketError(UV_EMFILE, QStringLiteral(", connection requests are turned away "
                                                         "until connections close")));
        descriptorsRanShort = true;
        return;
    }
    descriptorsRanShort = false;
    offerConnection(link);
}

void SocketControl::offerConnection(Link* link)
{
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
    adopt(link);
}

void SocketControl::adopt(Link* link)
{
    link->owner = this;
    m_link = link;
    m_state = SocketState::Connected;
    beginStream();
    UvLoop::instance().scheduleRun();
}

PeerHost SocketControl::RequestHost(quint64 requestID) const
{
    Link* link = pendingRequests.value(requestID);
    return link ? link->peerHost() : PeerHost();
}

void SocketControl::Refuse(quint64 requestID, const QString& text)
{
    if (Link* link = pendingRequests.take(requestID)) {
        turnAway(link, text.toUtf8());
        UvLoop::instance().scheduleRun();
    }
}
