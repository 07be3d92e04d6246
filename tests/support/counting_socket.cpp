/*
 * Adds up the bytes given to connected sockets in one total for the process, and remembers the
 * socket that last listened so that requestConnection(), which needs one, can raise requests on
 * it.
 */
#include "support/counting_socket.h"

namespace {
CountingSocket* theListener = nullptr;
qint64 sentBytes = 0;
} // namespace

CountingSocket::~CountingSocket()
{
    Close();
}

std::unique_ptr<Socket> CountingSocket::Make(int index)
{
    return std::make_unique<CountingSocket>(index);
}

void CountingSocket::requestConnection(quint64 requestID)
{
    theListener->raiseConnectionRequest(requestID);
}

qint64 CountingSocket::bytesSent()
{
    return sentBytes;
}

bool CountingSocket::Listen()
{
    m_state = SocketState::Listening;
    LocalPort = 1;
    theListener = this;
    return true;
}

bool CountingSocket::SendData(const QString& text)
{
    if (m_state != SocketState::Connected)
        return false;
    sentBytes += text.toUtf8().size();
    return true;
}

bool CountingSocket::SendData(SharedSlices slices)
{
    if (m_state != SocketState::Connected)
        return false;
    for (const SharedSlice& slice : slices)
        sentBytes += slice.size;
    return true;
}

void CountingSocket::Close()
{
    // Closing a mere connection must leave the listener in place. The destructor comes through
    // here too, so theListener never outlives its socket.
    if (theListener == this)
        theListener = nullptr;
    m_state = SocketState::Closed;
}
