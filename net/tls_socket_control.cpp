// A TLS socket's life and its stream: the client's handshake, records in and out, the session's
// end. The listener's side is in tls_listener.cpp.
#include "net/tls_socket_control.h"

#include "net/socket_link.h"
#include "net/tls_session.h"

TlsSocketControl::TlsSocketControl(gnutls_certificate_credentials_t serverCredentials, int index,
                                   QObject* parent)
    : SocketControl(index, parent), m_serverCredentials(serverCredentials)
{
}

TlsSocketControl::~TlsSocketControl()
{
    Close();
}

SocketMaker TlsSocketControl::Maker(gnutls_certificate_credentials_t serverCredentials)
{
    return [serverCredentials](int index) {
        return std::make_unique<TlsSocketControl>(serverCredentials, index);
    };
}

void TlsSocketControl::endSession()
{
    m_session.reset();
    m_handshaking = false;
    m_closeNotified = false;
    m_peerKeyHash.clear();
}

void TlsSocketControl::Close()
{
    // The peer learns that the text ends here, and is not cut short.
    if (m_session && !m_handshaking && State() == SocketState::Connected && link()) {
        m_session->close();
        flush();
    }
    endSession();
    for (TlsSocketControl* shaking : std::exchange(m_shaking, {}).keys())
        delete shaking;
    m_shakingPerHost.clear();
    m_handshakeDeadlines.clear();
    if (m_handshakeTimer)
        m_handshakeTimer->stop();
    SocketControl::Close();
}

void TlsSocketControl::Drop()
{
    endSession();
    SocketControl::Drop();
}

// The stream is made; the connection is, for the caller, still being made until the handshake
// is done. Text sent meanwhile waits, as while dialling.
void TlsSocketControl::connectionMade()
{
    m_session = TlsSession::client();
    if (!m_session) {
        failTls(SocketError::Tls::Handshake, SocketError::Cause::Other, GNUTLS_E_MEMORY_ERROR,
                QStringLiteral("No secure connection: TLS could not be set up"));
        return;
    }
    setState(SocketState::Connecting);
    m_handshaking = true;
    shakeHands({});
}

void TlsSocketControl::onReceived(const char* bytes, qsizetype length)
{
    if (!m_session)
        return;
    if (m_handshaking)
        shakeHands(QByteArrayView(bytes, length));
    else
        receive(QByteArrayView(bytes, length));
}

void TlsSocketControl::shakeHands(QByteArrayView incoming)
{
    const TlsSession::Progress progress = m_session->handshake(incoming);
    flush();
    if (progress == TlsSession::Progress::Again)
        return;
    if (progress == TlsSession::Progress::Failed) {
        const bool alert = m_session->alertReceived();
        if (!alert)
            m_session->alertFailure();
        failTls(SocketError::Tls::Handshake,
                alert ? SocketError::Cause::Reset : SocketError::Cause::Other, m_session->error(),
                QStringLiteral("No secure connection: ") + m_session->errorText());
        return;
    }
    handshakeDone();
}

void TlsSocketControl::handshakeDone()
{
    m_handshaking = false;
    if (m_listener) {
        // Read no further until an instance takes the connection over: nobody would hear it.
        uv_read_stop(link()->stream());
        m_listener->handshakeEnded(this, true);
        return;
    }
    m_peerKeyHash = m_session->peerKeyHash();
    SocketControl::connectionMade();
    if (m_session && m_session->hasKeptBytes())
        receive({});
}

void TlsSocketControl::receive(QByteArrayView incoming)
{
    const TlsSession::Progress progress =
        m_session->receive(incoming, [this](const char* plaintext, qsizetype length) {
            SocketControl::onReceived(plaintext, length);
        });
    if (!m_session)
        return;
    flush(); // the answer to a key update
    if (progress == TlsSession::Progress::Done) {
        m_closeNotified = true;
        SocketControl::onPeerGone(false);
    } else if (progress == TlsSession::Progress::Failed) {
        if (m_session->alertReceived()) {
            failTls(SocketError::Tls::Alert, SocketError::Cause::Reset, m_session->error(),
                    QStringLiteral("The peer ended the secure connection: ") +
                        m_session->errorText());
        } else {
            m_session->alertFailure();
            failTls(SocketError::Tls::BadRecord, SocketError::Cause::Other, m_session->error(),
                    QStringLiteral("The secure connection was garbled: ") + m_session->errorText());
        }
    }
}

// The stream ended under the session: in order only after the peer's close_notify, since an end
// without it may have cut the text short.
void TlsSocketControl::onPeerGone(bool reset)
{
    if (m_handshaking) {
        failTls(SocketError::Tls::Handshake, SocketError::Cause::Reset,
                GNUTLS_E_PREMATURE_TERMINATION,
                QStringLiteral("No secure connection: the peer closed the connection"));
        return;
    }
    SocketControl::onPeerGone(reset || !m_closeNotified);
}

void TlsSocketControl::onFailed(int code)
{
    const bool handshaking = m_handshaking;
    endSession();
    SocketControl::onFailed(code);
    if (handshaking && m_listener)
        m_listener->handshakeEnded(this, false);
}

// Closes the stream once the alert, if any, has gone, and raises the error, or for a connection
// a listener was shaking hands with, tells the listener.
void TlsSocketControl::failTls(SocketError::Tls kind, SocketError::Cause cause, int code,
                               const QString& description)
{
    const bool handshaking = m_handshaking;
    const bool hadSession = m_session != nullptr;
    flush();
    if (hadSession && !m_session)
        return; // the write failed and has ended the session already
    endSession();
    if (SocketDetail::Link* stream = takeLink())
        stream->release();
    setState(SocketState::Error);
    if (handshaking && m_listener) {
        m_listener->handshakeEnded(this, false);
    } else {
        fail({cause, code, QString::fromUtf8(gnutls_strerror_name(code)), description, kind});
    }
    UvLoop::instance().scheduleRun();
}

void TlsSocketControl::write(const QByteArray& bytes)
{
    if (!m_session)
        return;
    if (!m_session->send(bytes.constData(), bytes.size()))
        return failTls(SocketError::Tls::BadRecord, SocketError::Cause::Other, m_session->error(),
                       QStringLiteral("The secure connection failed: ") + m_session->errorText());
    flush();
}

// A record for each slice would cost a chat line of 40 bytes half as much again on the wire
// and ten times the time: the slices are sealed in full records, all in one write.
void TlsSocketControl::write(SharedSlices slices)
{
    if (!m_session)
        return;
    if (!m_session->send(slices))
        return failTls(SocketError::Tls::BadRecord, SocketError::Cause::Other, m_session->error(),
                       QStringLiteral("The secure connection failed: ") + m_session->errorText());
    flush();
}

void TlsSocketControl::flush()
{
    if (!m_session || !m_session->hasOutput())
        return;
    QByteArray records = m_session->takeOutput();
    if (link())
        SocketControl::write(records);
}
