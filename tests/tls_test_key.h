/*
 * Generates a new key and self-signed certificate with GnuTLS for each object and loads both into
 * certificate credentials. The constructor works in dependency order: key, certificate, signature,
 * credentials, then the hash of the public key. A GnuTLS failure ends the process through check(),
 * so a constructed object is complete. The object owns its handles until it is destroyed, so it
 * must outlive the sessions that use credentials().
 */
#pragma once

// A throwaway ECDSA P-256 key and self-signed certificate for TLS tests and benchmarks, as
// GnuTLS credentials, with the SHA-256 of its public key and both in PEM for outside tools.

#include <QByteArray>
#include <QtGlobal>
#include <ctime>
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

class TlsTestKey {
public:
    TlsTestKey()
    {
        check(gnutls_x509_privkey_init(&m_key));
        check(gnutls_x509_privkey_generate(m_key, GNUTLS_PK_ECDSA,
                                           GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
        check(gnutls_x509_crt_init(&m_certificate));
        const unsigned char serial = 1;
        check(gnutls_x509_crt_set_version(m_certificate, 3));
        check(gnutls_x509_crt_set_serial(m_certificate, &serial, sizeof serial));
        const time_t now = time(nullptr);
        // Valid from an hour ago until a day ahead (3600 and 86400 seconds), so a small clock
        // difference does not make the certificate premature.
        check(gnutls_x509_crt_set_activation_time(m_certificate, now - 3600));
        check(gnutls_x509_crt_set_expiration_time(m_certificate, now + 86400));
        check(gnutls_x509_crt_set_dn(m_certificate, "CN=quillmoor-test", nullptr));
        check(gnutls_x509_crt_set_key(m_certificate, m_key));
        // The certificate is passed as its own issuer, which makes it self-signed; signing comes
        // last because the signature covers the fields set above.
        check(gnutls_x509_crt_sign2(m_certificate, m_certificate, m_key, GNUTLS_DIG_SHA256, 0));
        check(gnutls_certificate_allocate_credentials(&m_credentials));
        check(gnutls_certificate_set_x509_key(m_credentials, &m_certificate, 1, m_key));

        gnutls_pubkey_t publicKey = nullptr;
        check(gnutls_pubkey_init(&publicKey));
        check(gnutls_pubkey_import_x509(publicKey, m_certificate, 0));
        gnutls_datum_t spki{};
        check(gnutls_pubkey_export2(publicKey, GNUTLS_X509_FMT_DER, &spki));
        m_keyHash.resize(32);
        // The hash covers the DER-encoded SubjectPublicKeyInfo, not the whole certificate; SHA-256
        // fills exactly the 32 bytes reserved above.
        check(gnutls_hash_fast(GNUTLS_DIG_SHA256, spki.data, spki.size, m_keyHash.data()));
        gnutls_free(spki.data);
        gnutls_pubkey_deinit(publicKey);
    }

    ~TlsTestKey()
    {
        gnutls_certificate_free_credentials(m_credentials);
        gnutls_x509_crt_deinit(m_certificate);
        gnutls_x509_privkey_deinit(m_key);
    }

    // A copy would free the same GnuTLS handles twice.
    TlsTestKey(const TlsTestKey&) = delete;
    TlsTestKey& operator=(const TlsTestKey&) = delete;

    gnutls_certificate_credentials_t credentials() const { return m_credentials; }
    const QByteArray& keyHash() const { return m_keyHash; }

    QByteArray certificatePem() const
    {
        gnutls_datum_t pem{};
        check(gnutls_x509_crt_export2(m_certificate, GNUTLS_X509_FMT_PEM, &pem));
        return take(pem);
    }

    QByteArray keyPem() const
    {
        gnutls_datum_t pem{};
        check(gnutls_x509_privkey_export2(m_key, GNUTLS_X509_FMT_PEM, &pem));
        return take(pem);
    }

private:
    static void check(int result)
    {
        if (result < 0)
            qFatal("GnuTLS: %s", gnutls_strerror(result));
    }

    // Copies the bytes GnuTLS allocated, then frees them, so the caller's datum must not be used
    // afterwards.
    static QByteArray take(gnutls_datum_t& datum)
    {
        QByteArray bytes(reinterpret_cast<const char*>(datum.data), qsizetype(datum.size));
        gnutls_free(datum.data);
        return bytes;
    }

    gnutls_x509_privkey_t m_key = nullptr;
    gnutls_x509_crt_t m_certificate = nullptr;
    gnutls_certificate_credentials_t m_credentials = nullptr;
    QByteArray m_keyHash;
};
