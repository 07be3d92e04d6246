// A connection's stream: what is sent, in order and without copies, what arrives, decoded, and
// the peer leaving or the stream failing.
#include "net/socket_link.h"

#include "net/uv_description.h"

#include <arpa/inet.h>

namespace SocketDetail {

// Keeps the memory of one write alive until libuv is done with it: write() fills either bytes or
// slices and leaves the other empty. onWritten frees it, so nothing may touch it after uv_write
// has succeeded.
struct WriteRequest {
    uv_write_t request{};
    QByteArray bytes;
    SharedSlices slices;

    static void onWritten(uv_write_t* request, int status)
    {
        auto* self = static_cast<WriteRequest*>(request->data);
        auto* link = Link::from(request->handle->data);
        // Closing the handle cancels the writes still queued, which is no failure to report. A
        // link that was released and is still flushing has no owner left to tell.
        if (status < 0 && status != UV_ECANCELED && link->owner) {
            if (status == UV_EPIPE || status == UV_ECONNRESET)
                link->owner->onPeerGone(true);
            else
                link->owner->onFailed(status);
        }
        delete self;
    }
};

} // namespace SocketDetail

// A made or accepted connection starts reading, with dead-peer detection on; a connection
// that cannot have either is closed with an error rather than kept half working.
void SocketControl::beginStream()
{
    // On failure onFailed drops m_link and sets the state to Error, which is why onAttemptDone
    // looks at the state again before it calls connectionMade.
    const int error = m_link->startReading();
    if (error < 0)
        onFailed(error);
}

qint64 SocketControl::QueuedBytes() const
{
    // Before there is a connection, libuv has no queue to ask; what waits is the UTF-8 text that
    // connectionMade will write.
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
            // A mapped address carries the IPv4 address in the last four of its 16 bytes, 12 to
            // 15.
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

// True means the text was taken, not that it was sent: a write that fails, even at once, is
// reported through onPeerGone or onFailed.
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
        // Copied here, because everything sent before the connection is made goes out as one
        // array; once connected, the slices are passed on as they are.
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
    // When uv_write itself fails, onWritten is never called, so the request has to be freed here.
    if (error < 0)
        delete request;
    finishWrite(error);
}

void SocketControl::write(SharedSlices slices)
{
    std::vector<uv_buf_t> buffers;
    buffers.reserve(slices.size());
    // The buffers are built before slices is moved into the request, as it must not be read after
    // that.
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

// Treats an error known at once as onWritten treats a later one. Either call can change the state,
// and onFailed also clears m_link, so callers must not rely on the link afterwards.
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
    fetched();
}

// Restarts reading that the read-ahead limit had stopped. If the caller has paused as well, only
// the flag is cleared, and ResumeReading does the restart; after the peer has left, nothing is
// restarted.
void SocketControl::fetched()
{
    if (!m_readAheadFull)
        return;
    m_readAheadFull = false;
    if (m_readingPaused || m_state != SocketState::Connected || !m_link)
        return;
    const int error = m_link->resumeReading();
    if (error < 0)
        onFailed(error);
    UvLoop::instance().scheduleRun();
}

// Reading can be stopped for two independent reasons, the caller's pause and a full read-ahead,
// and runs only while neither holds.
bool SocketControl::PauseReading()
{
    if (m_state != SocketState::Connected || !m_link)
        return false;
    if (m_readingPaused)
        return true;
    const int error = m_readAheadFull ? 0 : uv_read_stop(m_link->stream());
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
    // Still full: fetched() starts reading again once the text is taken.
    if (m_readAheadFull)
        return true;
    const int error = m_link->resumeReading();
    if (error < 0) {
        onFailed(error);
        return false;
    }
    UvLoop::instance().scheduleRun();
    return true;
}

void SocketControl::queueDataArrival()
{
    if (m_dataArrivalQueued)
        return;
    m_dataArrivalQueued = true;
    queueEvent([this] {
        // Cleared before the event is raised, so that text arriving from then on queues another
        // one. GetData may have emptied m_received in the meantime, and then there is nothing to
        // announce.
        m_dataArrivalQueued = false;
        if (m_received.isEmpty())
            return;
        raiseDataArrival();
    });
}

void SocketControl::onReceived(const char* bytes, qsizetype length)
{
    // For a three-byte character split two and one, the first read counts 2 + 0 - 2 = 0 and the
    // second 1 + 2 - 0 = 3.
    const qsizetype heldBefore = m_decoder.pendingBytes();
    const QString text = m_decoder.decode(QByteArrayView(bytes, length));
    // Bytes of a character not yet whole are counted once it is delivered.
    m_receivedBytes += length + heldBefore - m_decoder.pendingBytes();
    if (text.isEmpty())
        return;
    m_received += text;
    queueDataArrival();
    if (m_receivedBytes >= ReadAheadBytes && !m_readAheadFull && !m_readingPaused) {
        // Stopped inside the read callback, libuv reads no more of it in this pass.
        m_readAheadFull = true;
        if (const int error = uv_read_stop(m_link->stream()); error < 0)
            onFailed(error);
    }
}

void SocketControl::onPeerGone(bool reset)
{
    // A read and several writes may each report the same loss; only the first one counts.
    if (m_state != SocketState::Connected)
        return;
    m_state = SocketState::PeerClosed;
    m_peerReset = reset;
    uv_read_stop(m_link->stream());
    // An incomplete character at the end can no longer be completed, so the decoder gives up what
    // it holds. Its data arrival is queued ahead of the peer's closing.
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
        // closeNow clears the link's owner, so its remaining callbacks no longer reach this
        // object. The link deletes itself once closed, hence the pointer is dropped here.
        m_link->closeNow();
        m_link = nullptr;
    }
    m_state = SocketState::Error;
    fail(uvSocketError(code));
    UvLoop::instance().scheduleRun();
}
