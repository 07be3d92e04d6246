/*
 * Joins sockets to each other within one process, without descriptors or a real network. A dialing
 * socket looks up the listener by port, files a request under a number and queues the request
 * event on the listener, whose handler claims it through Accept() or Refuse(). From then on bytes
 * pass straight from the sender into the other end's buffers, and closing one end tells the other
 * directly. State changes at once, but errors, arrivals and closes are raised later from the event
 * loop, so a socket can be ahead of the events it has yet to deliver.
 */
#include "support/memory_socket.h"

#include "net/uv_description.h"

#include <QCoreApplication>
#include <QEvent>
#include <cstdio>
#include <uv.h>

// The maker and the sockets it makes refer back to this network, so it has to outlive them.
SocketMaker MemoryNetwork::Maker()
{
    return [this](int index) { return std::make_unique<MemorySocket>(*this, index); };
}

MemorySocket::MemorySocket(MemoryNetwork& network, int index, QObject* parent)
    : Socket(index, parent), m_network(network)
{
}

MemorySocket::~MemorySocket()
{
    // Takes the socket out of the listeners and clears the peer's pointer to it, so that neither
    // is left pointing at a destroyed socket.
    Close();
}

namespace {
// One of a socket's events, raised when the loop delivers it: posted as one allocation, where a
// queued call makes two.
class RaiseEvent : public QEvent {
public:
    RaiseEvent() : QEvent(type()) {}
    static Type type()
    {
        // registerEventType() gives a new number on each call; the static keeps one for event() to
        // recognise.
        static const Type registered = Type(registerEventType());
        return registered;
    }
    virtual void raise() = 0;
};

template <typename Raise> class RaiseEventOf : public RaiseEvent {
public:
    explicit RaiseEventOf(Raise raise) : m_raise(std::move(raise)) {}
    void raise() override { m_raise(); }

private:
    Raise m_raise;
};
} // namespace

// Ties the event to the present generation. end() raises the number, so an event queued at
// generation 3 does nothing once a Close() has made it 4.
template <typename Raise> void MemorySocket::queueEvent(Raise raise)
{
    const quint64 generation = m_generation;
    auto checked = [this, generation, raise] {
        if (generation == m_generation)
            raise();
    };
    QCoreApplication::postEvent(this, new RaiseEventOf<decltype(checked)>(std::move(checked)));
}

bool MemorySocket::event(QEvent* event)
{
    if (event->type() != RaiseEvent::type())
        return Socket::event(event);
    static_cast<RaiseEvent*>(event)->raise();
    return true;
}

// Callers run Close() first: the error is then queued under the new generation, where a later
// Close() would cancel it.
void MemorySocket::fail(const SocketError& error)
{
    m_state = SocketState::Error;
    m_lastError = error;
    queueEvent([this, error] { raiseError(error); });
}

void MemorySocket::Connect()
{
    Close();
    if (RemotePort == 0) {
        fail(invalidPort());
        return;
    }
    MemorySocket* listener = m_network.m_listeners.value(RemotePort);
    if (!listener) {
        fail(uvSocketError(UV_ECONNREFUSED));
        return;
    }
    m_state = SocketState::Connecting;
    m_localPort = m_network.nextPort();
    LocalPort = m_localPort;
    const quint64 requestID = ++m_network.m_lastRequest;
    m_network.m_requests.insert(requestID, this);
    // The queued call holds the network and the request number, not the dialer, which may be
    // destroyed before the loop gets there.
    MemoryNetwork& network = m_network;
    listener->queueEvent([listener, &network, requestID] {
        // Accept() or Refuse() must claim the request before this returns; whatever is still filed
        // afterwards counts as unclaimed.
        listener->raiseConnectionRequest(requestID);
        // Nobody took it: the dialer sees a close, as from a real listener.
        if (const QPointer<MemorySocket> unclaimed = network.m_requests.take(requestID)) {
            // peerGone() reports a close only for a connected socket.
            unclaimed->m_state = SocketState::Connected;
            unclaimed->peerGone(false);
        }
    });
}

bool MemorySocket::Listen()
{
    // Also gives up this socket's own listener entry, so listening again on the same port does not
    // collide with itself.
    Close();
    if (LocalPort == 0)
        LocalPort = m_network.nextPort();
    if (m_network.m_listeners.contains(LocalPort)) {
        fail(uvSocketError(UV_EADDRINUSE));
        return false;
    }
    m_network.m_listeners.insert(LocalPort, this);
    m_state = SocketState::Listening;
    return true;
}

// The dialer is answered with the text, then the connection ends in order.
void MemorySocket::Refuse(quint64 requestID, const QString& text)
{
    const QPointer<MemorySocket> dialer = m_network.m_requests.take(requestID);
    if (!dialer || dialer->m_state != SocketState::Connecting)
        return;
    dialer->m_state = SocketState::Connected;
    dialer->m_outgoingWhileConnecting.clear();
    // Queued ahead of the text and the close, so the dialer sees Connected, then the data, then
    // the end.
    dialer->queueEvent([dialer = dialer.data()] { emit dialer->Connected(dialer->Index()); });
    dialer->take(text.toUtf8());
    dialer->peerGone(false);
}

void MemorySocket::Accept(quint64 requestID)
{
    Close();
    const QPointer<MemorySocket> dialer = m_network.m_requests.take(requestID);
    if (!dialer || dialer->m_state != SocketState::Connecting) {
        fail(adapterError(QStringLiteral("No such connection request")));
        return;
    }
    m_peer = dialer;
    // The dialer's PeerAddress() then shows the port it dialed.
    m_localPort = dialer->RemotePort;
    m_state = SocketState::Connected;
    dialer->m_peer = this;
    dialer->m_state = SocketState::Connected;
    // Both states are already Connected here; take() would discard the bytes otherwise.
    take(std::exchange(dialer->m_outgoingWhileConnecting, {}));
    dialer->queueEvent([dialer = dialer.data()] { emit dialer->Connected(dialer->Index()); });
}

bool MemorySocket::SendData(const QString& text)
{
    return SendBytes(text.toUtf8());
}

bool MemorySocket::SendData(SharedSlices slices)
{
    if (m_state != SocketState::Connecting && m_state != SocketState::Connected)
        return false;
    // One slice after the other is the same stream as all of them at once.
    for (const SharedSlice& slice : slices)
        SendBytes(QByteArrayView(slice.data, slice.size));
    return true;
}

bool MemorySocket::SendBytes(QByteArrayView bytes)
{
    switch (m_state) {
    case SocketState::Connecting:
        m_outgoingWhileConnecting += bytes;
        return true;
    case SocketState::Connected:
        if (m_peer)
            m_peer->take(bytes);
        return true;
    default:
        return false;
    }
}

void MemorySocket::take(QByteArrayView bytes)
{
    if (bytes.isEmpty() || m_state != SocketState::Connected)
        return;
    // A paused socket still accepts everything; the bytes wait undecoded, in order, and the sender
    // notices nothing.
    if (m_readingPaused)
        m_heldWhilePaused += bytes;
    else
        decode(bytes);
}

void MemorySocket::decode(QByteArrayView bytes)
{
    if (m_keepsBytes) {
        m_bytesKept += bytes;
        return;
    }
    const QString text = m_decoder.decode(bytes);
    // The decoder may hold back an unfinished end of a chunk; peerGone() collects it with
    // finish().
    if (text.isEmpty())
        return;
    m_received += text;
    queueDataArrival();
}

// Keeps at most one arrival queued: "ab" and "cd" taken before the loop runs give one event, with
// "abcd" to read.
void MemorySocket::queueDataArrival()
{
    if (m_dataArrivalQueued)
        return;
    m_dataArrivalQueued = true;
    queueEvent([this] {
        // Cleared before raising, so that data taken during the handler queues an arrival of its
        // own.
        m_dataArrivalQueued = false;
        if (!m_received.isEmpty())
            raiseDataArrival();
    });
}

void MemorySocket::GetData(QString& text)
{
    text = std::exchange(m_received, {});
}

bool MemorySocket::PauseReading()
{
    if (m_state != SocketState::Connected)
        return false;
    m_readingPaused = true;
    return true;
}

bool MemorySocket::ResumeReading()
{
    if (m_state != SocketState::Connected)
        return false;
    m_readingPaused = false;
    decode(std::exchange(m_heldWhilePaused, {}));
    return true;
}

void MemorySocket::peerGone(bool reset)
{
    m_peer = nullptr;
    if (m_state != SocketState::Connected)
        return;
    m_state = SocketState::PeerClosed;
    m_peerReset = reset;
    // What the peer sent before it went is read first, unless it reset.
    if (!reset)
        decode(std::exchange(m_heldWhilePaused, {}));
    const QString unfinished = m_decoder.finish();
    if (!unfinished.isEmpty()) {
        m_received += unfinished;
        queueDataArrival();
    }
    // Queued after any arrival above, so the handler can read the last text before it hears of the
    // close.
    queueEvent([this] { raisePeerClosed(); });
}

// Close() and Drop() differ only in what the peer is told. The closing socket raises no event of
// its own.
void MemorySocket::end(bool reset)
{
    if (m_peer)
        m_peer->peerGone(reset);
    m_peer = nullptr;
    if (m_state == SocketState::Listening && m_network.m_listeners.value(LocalPort) == this)
        m_network.m_listeners.remove(LocalPort);
    ++m_generation;
    m_state = SocketState::Closed;
    m_outgoingWhileConnecting.clear();
    m_heldWhilePaused.clear();
    m_readingPaused = false;
    m_decoder = WireDecoder();
    m_received.clear();
    m_bytesKept.clear();
    // The generation change cancelled the event that would have cleared this; left set, it would
    // block every later arrival.
    m_dataArrivalQueued = false;
    m_peerReset = false;
}

void MemorySocket::Close()
{
    end(false);
}

void MemorySocket::Drop()
{
    end(true);
}

qint64 MemorySocket::QueuedBytes() const
{
    // Once connected, bytes go to the peer at once, so only those sent while connecting can be
    // waiting.
    return m_state == SocketState::Connecting ? m_outgoingWhileConnecting.size() : 0;
}

QString MemorySocket::PeerAddress() const
{
    if (!m_peer)
        return {};
    // Written out and taken in one piece: every connection is asked for it.
    char address[32];
    std::snprintf(address, sizeof address, "127.0.0.1:%d", m_peer->m_localPort);
    return QString::fromLatin1(address);
}
