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

QString lineOf(const QString& text)
{
    const QStringView line = withoutLineEnd(text);
    return ShowControls(line.size() == text.size() ? text : line.toString());
}

} // namespace

MessageIntake TakeMessage(const QString& handle, const QString& text)
{
    const QString line = lineOf(text);
    if (handle != Protocol::UnknownHandle)
        return {handle + Protocol::ChatSeparator + line + BidiClosers(line), handle};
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
    const QString registered = cut ? kept.toString() + closers : line + closers;
    return {registered + Protocol::JustJoined, registered, cut};
}
