#pragma once

#include "net/socket_error.h"

#include <QString>

// A readable description of a libuv error code, as the user sees it in an error line.
QString describeUvError(int code);
// The error a libuv code stands for; detail, when given, follows the description.
SocketError uvSocketError(int code, const QString& detail = {});
// A failure the adapter finds itself, before libuv is asked: a bad argument.
SocketError adapterError(const QString& description);
SocketError invalidPort();
