#pragma once

#include <QString>

// What one arrival on a slot makes: the transcript entry, and the slot's handle afterwards.
struct MessageIntake {
    QString entry;
    QString handle;
    bool handleCut = false; // the arrival was longer than a handle may be
};

// Far longer than any name a person picks, yet every entry of the client repeats its handle:
// capped, a client sending one byte at a time adds some 2 KB an entry, not a copy of megabytes.
constexpr qsizetype MaxHandleLength = 1024;

// One trailing LF or CR LF ends a line-based client's line and is left out; control characters
// are shown as pictures and whatever changes the direction of the text is closed at its end
// (chat/reader_safe_text.h), so that a peer's text cannot act on a reader. While the slot's
// handle is still the placeholder, the text is the handle, cut to at most MaxHandleLength
// characters with its closers (never inside a surrogate pair); after that it is a chat line
// under the handle. Nothing else is trimmed or checked.
MessageIntake TakeMessage(const QString& handle, const QString& text);
