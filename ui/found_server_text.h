#pragma once

#include "discovery/service_browser.h"

#include <QString>
#include <QStringList>
#include <map>

// Text a host on the network chose (a service name, a host name), as one line that shows all
// it holds and acts on nothing after it: TAB and line ends shown as their pictures, every other
// control as in peer text (chat/reader_safe_text.h), and any direction embedding, override or
// isolate left open closed at its end.
QString OneLineText(const QString& text);

// The same for a terminal, as a column of tab-separated lines: characters it cannot print
// become U+FFFD, while each character outside the Basic Multilingual Plane (an emoji) is taken
// whole and prints as itself.
QString TerminalField(const QString& text);

// For each server, the addresses of the others that claim its name from another address: the
// same name, or one of them with the " #2" that Avahi adds to a name taken already. Servers
// that no other address claims are not in it.
std::map<QString, QStringList> ClaimedAlsoBy(const std::map<QString, FoundServer>& servers);
