// A TLS listener: each accepted connection shakes hands first, on an instance of its own, and
// only a finished handshake is offered by ConnectionRequest, for Accept to take the session
// over onto the instance the caller chose.
#include "net/socket_link.h"
#include "net/tls_session.h"
#include "net/tls_socket_control.h"
#include "net/uv_description.h"

#include <QPointer>

using SocketDetail::Link;

namespace {
// Connections whose handshake is done, offered through ConnectionRequest until an instance
// takes one over with Accept. Each holds its stream and its session.
QHash<quint64, TlsSocketControl*> shakenRequests;
quint64 lastRequestId = 0;
} // namespace

bool TlsSocketControl::Listen()
{
    if (!m_serverCredentials) {
        Close();
        setState(SocketState::Error);
        fail(adapterError(QStringLiteral("A TLS listener needs a certificate and key")));
        return false;
    }
    return SocketControl::Listen();
}

void TlsSocketControl::offerConnection(Link* link)
{
    auto* shaking = new TlsSocketControl(m_serverCredentials);
    shaking->m_session = TlsSession::server(m_serverCredentials);
    if (!shaking->m_session) {
        delete shaking;
        link->closeNow();
        UvLoop::instance().scheduleRun();
        return;
    }
    const QByteArray host = link->peerHost().key();
    m_shaking.insert(shaking, host);
    ++m_shakingPerHost[host];
    shaking->m_listener = this;
    shaking->m_handshaking = true;
    shaking->m_shakeSerial = ++m_lastShakeSerial;
    m_handshakeDeadlines.push_back(
        {ShakeClock::now() + std::chrono::milliseconds(HandshakeTimeoutMs), shaking,
         shaking->m_shakeSerial});
    if (!m_handshakeTimer) {
        m_handshakeTimer = std::make_unique<QTimer>();
        m_handshakeTimer->setSingleShot(true);
        connect(m_handshakeTimer.get(), &QTimer::timeout, this,
                &TlsSocketControl::dropLateHandshakes);
    }
    if (!m_handshakeTimer->isActive())
        m_handshakeTimer->start(HandshakeTimeoutMs);
    shaking->adopt(link);
}

// One timer for all the handshakes under way, not one each: the event loop's timers are kept in
// a sorted list, and a flood of connections that never shake hands made adding and removing
// their timers the loop's largest cost. The deadlines come in the order the connections did.
void TlsSocketControl::dropLateHandshakes()
{
    const auto now = ShakeClock::now();
    while (!m_handshakeDeadlines.isEmpty() && m_handshakeDeadlines.first().due <= now) {
        const HandshakeDeadline late = m_handshakeDeadlines.takeFirst();
        // Gone already, or a later connection where it was.
        if (m_shaking.contains(late.shaking) && late.shaking->m_shakeSerial == late.serial)
            handshakeEnded(late.shaking, false);
    }
    if (!m_handshakeDeadlines.isEmpty()) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(m_handshakeDeadlines.first().due - now);
        m_handshakeTimer->start(int(wait.count()));
    }
}

void TlsSocketControl::forget(TlsSocketControl* shaking)
{
    const auto found = m_shaking.find(shaking);
    if (found == m_shaking.end())
        return;
    const auto count = m_shakingPerHost.find(found.value());
    if (--count.value() == 0)
        m_shakingPerHost.erase(count);
    m_shaking.erase(found);
}

int TlsSocketControl::HandshakesFrom(const PeerHost& host) const
{
    return m_shakingPerHost.value(host.key());
}

// Called from within the shaking instance's own stream callbacks: it is deleted later, not here.
void TlsSocketControl::handshakeEnded(TlsSocketControl* shaking, bool done)
{
    if (!m_shaking.contains(shaking))
        return;
    forget(shaking);
    if (!done) {
        shaking->Drop();
        shaking->deleteLater();
        UvLoop::instance().scheduleRun();
        return;
    }
    const quint64 requestID = ++lastRequestId;
    shakenRequests.insert(requestID, shaking);
    const QPointer<TlsSocketControl> listener(this);
    const quint64 listening = generation();
    QMetaObject::invokeMethod(
        &UvLoop::instance(),
        [listener, listening, requestID] {
            if (listener && listener->generation() == listening)
                listener->raiseConnectionRequest(requestID);
            // Nobody took it: the session ends in order and nothing is left behind.
            if (TlsSocketControl* unclaimed = shakenRequests.take(requestID)) {
                delete unclaimed;
                UvLoop::instance().scheduleRun();
            }
        },
        Qt::QueuedConnection);
}

void TlsSocketControl::Accept(quint64 requestID)
{
    Close();
    TlsSocketControl* shaken = shakenRequests.take(requestID);
    if (!shaken) {
        setState(SocketState::Error);
        fail(adapterError(QStringLiteral("No such connection request")));
        return;
    }
    m_session = std::move(shaken->m_session);
    Link* stream = shaken->takeLink();
    delete shaken;
    adopt(stream);
    if (m_session && m_session->hasKeptBytes())
        receive({});
}

PeerHost TlsSocketControl::RequestHost(quint64 requestID) const
{
    const TlsSocketControl* shaken = shakenRequests.value(requestID);
    return shaken && shaken->link() ? shaken->link()->peerHost() : PeerHost();
}

// The word goes out sealed, then the session and the connection end in order.
void TlsSocketControl::Refuse(quint64 requestID, const QString& text)
{
    if (TlsSocketControl* shaken = shakenRequests.take(requestID)) {
        shaken->SendData(text);
        delete shaken;
        UvLoop::instance().scheduleRun();
    }
}
