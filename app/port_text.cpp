/*
 * Turns typed text into a port number, or nullopt when it is not one.
 */
#include "app/port_text.h"

#include <algorithm>

std::optional<qint16> parsePortText(const QString& text)
{
    const QString digits = text.trimmed();
    const bool allDigits = std::all_of(digits.cbegin(), digits.cend(), [](QChar c) {
        return c >= QLatin1Char('0') && c <= QLatin1Char('9');
    });
    if (digits.isEmpty() || !allDigits)
        return std::nullopt;
    bool ok = false;
    const uint value = digits.toUInt(&ok);
    // ok is false on overflow; 32767 is the largest qint16, so the cast keeps the value.
    if (!ok || value < 1 || value > 32767)
        return std::nullopt;
    return qint16(value);
}
