// A socket's life: made, closed (letting queued text out first) or dropped, and its events queued
// for the connection they belong to. Dialling, listening and the stream are in socket_dialer.cpp,
// socket_listener.cpp and socket_stream.cpp.
#include "net/socket_control.h"

#include "net/socket_dialer.h"

SocketControl::SocketControl(int index, QObject* parent) : Socket(index, parent) {}

std::unique_ptr<Socket> SocketControl::Make(int index)
{
    return std::make_unique<SocketControl>(index);
}

SocketControl::~SocketControl()
{
    Close();
}

void SocketControl::fail(const SocketError& error)
{
    m_lastError = error;
    queueEvent([this, error] { raiseError(error); });
}

void SocketControl::startOver()
{
    ++m_generation;
    m_dataArrivalQueued = false;
    m_received.clear();
    m_receivedBytes = 0;
    m_decoder = WireDecoder();
    m_outgoingWhileConnecting.clear();
    m_peerReset = false;
    m_readingPaused = false;
    m_readAheadFull = false;
}

void SocketControl::Close()
{
    startOver();
    if (m_resolve) {
        m_resolve->owner = nullptr;
        m_resolve = nullptr;
    }
    stopDialing();
    if (m_link) {
        m_link->release();
        m_link = nullptr;
    }
    for (SocketDetail::Link* listener : std::exchange(m_moreListeners, {}))
        listener->release();
    m_state = SocketState::Closed;
    UvLoop::instance().scheduleRun();
}

SocketDetail::Link* SocketControl::takeLink()
{
    SocketDetail::Link* taken = std::exchange(m_link, nullptr);
    if (taken)
        taken->owner = nullptr;
    return taken;
}

void SocketControl::Drop()
{
    if (m_link) {
        m_link->resetNow();
        m_link = nullptr;
    }
    Close();
}
