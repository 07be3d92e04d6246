#pragma once

#include "net/gnutls_handles.h"

#include <QString>

#include <ctime>

// The certificate a server shows for its own key. Clients trust the key, never a signer, so the
// certificate only carries it: signed by the key itself, named "Quillmoor Chat", with a random
// serial number.
X509Certificate MakeSelfSignedCertificate(gnutls_x509_privkey_t key, std::time_t activation,
                                          std::time_t expiration, QString* error);

// The certificate a server makes for itself: valid from a day ago, as a client's clock may run
// behind, and without an end, so a server never has to renew one it made.
X509Certificate MakeServerCertificate(gnutls_x509_privkey_t key, QString* error);
