#include "chat/message_intake.h"

#include "chat/protocol_texts.h"
#include "chat/reader_safe_text.h"

#include <QStringBuilder>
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
    // Entries are built in one piece, not by a copy at each +: every line a client sends passes
    // here.
    if (handle != Protocol::UnknownHandle)
        return {handle % Protocol::ChatSeparator % line % BidiClosers(line), handle};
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
    const QString registered = kept % closers;
    return {registered % Protocol::JustJoined, registered, cut};
}
