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

    Cause cause = Cause::Other;
    int code = 0;        // libuv's, negative
    QString name;        // libuv's name for the code, "ECONNREFUSED"
    QString description; // "Connection refused"
};

Q_DECLARE_METATYPE(SocketError)
