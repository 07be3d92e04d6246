/*
 * Gets the DER bytes of a certificate's public key. The overload for bytes parses them into a
 * handle and passes it to the other, which loads the key and exports it. Both give an empty array
 * on failure.
 */
#include "net/certificate_key.h"

QByteArray CertificatePublicKeyDer(gnutls_x509_crt_t certificate, QString* error)
{
    gnutls_pubkey_t raw = nullptr;
    int code = gnutls_pubkey_init(&raw);
    // Takes ownership before the import, so each return below frees the handle; after a failed
    // init it holds null and frees nothing.
    const PublicKey key(code < 0 ? nullptr : raw);
    gnutls_datum_t der{};
    if (code >= 0)
        code = gnutls_pubkey_import_x509(raw, certificate, 0);
    if (code >= 0)
        code = gnutls_pubkey_export2(raw, GNUTLS_X509_FMT_DER, &der);
    if (code < 0) {
        *error = GnutlsError("GnuTLS could not take the public key from the certificate", code);
        return {};
    }
    // GnuTLS allocated der.data, so the bytes are copied before it is freed.
    QByteArray bytes(reinterpret_cast<const char*>(der.data), der.size);
    gnutls_free(der.data);
    return bytes;
}

QByteArray CertificatePublicKeyDer(const QByteArray& certificateDer)
{
    gnutls_x509_crt_t raw = nullptr;
    if (gnutls_x509_crt_init(&raw) < 0)
        return {};
    const X509Certificate certificate(raw);
    const gnutls_datum_t data{
        reinterpret_cast<unsigned char*>(const_cast<char*>(certificateDer.constData())),
        static_cast<unsigned>(certificateDer.size())};
    if (gnutls_x509_crt_import(raw, &data, GNUTLS_X509_FMT_DER) < 0)
        return {};
    QString error;
    return CertificatePublicKeyDer(raw, &error);
}
