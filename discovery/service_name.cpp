/*
 * Decodes UTF-8 bytes to text, leaving out a last character whose lead byte asks for more bytes
 * than remain.
 */
#include "discovery/service_name.h"

QString ShownServiceName(const QByteArray& name)
{
    qsizetype lead = name.size() - 1;
    while (lead >= 0 && name.size() - lead <= 4 && (uchar(name[lead]) & 0xC0) == 0x80)
        --lead;
    if (lead >= 0) {
        const uchar first = uchar(name[lead]);
        const qsizetype needed = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
        // For "a", E2, 82, lead is 1: three bytes needed, two there, so "a" is kept.
        if (needed > name.size() - lead)
            return QString::fromUtf8(name.left(lead));
    }
    return QString::fromUtf8(name);
}
