/*
 * Listen registers one process-wide listener, through which requestConnection raises its requests;
 * connected doubles add what they send to one shared byte total.
 */
#include "socket_control_double.h"

namespace {
SocketDouble* theListener = nullptr;
qint64 sentBytes = 0;
} // namespace

SocketDouble::~SocketDouble()
{
    Close();
}

std::unique_ptr<Socket> SocketDouble::Make(int index)
{
    return std::make_unique<SocketDouble>(index);
}

void SocketDouble::requestConnection(quint64 requestID)
{
    // A double must have called Listen and not closed since, or theListener is null.
    theListener->raiseConnectionRequest(requestID);
}

qint64 SocketDouble::bytesSent()
{
    return sentBytes;
}

bool SocketDouble::Listen()
{
    m_state = SocketState::Listening;
    LocalPort = 1;
    theListener = this;
    return true;
}

bool SocketDouble::SendData(const QString& text)
{
    if (m_state != SocketState::Connected)
        return false;
    // Counts UTF-8 bytes, not QChars: "é" adds 2.
    sentBytes += text.toUtf8().size();
    return true;
}

bool SocketDouble::SendData(SharedSlices slices)
{
    if (m_state != SocketState::Connected)
        return false;
    for (const SharedSlice& slice : slices)
        sentBytes += slice.size;
    return true;
}

void SocketDouble::Close()
{
    // Closing an accepted connection must leave the listener registered.
    if (theListener == this)
        theListener = nullptr;
    m_state = SocketState::Closed;
}
