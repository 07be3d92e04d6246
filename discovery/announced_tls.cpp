/*
 * Checks announced values character by character and gives 0 or an empty string unless the whole
 * value fits.
 */
#include "discovery/announced_tls.h"

quint16 AnnouncedTlsPort(QByteArrayView value)
{
    // Five digits cannot overflow the sum: 99999 fits a uint and fails the range check below.
    if (value.isEmpty() || value.size() > 5)
        return 0;
    uint port = 0;
    for (const char digit : value) {
        if (digit < '0' || digit > '9')
            return 0;
        port = port * 10 + uint(digit - '0');
    }
    return port <= 65535 ? quint16(port) : 0;
}

QString AnnouncedKeyCode(QByteArrayView value)
{
    constexpr qsizetype CodeLength = 19;
    if (value.size() != CodeLength)
        return {};
    for (qsizetype at = 0; at < CodeLength; ++at) {
        const char c = value[at];
        // Dashes belong at 4, 9 and 14.
        const bool dash = at % 5 == 4;
        const bool valid = dash ? c == '-' : (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
        if (!valid)
            return {};
    }
    return QString::fromLatin1(value);
}
