/*
 * Keeps the announced client count in step with the server's connect and leave signals, then
 * announces its listening port.
 */
#include "chat/server_announcement.h"

#include "chat/chat_server.h"
#include "discovery/service_announcer.h"

#include <memory>

void announceChatServer(ChatServer& server, ServiceAnnouncer& announcer)
{
    // Both lambdas share this count, which starts at 0 whoever is already connected.
    auto connected = std::make_shared<int>(0);
    QObject::connect(&server, &ChatServer::ClientConnected, &announcer,
                     [&announcer, connected] { announcer.setClientCount(++*connected); });
    QObject::connect(&server, &ChatServer::ClientLeft, &announcer,
                     [&announcer, connected] { announcer.setClientCount(--*connected); });
    announcer.Announce(server.ListeningPort());
}
