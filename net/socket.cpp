/*
 * Delivers each event twice, with the socket's index: first through the signal, then by a direct
 * call to the handler, if one is set.
 */
#include "net/socket.h"

#include <QPointer>

void Socket::raiseConnectionRequest(quint64 requestID)
{
    // Becomes null if a receiver deletes this socket during the emit, so m_handler is not read
    // afterwards.
    const QPointer<Socket> self(this);
    emit ConnectionRequest(m_index, requestID);
    if (self && m_handler)
        m_handler->ConnectionRequest(m_index, requestID);
}

void Socket::raiseDataArrival()
{
    emit DataArrival(m_index);
    if (m_handler)
        m_handler->DataArrival(m_index);
}

void Socket::raisePeerClosed()
{
    emit PeerClosed(m_index);
    if (m_handler)
        m_handler->PeerClosed(m_index);
}

void Socket::raiseError(const SocketError& error)
{
    emit Error(m_index, error);
    if (m_handler)
        m_handler->Error(m_index, error);
}
