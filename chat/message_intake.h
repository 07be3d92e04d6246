#pragma once

#include <QString>

// What one arrival on a slot makes: the transcript entry, and the slot's handle afterwards.
struct MessageIntake {
    QString entry;
    QString handle;
};

// While the slot's handle is still the placeholder, the text is the handle; after that it is a
// chat line under the handle. The text is taken exactly as received: nothing trimmed or checked.
MessageIntake TakeMessage(const QString& handle, const QString& text);
