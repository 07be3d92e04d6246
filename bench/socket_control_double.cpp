#include "socket_control_double.h"

#include "net/socket_control.h"
#include "net/socket_events.h"

#include <utility>

// Never connects anywhere, so it never dials; the adapter's friend raises its events.
namespace SocketDetail {
struct Dialer {};
struct Link {
    static void requestConnection(SocketControl& listener, quint64 requestID)
    {
        emit listener.ConnectionRequest(0, requestID);
        if (listener.m_handler)
            listener.m_handler->ConnectionRequest(0, requestID);
    }
};
} // namespace SocketDetail

namespace {
SocketControl* theListener = nullptr;
qint64 sentBytes = 0;
} // namespace

SocketControl* SocketDouble::listener()
{
    return theListener;
}

void SocketDouble::requestConnection(quint64 requestID)
{
    SocketDetail::Link::requestConnection(*theListener, requestID);
}

qint64 SocketDouble::bytesSent()
{
    return sentBytes;
}

SocketControl::SocketControl(int index, QObject* parent) : QObject(parent), m_index(index) {}

SocketControl::~SocketControl()
{
    Close();
}

void SocketControl::Connect()
{
    m_state = StateConnected;
}

bool SocketControl::Listen()
{
    m_state = StateListening;
    LocalPort = 1;
    theListener = this;
    return true;
}

void SocketControl::Accept(quint64)
{
    m_state = StateConnected;
}

// Every request comes from a host that is not known, so none is counted against a limit.
PeerHost SocketControl::RequestHost(quint64) const
{
    return {};
}

void SocketControl::Refuse(quint64, const QString&) {}

bool SocketControl::SendData(const QString& text)
{
    if (m_state != StateConnected)
        return false;
    sentBytes += text.toUtf8().size();
    return true;
}

bool SocketControl::SendData(SharedSlices slices)
{
    if (m_state != StateConnected)
        return false;
    for (const SharedSlice& slice : slices)
        sentBytes += slice.size;
    return true;
}

void SocketControl::GetData(QString& text)
{
    text = std::exchange(m_received, {});
}

void SocketControl::Close()
{
    if (theListener == this)
        theListener = nullptr;
    m_state = StateClosed;
}

void SocketControl::Drop()
{
    Close();
}

qint64 SocketControl::QueuedBytes() const
{
    return 0;
}

QString SocketControl::PeerAddress() const
{
    return {};
}

bool SocketControl::PauseReading()
{
    m_readingPaused = true;
    return true;
}

bool SocketControl::ResumeReading()
{
    m_readingPaused = false;
    return true;
}
