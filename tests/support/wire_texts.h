#pragma once

// Transcript entries and blocks as the server puts them on the wire, made from the product's own
// protocol texts.

#include "chat/protocol_texts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace Wire {

inline QByteArray welcome()
{
    return QByteArray(Protocol::WelcomeText.latin1(), Protocol::WelcomeText.size());
}

inline QString joined(const QString& handle)
{
    return handle + Protocol::JustJoined;
}
inline QString said(const QString& handle, const QString& line)
{
    return handle + Protocol::ChatSeparator + line;
}
inline QString left(const QString& handle)
{
    return handle + Protocol::JustLeft;
}

// The one line a connection that is turned away is sent before it is closed.
inline QByteArray refusal(QLatin1StringView reason)
{
    return QByteArray(reason.latin1(), reason.size()) + Protocol::LineEnd.latin1();
}

// Text in the source is UTF-8.
inline QString joined(const char* handle)
{
    return joined(QString::fromUtf8(handle));
}
inline QString said(const char* handle, const char* line)
{
    return said(QString::fromUtf8(handle), QString::fromUtf8(line));
}
inline QString left(const char* handle)
{
    return left(QString::fromUtf8(handle));
}

// The same entries for harnesses that keep what they receive as bytes.
namespace Bytes {
inline QByteArray joined(const QByteArray& handle)
{
    return handle + Protocol::JustJoined.latin1();
}
inline QByteArray said(const QByteArray& handle, const QByteArray& line)
{
    return handle + Protocol::ChatSeparator.latin1() + line;
}
inline QByteArray left(const QByteArray& handle)
{
    return handle + Protocol::JustLeft.latin1();
}
inline QByteArray joined(const char* handle)
{
    return joined(QByteArray(handle));
}
inline QByteArray left(const char* handle)
{
    return left(QByteArray(handle));
}
} // namespace Bytes

// The transcript, or one block of it, as the server builds it from entries given oldest first.
inline QString newestFirst(const QStringList& oldestFirst)
{
    QString text;
    for (const QString& entry : oldestFirst)
        text.prepend(entry + Protocol::LineEnd);
    return text;
}
inline QByteArray block(const QStringList& oldestFirst)
{
    return newestFirst(oldestFirst).toUtf8();
}

} // namespace Wire
