#pragma once

#include <QByteArray>
#include <QString>

// A name from the network (a service's, a host's) as text. Avahi cuts a name too long for DNS
// at a byte, maybe inside a character: what is left of that character at the end is dropped
// rather than shown as a replacement character.
QString ShownServiceName(const QByteArray& name);
