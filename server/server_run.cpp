#include "server/server_run.h"

#include <utility>

ServerRun::ServerRun(ServerRecords records, const Settings& settings, SocketKind sockets,
                     QObject* parent)
    : QObject(parent), m_settings(settings),
      m_server(records, settings.port, std::move(sockets), settings.slotCapacity)
{
    m_server.setMaxPerAddress(settings.options.maxPerAddress);
    m_server.setMaxRoundMs(settings.options.maxRoundMs);
    tmServerTimer.setObjectName(QStringLiteral("tmServerTimer"));
    m_server.setTickTimer(&tmServerTimer);
    connect(&tmServerTimer, &QTimer::timeout, this, &ServerRun::Tick);
    connect(&m_announcer, &ServiceAnnouncer::LogLine, &m_server, &ChatServer::Log);
}

ServerRun::~ServerRun() = default;

bool ServerRun::Start()
{
    const bool listening = m_server.Listen(m_settings.listenAddresses);
    if (listening && m_settings.announce)
        announce();
    tmServerTimer.start();
    return listening;
}

// The announcement carries the number of clients connected, kept in step with the server's.
void ServerRun::announce()
{
    connect(&m_server, &ChatServer::ClientConnected, &m_announcer,
            [this] { m_announcer.setClientCount(++m_connected); });
    connect(&m_server, &ChatServer::ClientLeft, &m_announcer,
            [this] { m_announcer.setClientCount(--m_connected); });
    m_announcer.Announce(m_server.ListeningPort());
}

void ServerRun::Tick()
{
    emit Ticking();
    m_server.BroadcastNext();
}

void ServerRun::Stop()
{
    tmServerTimer.stop();
    m_server.CloseAll();
}
