#pragma once

#include <QByteArrayView>
#include <QString>

// What a server's announcement says of its encryption, from the network and so checked: the
// port it takes TLS on, and the code of its key, as users read it out.

// The port, from 1 to 65535 in plain decimal digits; 0 for anything else.
quint16 AnnouncedTlsPort(QByteArrayView value);
// A code as "k7q2-m4xa-b3rt-zp5e": four groups of four of a-z and 2-7; empty for anything else.
QString AnnouncedKeyCode(QByteArrayView value);
