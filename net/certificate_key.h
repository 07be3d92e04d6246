#pragma once

#include "net/gnutls_handles.h"

#include <QByteArray>
#include <QString>

// The public key a certificate carries, as a SubjectPublicKeyInfo in DER: what a client hashes
// (net/key_code.h) to know the server, whatever certificate the key comes in.
QByteArray CertificatePublicKeyDer(gnutls_x509_crt_t certificate, QString* error);
// The same from a certificate in DER, as a TLS session gives the peer's; empty when it is not
// one.
QByteArray CertificatePublicKeyDer(const QByteArray& certificateDer);
