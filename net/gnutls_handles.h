/*
 * Gives GnuTLS handles single owners, so that an early return after a failed call leaks nothing,
 * and turns GnuTLS result codes into error texts.
 */
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <QString>

#include <memory>
#include <type_traits>

// GnuTLS's handles, each freed by its own deinit function when its owner lets go.
template <typename Handle, void (*Free)(Handle)> struct GnutlsFree {
    void operator()(Handle handle) const { Free(handle); }
};

// GnuTLS handle types are pointers already, while unique_ptr wants the type pointed to, hence
// remove_pointer_t. The free function is part of the type, so no owner stores a pointer to it.
template <typename Handle, void (*Free)(Handle)>
using GnutlsHandle = std::unique_ptr<std::remove_pointer_t<Handle>, GnutlsFree<Handle, Free>>;

using X509PrivateKey = GnutlsHandle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using X509Certificate = GnutlsHandle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PublicKey = GnutlsHandle<gnutls_pubkey_t, gnutls_pubkey_deinit>;
using PrivateKey = GnutlsHandle<gnutls_privkey_t, gnutls_privkey_deinit>;
using CertificateCredentials =
    GnutlsHandle<gnutls_certificate_credentials_t, gnutls_certificate_free_credentials>;

// "what: GnuTLS's text for the code".
inline QString GnutlsError(const char* what, int code)
{
    // Both arguments go into one arg call, so a percent sign in the first is not taken for a
    // placeholder.
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromUtf8(gnutls_strerror(code)));
}
