#include "chat/message_intake.h"

#include "chat/protocol_texts.h"

MessageIntake TakeMessage(const QString& handle, const QString& text)
{
    if (handle == Protocol::UnknownHandle)
        return {text + Protocol::JustJoined, text};
    return {handle + Protocol::ChatSeparator + text, handle};
}
