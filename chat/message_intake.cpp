#include "chat/message_intake.h"

#include "chat/protocol_texts.h"

MessageIntake TakeMessage(const QString& handle, const QString& text)
{
    if (handle != Protocol::UnknownHandle)
        return {handle + Protocol::ChatSeparator + text, handle};
    if (text.size() <= MaxHandleLength)
        return {text + Protocol::JustJoined, text};
    qsizetype keep = MaxHandleLength;
    if (text.at(keep - 1).isHighSurrogate() && text.at(keep).isLowSurrogate())
        --keep;
    const QString cut = text.left(keep);
    return {cut + Protocol::JustJoined, cut, true};
}
