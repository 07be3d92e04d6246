/*
 * Turns libuv's negative codes into the SocketError that sockets report: a switch picks the cause,
 * while libuv supplies the name and, except for failed lookups, the text. Bad arguments found
 * before libuv is asked take the same form, so callers handle one type.
 */
#include "net/uv_description.h"

#include <uv.h>

namespace {
// Several codes share a cause: a write to a lost peer gives UV_EPIPE and a read gives
// UV_ECONNRESET, and both become Reset.
SocketError::Cause causeOf(int code)
{
    using Cause = SocketError::Cause;
    switch (code) {
    case UV_ECONNREFUSED:
        return Cause::Refused;
    case UV_ETIMEDOUT:
        return Cause::TimedOut;
    case UV_EAI_NONAME:
    case UV_EAI_NODATA:
        return Cause::HostNotFound;
    case UV_EAI_AGAIN:
        return Cause::NameLookupFailed;
    case UV_EHOSTUNREACH:
    case UV_ENETUNREACH:
    case UV_EHOSTDOWN:
    case UV_ENETDOWN:
        return Cause::Unreachable;
    case UV_ECONNRESET:
    case UV_ECONNABORTED:
    case UV_EPIPE:
        return Cause::Reset;
    case UV_EADDRINUSE:
        return Cause::AddressInUse;
    case UV_EACCES:
    case UV_EPERM:
        return Cause::PermissionDenied;
    default:
        return Cause::Other;
    }
}
} // namespace

QString describeUvError(int code)
{
    if (code == UV_EAI_NONAME || code == UV_EAI_NODATA)
        return QStringLiteral("Host not found");
    // libuv says only "temporary failure", which tells a user nothing.
    if (code == UV_EAI_AGAIN)
        return QStringLiteral("Name lookup failed");
    QString text = QString::fromUtf8(uv_strerror(code));
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text;
}

// The detail is appended as it is, so it brings its own leading space or comma.
SocketError uvSocketError(int code, const QString& detail)
{
    return {causeOf(code), code, QString::fromUtf8(uv_err_name(code)),
            describeUvError(code) + detail};
}

SocketError adapterError(const QString& description)
{
    // UV_EINVAL keeps the code negative, as for libuv's own errors.
    return {SocketError::Cause::Other, UV_EINVAL, QStringLiteral("EINVAL"), description};
}

SocketError invalidPort()
{
    return adapterError(QStringLiteral("Invalid port number"));
}
