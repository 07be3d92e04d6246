// Connect: resolving the name, then the attempts on its addresses, each next one started after
// a head start while the earlier ones go on, until one connects.
#include "net/socket_dialer.h"

#include "net/address_order.h"
#include "net/uv_description.h"

#include <QTimer>
#include <algorithm>

using SocketDetail::Link;

void SocketControl::stopDialing()
{
    m_dialer.reset();
}

void SocketControl::Connect()
{
    Close();
    if (RemotePort == 0) {
        m_state = SocketState::Error;
        fail(invalidPort());
        return;
    }
    m_state = SocketState::Resolving;
    m_resolve = new SocketDetail::Resolve(this);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const int error = uv_getaddrinfo(UvLoop::instance().loop(), &m_resolve->request,
                                     SocketDetail::Resolve::onDone, RemoteHost.toUtf8().constData(),
                                     QByteArray::number(RemotePort).constData(), &hints);
    if (error < 0) {
        delete m_resolve;
        m_resolve = nullptr;
        m_state = SocketState::Error;
        fail(uvSocketError(error));
    }
    UvLoop::instance().scheduleRun();
}

void SocketControl::onResolved(int status, addrinfo* addresses)
{
    if (status < 0) {
        uv_freeaddrinfo(addresses);
        m_state = SocketState::Error;
        fail(uvSocketError(status));
        return;
    }
    m_dialer = std::make_unique<SocketDetail::Dialer>();
    m_dialer->addresses = connectionOrder(addresses);
    uv_freeaddrinfo(addresses);
    m_state = SocketState::Connecting;
    startNextAttempt();
}

// Starts an attempt on the next address that takes one; gives up once no address is left and
// no attempt is still waiting for an answer.
void SocketControl::startNextAttempt()
{
    SocketDetail::Dialer& dialer = *m_dialer;
    while (dialer.next < dialer.addresses.size()) {
        const auto* address = reinterpret_cast<const sockaddr*>(&dialer.addresses[dialer.next++]);
        int error = 0;
        Link* link = Link::open(this, AF_UNSPEC, error);
        if (link)
            error = link->connectTo(address);
        if (link && error == 0) {
            dialer.attempts.push_back(link);
            if (dialer.next < dialer.addresses.size()) {
                const quint64 generation = m_generation;
                const quint64 step = ++dialer.step;
                QTimer::singleShot(NextAttemptDelayMs, this, [this, generation, step] {
                    if (generation == m_generation && m_dialer && m_dialer->step == step)
                        startNextAttempt();
                });
            }
            UvLoop::instance().scheduleRun();
            return;
        }
        dialer.lastError = error;
        if (link)
            link->closeNow();
    }
    if (!dialer.attempts.empty())
        return;
    const int lastError = dialer.lastError;
    stopDialing();
    m_state = SocketState::Error;
    fail(uvSocketError(lastError));
    UvLoop::instance().scheduleRun();
}

void SocketControl::onAttemptDone(Link* link, int status)
{
    std::vector<Link*>& attempts = m_dialer->attempts;
    attempts.erase(std::remove(attempts.begin(), attempts.end(), link), attempts.end());
    if (status < 0) {
        link->closeNow();
        m_dialer->lastError = status;
        // An address that answered with a refusal need not keep the next one waiting.
        startNextAttempt();
        return;
    }
    stopDialing(); // the attempts still waiting are closed
    m_link = link;
    m_state = SocketState::Connected;
    beginStream();
    if (m_state == SocketState::Connected)
        connectionMade();
}

void SocketControl::connectionMade()
{
    m_state = SocketState::Connected;
    if (!m_outgoingWhileConnecting.isEmpty())
        write(std::exchange(m_outgoingWhileConnecting, {}));
    queueEvent([this] { emit Connected(Index()); });
    UvLoop::instance().scheduleRun();
}
