#pragma once

#include <QMetaType>
#include <QString>

// Why a socket failed: the cause a caller can act on, libuv's code and name for it, and the text
// a user reads. Callers branch on the cause, never on the text.
struct SocketError {
    enum class Cause {
        Refused,
        TimedOut,
        HostNotFound,
        NameLookupFailed, // no name server answered, so the name's addresses are not known
        Unreachable,
        Reset,
        AddressInUse,
        PermissionDenied,
        Other,
    };

    // Where TLS itself failed, over a connection that was fine.
    enum class Tls {
        None,
        Handshake, // no secure connection came about
        BadRecord, // what arrived is not a record sealed by the peer
        Alert,     // the peer ended the connection with a fatal alert
    };

    Cause cause = Cause::Other;
    int code = 0;        // libuv's, negative; GnuTLS's where tls is set
    QString name;        // the name for the code, "ECONNREFUSED", "GNUTLS_E_DECRYPTION_FAILED"
    QString description; // "Connection refused"
    Tls tls = Tls::None;
};

Q_DECLARE_METATYPE(SocketError)
