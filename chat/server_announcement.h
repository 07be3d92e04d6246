#pragma once

class ChatServer;
class ServiceAnnouncer;

// Announces the listening server on the network and keeps the announcement's count of
// connected clients in step with the server's.
void announceChatServer(ChatServer& server, ServiceAnnouncer& announcer);
