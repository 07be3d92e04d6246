#include "chat/message_intake.h"

#include "chat/protocol_texts.h"
#include "chat/reader_safe_text.h"

#include <algorithm>

namespace {

QStringView withoutLineEnd(QStringView text)
{
    if (text.endsWith(Protocol::LineEnd))
        return text.chopped(Protocol::LineEnd.size());
    if (text.endsWith(QLatin1Char('\n')))
        return text.chopped(1);
    return text;
}

} // namespace

MessageIntake TakeMessage(const QString& handle, const QString& text)
{
    // The line end is no control that is pictured, so it is left out after the picturing, which
    // then needs no copy of the line to work on.
    const QString shown = ShowControls(text);
    const QStringView line = withoutLineEnd(shown);
    if (handle != Protocol::UnknownHandle) {
        // Built in place: every line a client sends passes here.
        const QString closers = BidiClosers(line);
        QString entry;
        entry.reserve(handle.size() + Protocol::ChatSeparator.size() + line.size() +
                      closers.size());
        entry.append(handle).append(Protocol::ChatSeparator).append(line).append(closers);
        return {entry, handle};
    }
    QStringView kept = line;
    QString closers = BidiClosers(kept);
    // The closers count towards the limit. Each pass cuts half of what is over it, as a
    // character less takes at most one closer away, until it fits.
    while (kept.size() + closers.size() > MaxHandleLength) {
        const qsizetype over = kept.size() + closers.size() - MaxHandleLength;
        qsizetype keep = std::min(kept.size() - (over + 1) / 2, MaxHandleLength);
        if (keep > 0 && kept.at(keep - 1).isHighSurrogate() && kept.at(keep).isLowSurrogate())
            --keep;
        kept = kept.first(keep);
        closers = BidiClosers(kept);
    }
    const bool cut = kept.size() != line.size();
    QString registered;
    registered.reserve(kept.size() + closers.size());
    registered.append(kept).append(closers);
    return {registered + Protocol::JustJoined, registered, cut};
}
