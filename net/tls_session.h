#pragma once

#include "net/shared_slice.h"
#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <functional>
#include <gnutls/gnutls.h>
#include <memory>

// One TLS 1.3 session driven through memory: ciphertext read off the stream is handed in, and
// what the session has to write is collected for one write on the stream. Nothing here blocks
// or touches a descriptor. No renegotiation, compression or session tickets: TLS 1.3 has the
// first two not at all, and tickets are never issued or used.
class TlsSession {
public:
    enum class Progress { Again, Done, Failed };

    // A server session presents the certificate of credentials; a client session verifies
    // nothing, since a client trusts a server by the hash of its key.
    static std::unique_ptr<TlsSession> server(gnutls_certificate_credentials_t credentials);
    static std::unique_ptr<TlsSession> client();
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Takes bytes towards the handshake. Once Done, what arrived after the handshake is kept for
    // receive() to decrypt; once Failed, error() says why.
    Progress handshake(QByteArrayView incoming);
    // Decrypts incoming, and any bytes kept from the handshake, handing each piece of plaintext
    // to deliver. Again while the session goes on; Done once the peer closed it in order.
    Progress receive(QByteArrayView incoming,
                     const std::function<void(const char*, qsizetype)>& deliver);
    bool hasKeptBytes() const { return !m_kept.isEmpty(); }
    // Seals bytes as records for output(); false when the session cannot.
    bool send(const char* bytes, qsizetype length);
    // The same for slices in order, in as few records as they fill: short slices are gathered,
    // and a long one is sealed where it lies.
    bool send(const SharedSlices& slices);
    // Adds the close_notify alert to output().
    void close();
    // Adds the alert that tells the peer why the session failed to output().
    void alertFailure();
    // What the session has written since the last call: one write for the stream.
    QByteArray takeOutput() { return std::exchange(m_output, {}); }
    bool hasOutput() const { return !m_output.isEmpty(); }
    // GnuTLS's code for the latest failure; alertReceived tells a fatal alert from the peer.
    int error() const { return m_error; }
    bool alertReceived() const { return m_error == GNUTLS_E_FATAL_ALERT_RECEIVED; }
    // GnuTLS's words for it: the alert's name for an alert.
    QString errorText() const;
    // SHA-256 of the peer's SubjectPublicKeyInfo (DER), once the handshake is done; empty when
    // the peer showed no certificate.
    QByteArray peerKeyHash() const;

private:
    explicit TlsSession(gnutls_session_t session);
    static ssize_t pull(gnutls_transport_ptr_t self, void* into, size_t size);
    static ssize_t push(gnutls_transport_ptr_t self, const void* bytes, size_t size);
    void offer(QByteArrayView incoming);
    void keepRest();

    gnutls_session_t m_session;
    QByteArrayView m_incoming; // what pull hands out, valid during one call in
    QByteArray m_joined;       // kept bytes and new ones, while they are read together
    QByteArray m_kept;         // arrived after the handshake, not yet decrypted
    QByteArray m_output;
    int m_error = 0;
};
