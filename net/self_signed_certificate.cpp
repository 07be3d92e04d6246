/*
 * Builds an X.509 certificate for a given private key and signs it with that same key. The fields
 * are set one after another on a fresh handle and the signature comes last; any failure gives an
 * empty handle and fills the error text. The server variant only chooses the validity period.
 */
#include "net/self_signed_certificate.h"

#include <array>
#include <cstring>

namespace {

constexpr char CommonName[] = "Quillmoor Chat";
constexpr std::time_t Day = 24 * 60 * 60;

} // namespace

X509Certificate MakeSelfSignedCertificate(gnutls_x509_privkey_t key, std::time_t activation,
                                          std::time_t expiration, QString* error)
{
    gnutls_x509_crt_t raw = nullptr;
    if (const int code = gnutls_x509_crt_init(&raw); code < 0) {
        *error = GnutlsError("GnuTLS could not start a certificate", code);
        return {};
    }
    X509Certificate certificate(raw);

    // Sixteen random bytes, the first one's top bit clear: a serial number must be positive.
    std::array<unsigned char, 16> serial{};
    if (const int code = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size()); code < 0) {
        *error = GnutlsError("GnuTLS could not draw a serial number", code);
        return {};
    }
    // The first byte ends up between 0x40 and 0x7f: 0xff becomes 0x7f and 0x00 becomes 0x40. It is
    // never zero, so the serial number keeps its full sixteen bytes.
    serial[0] = (serial[0] & 0x7f) | 0x40;

    const unsigned keyUsage = GNUTLS_KEY_DIGITAL_SIGNATURE;
    // Version 3 is needed for the extensions set below, basic constraints and key usage. From here
    // each step runs only if those before it succeeded, so code keeps the first failure.
    int code = gnutls_x509_crt_set_version(raw, 3);
    if (code >= 0)
        code = gnutls_x509_crt_set_serial(raw, serial.data(), serial.size());
    if (code >= 0)
        code = gnutls_x509_crt_set_dn_by_oid(raw, GNUTLS_OID_X520_COMMON_NAME, 0, CommonName,
                                             std::strlen(CommonName));
    if (code >= 0)
        code = gnutls_x509_crt_set_key(raw, key);
    if (code >= 0)
        code = gnutls_x509_crt_set_activation_time(raw, activation);
    if (code >= 0)
        code = gnutls_x509_crt_set_expiration_time(raw, expiration);
    // 0 marks a certificate that is not an authority, and -1 leaves out the path length limit.
    if (code >= 0)
        code = gnutls_x509_crt_set_basic_constraints(raw, 0, -1);
    if (code >= 0)
        code = gnutls_x509_crt_set_key_usage(raw, keyUsage);
    // The signature covers every field, so nothing may be set after it. Passing the certificate as
    // its own issuer makes issuer and subject the same.
    if (code >= 0)
        code = gnutls_x509_crt_sign2(raw, raw, key, GNUTLS_DIG_SHA256, 0);
    if (code < 0) {
        *error = GnutlsError("GnuTLS could not make the certificate", code);
        return {};
    }
    return certificate;
}

X509Certificate MakeServerCertificate(gnutls_x509_privkey_t key, QString* error)
{
    return MakeSelfSignedCertificate(key, std::time(nullptr) - Day,
                                     GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION, error);
}
