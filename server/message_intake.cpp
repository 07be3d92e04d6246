/*
 * Decides by the handle whether a text becomes the sender's handle or a chat entry.
 */
#include "server/message_intake.h"

#include "net/protocol_texts.h"

MessageIntake TakeMessage(const QString& handle, const QString& text)
{
    if (handle == Protocol::UnknownHandle)
        return {text + Protocol::JustJoined, text};
    return {handle + Protocol::ChatSeparator + text, handle};
}
