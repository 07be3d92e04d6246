#pragma once

#include "net/socket_error.h"

#include <QString>

// What usually mends a failure of the client's connection, in one short sentence, for the line
// that names the failure.
QString adviceFor(SocketError::Cause cause);
