#include "net/socket_control.h"

#include "net/address_order.h"
#include "net/uv_description.h"
#include "net/uv_loop.h"

#include <QHash>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>
#include <uv.h>
#include <vector>

namespace SocketDetail {

// One libuv TCP handle. It outlives its owner whenever libuv still needs it: uv_close is
// asynchronous, and text still queued is let out before the connection closes.
struct Link final : UvOwned {
    static Link* open(SocketControl* owner, unsigned family, int& error)
    {
        auto* link = new Link(owner);
        error = uv_tcp_init_ex(UvLoop::instance().loop(), &link->tcp, family);
        if (error < 0) {
            delete link;
            return nullptr;
        }
        // Every handle's data is its UvOwned, so that exit can close whatever is left.
        link->tcp.data = static_cast<UvOwned*>(link);
        return link;
    }

    static Link* from(void* data) { return static_cast<Link*>(static_cast<UvOwned*>(data)); }

    uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(&tcp); }
    uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(&tcp); }

    void closeNow() override
    {
        owner = nullptr;
        if (closing)
            return;
        closing = true;
        uv_close(handle(), onClosed);
    }

    // Closes with a reset, so that neither this process nor the system keeps the text queued
    // for a peer that stopped reading.
    void resetNow()
    {
        owner = nullptr;
        if (closing)
            return;
        closing = true;
        uv_read_stop(stream());
        if (uv_tcp_close_reset(&tcp, onClosed) != 0)
            uv_close(handle(), onClosed);
    }

    static void onClosed(uv_handle_t* closed)
    {
        auto* link = from(closed->data);
        if (link->flushing)
            UvLoop::instance().flushEnded();
        delete link;
    }

    // The owner lets go of the connection; what it queued still goes out first.
    void release()
    {
        owner = nullptr;
        uv_read_stop(stream());
        if (uv_stream_get_write_queue_size(stream()) > 0 && uv_is_writable(stream()) &&
            shutDownThenClose()) {
            flushing = true;
            UvLoop::instance().flushStarted();
            return;
        }
        closeNow();
    }

    // Requests are allocated only when used: most connections never need either.
    bool shutDownThenClose()
    {
        auto* request = new uv_shutdown_t{};
        request->data = tcp.data;
        const int error = uv_shutdown(request, stream(), [](uv_shutdown_t* done, int) {
            Link* link = from(done->data);
            delete done;
            link->closeNow();
        });
        if (error < 0)
            delete request;
        return error == 0;
    }

    int connectTo(const sockaddr* address)
    {
        auto* request = new uv_connect_t{};
        request->data = tcp.data;
        const int error = uv_tcp_connect(request, &tcp, address, onConnect);
        if (error < 0)
            delete request;
        return error;
    }

    static void onConnect(uv_connect_t* request, int status)
    {
        auto* link = from(request->data);
        delete request;
        if (link->owner && status != UV_ECANCELED)
            link->owner->onAttemptDone(link, status);
    }

    static void onConnection(uv_stream_t* server, int status)
    {
        auto* link = from(server->data);
        if (link->owner)
            link->owner->onIncomingConnection(status);
    }

    static void allocate(uv_handle_t*, size_t, uv_buf_t* buffer)
    {
        // One thread, and the bytes are decoded before the read callback returns.
        static char shared[64 * 1024];
        *buffer = uv_buf_init(shared, sizeof shared);
    }

    static void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer)
    {
        auto* link = from(stream->data);
        if (!link->owner)
            return;
        if (length > 0)
            link->owner->onReceived(buffer->base, length);
        else if (length == UV_EOF || length == UV_ECONNRESET)
            link->owner->onPeerGone(length == UV_ECONNRESET);
        else if (length < 0)
            link->owner->onFailed(int(length));
    }

    // libuv's keepalive call sets only the idle time, and leaves the probes 1 s apart and ten
    // of them: the rest is set on the descriptor.
    int detectDeadPeer()
    {
        int error = uv_tcp_keepalive(&tcp, 1, SocketControl::KeepAliveIdleSeconds);
        uv_os_fd_t fd = -1;
        if (error == 0)
            error = uv_fileno(handle(), &fd);
        const auto set = [&error, fd](int option, int value) {
            if (error == 0 && setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0)
                error = uv_translate_sys_error(errno);
        };
        set(TCP_KEEPINTVL, SocketControl::KeepAliveIntervalSeconds);
        set(TCP_KEEPCNT, SocketControl::KeepAliveProbes);
        set(TCP_USER_TIMEOUT, SocketControl::UserTimeoutMs);
        return error;
    }

    int startReading()
    {
        int error = uv_tcp_nodelay(&tcp, 1);
        if (error == 0)
            error = detectDeadPeer();
        if (error == 0)
            error = uv_read_start(stream(), allocate, onRead);
        return error;
    }

    int resumeReading() { return uv_read_start(stream(), allocate, onRead); }

    uv_tcp_t tcp{};
    SocketControl* owner;
    bool closing = false;
    bool flushing = false;

private:
    explicit Link(SocketControl* owner) : owner(owner) {}
};

struct WriteRequest {
    uv_write_t request{};
    QByteArray bytes;
    SharedSlices slices;

    static void onWritten(uv_write_t* request, int status)
    {
        auto* self = static_cast<WriteRequest*>(request->data);
        auto* link = Link::from(request->handle->data);
        if (status < 0 && status != UV_ECANCELED && link->owner) {
            if (status == UV_EPIPE || status == UV_ECONNRESET)
                link->owner->onPeerGone(true);
            else
                link->owner->onFailed(status);
        }
        delete self;
    }
};

struct Resolve {
    explicit Resolve(SocketControl* owner) : owner(owner) { request.data = this; }

    static void onDone(uv_getaddrinfo_t* request, int status, addrinfo* addresses)
    {
        auto* self = static_cast<Resolve*>(request->data);
        SocketControl* owner = self->owner;
        delete self;
        if (owner) {
            owner->m_resolve = nullptr;
            owner->onResolved(status, addresses);
        } else {
            uv_freeaddrinfo(addresses);
        }
    }

    uv_getaddrinfo_t request{};
    SocketControl* owner;
};

// The attempts of one Connect: the addresses still to try, and those being tried.
struct Dialer {
    std::vector<sockaddr_storage> addresses;
    size_t next = 0;
    std::vector<Link*> attempts;
    quint64 step = 0; // which head-start timer is the current one
    int lastError = UV_EAI_NONAME;

    ~Dialer()
    {
        for (Link* attempt : attempts)
            attempt->closeNow();
    }
};

} // namespace SocketDetail

using SocketDetail::Link;

namespace {
constexpr int ListenBacklog = 4096;

// Connections accepted by a listener and offered through ConnectionRequest, until an instance
// takes one over with Accept.
QHash<quint64, Link*> pendingRequests;
quint64 lastRequestId = 0;

SocketError adapterError(const QString& description)
{
    return {SocketError::Cause::Other, UV_EINVAL, QStringLiteral("EINVAL"), description};
}

SocketError invalidPort()
{
    return adapterError(QStringLiteral("Invalid port number"));
}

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

SocketControl::SocketControl(int index, QObject* parent) : Socket(index, parent) {}

std::unique_ptr<Socket> SocketControl::Make(int index)
{
    return std::make_unique<SocketControl>(index);
}

SocketControl::~SocketControl()
{
    Close();
}

template <typename Emit> void SocketControl::queueEvent(Emit emitEvent)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, emitEvent] {
            if (generation == m_generation)
                emitEvent();
        },
        Qt::QueuedConnection);
}

void SocketControl::fail(const SocketError& error)
{
    m_lastError = error;
    queueEvent([this, error] { raiseError(error); });
}

void SocketControl::queueDataArrival()
{
    if (m_dataArrivalQueued)
        return;
    m_dataArrivalQueued = true;
    queueEvent([this] {
        m_dataArrivalQueued = false;
        if (m_received.isEmpty())
            return;
        raiseDataArrival(m_receivedBytes);
    });
}

void SocketControl::startOver()
{
    ++m_generation;
    m_dataArrivalQueued = false;
    m_received.clear();
    m_receivedBytes = 0;
    m_decoder = WireDecoder();
    m_outgoingWhileConnecting.clear();
    m_peerReset = false;
    m_readingPaused = false;
}

void SocketControl::Close()
{
    startOver();
    if (m_resolve) {
        m_resolve->owner = nullptr;
        m_resolve = nullptr;
    }
    stopDialing();
    if (m_link) {
        m_link->release();
        m_link = nullptr;
    }
    m_state = SocketState::Closed;
    UvLoop::instance().scheduleRun();
}

void SocketControl::stopDialing()
{
    m_dialer.reset();
}

void SocketControl::Connect()
{
    Close();
    if (RemotePort < 1 || RemotePort > 65535) {
        m_state = SocketState::Error;
        fail(invalidPort());
        return;
    }
    m_state = SocketState::Resolving;
    m_resolve = new SocketDetail::Resolve(this);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int error = uv_getaddrinfo(UvLoop::instance().loop(), &m_resolve->request,
                                     SocketDetail::Resolve::onDone, RemoteHost.toUtf8().constData(),
                                     QByteArray::number(RemotePort).constData(), &hints);
    if (error < 0) {
        delete m_resolve;
        m_resolve = nullptr;
        m_state = SocketState::Error;
        fail(uvSocketError(error));
    }
    UvLoop::instance().scheduleRun();
}

void SocketControl::onResolved(int status, addrinfo* addresses)
{
    if (status < 0) {
        uv_freeaddrinfo(addresses);
        m_state = SocketState::Error;
        fail(uvSocketError(status));
        return;
    }
    m_dialer = std::make_unique<SocketDetail::Dialer>();
    m_dialer->addresses = connectionOrder(addresses);
    uv_freeaddrinfo(addresses);
    m_state = SocketState::Connecting;
    startNextAttempt();
}

// Starts an attempt on the next address that takes one; gives up once no address is left and
// no attempt is still waiting for an answer.
void SocketControl::startNextAttempt()
{
    SocketDetail::Dialer& dialer = *m_dialer;
    while (dialer.next < dialer.addresses.size()) {
        const auto* address = reinterpret_cast<const sockaddr*>(&dialer.addresses[dialer.next++]);
        int error = 0;
        Link* link = Link::open(this, AF_UNSPEC, error);
        if (link)
            error = link->connectTo(address);
        if (link && error == 0) {
            dialer.attempts.push_back(link);
            if (dialer.next < dialer.addresses.size()) {
                const quint64 generation = m_generation;
                const quint64 step = ++dialer.step;
                QTimer::singleShot(NextAttemptDelayMs, this, [this, generation, step] {
                    if (generation == m_generation && m_dialer && m_dialer->step == step)
                        startNextAttempt();
                });
            }
            UvLoop::instance().scheduleRun();
            return;
        }
        dialer.lastError = error;
        if (link)
            link->closeNow();
    }
    if (!dialer.attempts.empty())
        return;
    const int lastError = dialer.lastError;
    stopDialing();
    m_state = SocketState::Error;
    fail(uvSocketError(lastError));
    UvLoop::instance().scheduleRun();
}

void SocketControl::onAttemptDone(Link* link, int status)
{
    std::vector<Link*>& attempts = m_dialer->attempts;
    attempts.erase(std::remove(attempts.begin(), attempts.end(), link), attempts.end());
    if (status < 0) {
        link->closeNow();
        m_dialer->lastError = status;
        // An address that answered with a refusal need not keep the next one waiting.
        startNextAttempt();
        return;
    }
    stopDialing(); // the attempts still waiting are closed
    m_link = link;
    m_state = SocketState::Connected;
    beginStream();
    if (m_state != SocketState::Connected)
        return;
    if (!m_outgoingWhileConnecting.isEmpty())
        write(std::exchange(m_outgoingWhileConnecting, {}));
    queueEvent([this] { emit Connected(Index()); });
    UvLoop::instance().scheduleRun();
}

// A made or accepted connection starts reading, with dead-peer detection on; a connection
// that cannot have either is closed with an error rather than kept half working.
void SocketControl::beginStream()
{
    const int error = m_link->startReading();
    if (error < 0)
        onFailed(error);
}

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

void SocketControl::Drop()
{
    if (m_link) {
        m_link->resetNow();
        m_link = nullptr;
    }
    Close();
}

qint64 SocketControl::QueuedBytes() const
{
    if (m_state == SocketState::Resolving || m_state == SocketState::Connecting)
        return m_outgoingWhileConnecting.size();
    return m_link ? qint64(uv_stream_get_write_queue_size(m_link->stream())) : 0;
}

QString SocketControl::PeerAddress() const
{
    if (!m_link || m_state == SocketState::Listening)
        return {};
    sockaddr_storage address{};
    int length = sizeof address;
    if (uv_tcp_getpeername(&m_link->tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return {};
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        const quint16 port = ntohs(v6->sin6_port);
        // The dual-stack listener sees IPv4 peers as mapped addresses; show them as IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof host);
            return QStringLiteral("%1:%2").arg(QLatin1String(host)).arg(port);
        }
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
        return QStringLiteral("[%1]:%2").arg(QLatin1String(host)).arg(port);
    }
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return QStringLiteral("%1:%2").arg(QLatin1String(host)).arg(ntohs(v4->sin_port));
}

bool SocketControl::SendData(const QString& text)
{
    switch (m_state) {
    case SocketState::Resolving:
    case SocketState::Connecting:
        m_outgoingWhileConnecting += text.toUtf8();
        return true;
    case SocketState::Connected:
        if (!text.isEmpty())
            write(text.toUtf8());
        return true;
    default:
        return false;
    }
}

bool SocketControl::SendData(SharedSlices slices)
{
    switch (m_state) {
    case SocketState::Resolving:
    case SocketState::Connecting:
        for (const SharedSlice& slice : slices)
            m_outgoingWhileConnecting.append(slice.data, slice.size);
        return true;
    case SocketState::Connected:
        if (!slices.empty())
            write(std::move(slices));
        return true;
    default:
        return false;
    }
}

void SocketControl::write(const QByteArray& bytes)
{
    auto* request = new SocketDetail::WriteRequest{{}, bytes, {}};
    request->request.data = request;
    // constData: data() would copy an array that is shared, as every sent array is.
    uv_buf_t buffer =
        uv_buf_init(const_cast<char*>(request->bytes.constData()), uint(request->bytes.size()));
    const int error = uv_write(&request->request, m_link->stream(), &buffer, 1,
                               SocketDetail::WriteRequest::onWritten);
    if (error < 0)
        delete request;
    finishWrite(error);
}

void SocketControl::write(SharedSlices slices)
{
    std::vector<uv_buf_t> buffers;
    buffers.reserve(slices.size());
    for (const SharedSlice& slice : slices)
        buffers.push_back(uv_buf_init(const_cast<char*>(slice.data), uint(slice.size)));
    auto* request = new SocketDetail::WriteRequest{{}, {}, std::move(slices)};
    request->request.data = request;
    // libuv keeps its own copy of the buffer list; the slices stay held by the request.
    const int error = uv_write(&request->request, m_link->stream(), buffers.data(),
                               uint(buffers.size()), SocketDetail::WriteRequest::onWritten);
    if (error < 0)
        delete request;
    finishWrite(error);
}

void SocketControl::finishWrite(int error)
{
    if (error == UV_EPIPE || error == UV_ECONNRESET)
        onPeerGone(true);
    else if (error < 0)
        onFailed(error);
    UvLoop::instance().scheduleRun();
}

void SocketControl::GetData(QString& text)
{
    text = std::exchange(m_received, {});
    m_receivedBytes = 0;
}

bool SocketControl::PauseReading()
{
    if (m_state != SocketState::Connected || !m_link)
        return false;
    if (m_readingPaused)
        return true;
    const int error = uv_read_stop(m_link->stream());
    if (error < 0) {
        onFailed(error);
        return false;
    }
    m_readingPaused = true;
    UvLoop::instance().scheduleRun();
    return true;
}

bool SocketControl::ResumeReading()
{
    if (m_state != SocketState::Connected || !m_link)
        return false;
    if (!m_readingPaused)
        return true;
    m_readingPaused = false;
    const int error = m_link->resumeReading();
    if (error < 0) {
        onFailed(error);
        return false;
    }
    UvLoop::instance().scheduleRun();
    return true;
}

void SocketControl::onReceived(const char* bytes, qsizetype length)
{
    const qsizetype heldBefore = m_decoder.pendingBytes();
    const QString text = m_decoder.decode(QByteArrayView(bytes, length));
    // Bytes of a character not yet whole are counted once it is delivered.
    m_receivedBytes += length + heldBefore - m_decoder.pendingBytes();
    if (text.isEmpty())
        return;
    m_received += text;
    queueDataArrival();
}

void SocketControl::onPeerGone(bool reset)
{
    if (m_state != SocketState::Connected)
        return;
    m_state = SocketState::PeerClosed;
    m_peerReset = reset;
    uv_read_stop(m_link->stream());
    m_receivedBytes += m_decoder.pendingBytes();
    const QString unfinished = m_decoder.finish();
    if (!unfinished.isEmpty()) {
        m_received += unfinished;
        queueDataArrival();
    }
    queueEvent([this] { raisePeerClosed(); });
}

void SocketControl::onFailed(int code)
{
    if (m_link) {
        m_link->closeNow();
        m_link = nullptr;
    }
    m_state = SocketState::Error;
    fail(uvSocketError(code));
    UvLoop::instance().scheduleRun();
}
