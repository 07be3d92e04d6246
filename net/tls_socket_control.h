#pragma once

#include "net/socket_control.h"

#include <QHash>
#include <QList>
#include <QTimer>
#include <chrono>
#include <gnutls/gnutls.h>
#include <memory>

class TlsSession;

// The libuv adapter with TLS 1.3 over its stream: a client connection, a listener, or an
// accepted connection. Connect raises Connected once the handshake is done, and PeerKeyHash then
// gives the server's key for the client to pin. A listener shakes hands with each connection
// before it raises ConnectionRequest, so that what the chat sees is a secure connection; one
// whose handshake does not finish in time is dropped unseen. Dialling, keepalive, read-ahead,
// pausing and the descriptor reserve are the plain adapter's.
class TlsSocketControl : public SocketControl {
    Q_OBJECT
public:
    static constexpr int DefaultHandshakeTimeoutMs = 10000;

    // serverCredentials: the certificate and key a listener and its accepted connections
    // present, owned by the caller for as long as any instance uses them; nullptr for a client.
    explicit TlsSocketControl(gnutls_certificate_credentials_t serverCredentials = nullptr,
                              int index = 0, QObject* parent = nullptr);
    ~TlsSocketControl() override;

    // Makes TLS sockets for the chat objects that are given a maker.
    static SocketMaker Maker(gnutls_certificate_credentials_t serverCredentials = nullptr);

    // How long a connection a listener took may take to finish its handshake.
    int HandshakeTimeoutMs = DefaultHandshakeTimeoutMs;

    bool Listen() override;
    void Accept(quint64 requestID) override;
    PeerHost RequestHost(quint64 requestID) const override;
    void Refuse(quint64 requestID, const QString& text) override;
    void Close() override;
    void Drop() override;
    QByteArray PeerKeyHash() const override { return m_peerKeyHash; }
    int HandshakesFrom(const PeerHost& host) const override;

protected:
    void onReceived(const char* bytes, qsizetype length) override;
    void onPeerGone(bool reset) override;
    void onFailed(int code) override;
    void write(const QByteArray& bytes) override;
    void write(SharedSlices slices) override;
    void connectionMade() override;
    void offerConnection(SocketDetail::Link* link) override;

private:
    void shakeHands(QByteArrayView incoming);
    void handshakeDone();
    void receive(QByteArrayView incoming);
    void flush();
    void failTls(SocketError::Tls kind, SocketError::Cause cause, int code,
                 const QString& description);
    void endSession();
    // A listener's side of a connection it shook hands with.
    void handshakeEnded(TlsSocketControl* shaking, bool done);
    void forget(TlsSocketControl* shaking);
    void dropLateHandshakes();

    gnutls_certificate_credentials_t m_serverCredentials;
    std::unique_ptr<TlsSession> m_session;
    bool m_handshaking = false;
    bool m_closeNotified = false; // the peer ended the session in order
    QByteArray m_peerKeyHash;
    // A connection a listener is shaking hands with tells the listener how it went.
    TlsSocketControl* m_listener = nullptr;
    // A listener's connections still in their handshake, and their count per host.
    QHash<TlsSocketControl*, QByteArray> m_shaking;
    QHash<QByteArray, int> m_shakingPerHost;
    // When each of them is out of time, oldest first; the serial tells a connection from a later
    // one made where a gone one was.
    using ShakeClock = std::chrono::steady_clock;
    struct HandshakeDeadline {
        ShakeClock::time_point due;
        TlsSocketControl* shaking;
        quint64 serial;
    };
    QList<HandshakeDeadline> m_handshakeDeadlines; // no allocation until used
    std::unique_ptr<QTimer> m_handshakeTimer;      // a listener's, made with its first connection
    quint64 m_lastShakeSerial = 0;
    quint64 m_shakeSerial = 0; // of a connection being shaken hands with
};
