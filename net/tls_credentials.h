#pragma once

#include "net/gnutls_handles.h"

#include <QByteArray>
#include <QString>

#include <memory>

struct KeyLoad;

// The server's own key and its self-signed certificate, ready to serve TLS 1.3. Clients know a
// server by this key alone (see net/key_code.h), so the key is made once and kept; the
// certificate around it may be made anew at any time.
//
// In a folder, the key is key.pem (PKCS #8, unencrypted) and the certificate certificate.pem,
// both PEM and mode 0600, the folder 0700.
class TlsServerKey {
public:
    // A new ECDSA P-256 key and its certificate, in memory only. Null only when GnuTLS fails.
    static std::shared_ptr<TlsServerKey> Generate();
    // The key kept in the folder, made and written there if the folder holds neither file. A key
    // file that cannot be read, or a certificate for another key, is an error, and nothing is
    // written: replacing a key would make every client that knows this server refuse it. A
    // missing or expired certificate beside a good key is made anew from the key.
    static KeyLoad LoadOrCreate(const QString& folder);
    // Where a server keeps its key: systemd's $STATE_DIRECTORY when the unit sets
    // StateDirectory= (its first folder where it names several), so a service keeps its key
    // across restarts without a home folder; otherwise this user's data folder
    // ($XDG_DATA_HOME/quillmoor, net/data_folder.h).
    static QString DefaultFolder();

    TlsServerKey(const TlsServerKey&) = delete;
    TlsServerKey& operator=(const TlsServerKey&) = delete;
    ~TlsServerKey();

    // The key and certificate for gnutls_credentials_set(); owned by this object, and alive for
    // as long as it is.
    gnutls_certificate_credentials_t credentials() const { return m_credentials.get(); }
    // The public key as a SubjectPublicKeyInfo, DER.
    QByteArray PublicKeyDer() const { return m_publicKeyDer; }

private:
    static std::shared_ptr<TlsServerKey> generate(QString* error);
    // As the files keep them; empty only when GnuTLS fails.
    QByteArray KeyPem() const;
    QByteArray CertificatePem() const;
    static std::shared_ptr<TlsServerKey> assemble(X509PrivateKey key, X509Certificate certificate,
                                                  QString* error);
    TlsServerKey(X509PrivateKey key, X509Certificate certificate,
                 CertificateCredentials credentials, QByteArray publicKeyDer);

    X509PrivateKey m_key;
    X509Certificate m_certificate;
    CertificateCredentials m_credentials;
    QByteArray m_publicKeyDer;
};

struct KeyLoad {
    std::shared_ptr<TlsServerKey> key; // null on error
    QString error;                     // what went wrong, which file, and what to do
    bool created = false;              // a new key was made and written
};
