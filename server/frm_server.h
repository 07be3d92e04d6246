#pragma once

#include "chat/chat_server.h"
#include "chat/server_options.h"
#include "discovery/service_announcer.h"

#include <QWidget>

class NewestFirstBox;
class QLabel;
class QPushButton;
class QTimer;

// The server role's window: shows the server log and the transcript of the chat server it
// holds, counts its slots, and drives its delivery with the 100 ms tick.
class frmServer : public QWidget {
    Q_OBJECT
public:
    // The window shows records and hands them to its server, which listens on port.
    frmServer(ServerRecords records, quint16 port,
              int slotCapacity = ChatServer::DefaultSlotCapacity, const ServerOptions& options = {},
              QWidget* parent = nullptr);
    ~frmServer() override;

    ChatServer& server() { return m_server; }
    quint16 ListeningPort() const { return m_server.ListeningPort(); }

    void cmdClose_Click();
    void tmServerTimer_Timer();

private:
    void Form_Load();

    ChatServer m_server;
    ServiceAnnouncer m_announcer; // withdrawn before the server closes
    NewestFirstBox* txtServerLog;
    QPushButton* cmdClose;
    NewestFirstBox* txtTotalIncoming;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lblActiveConnections;
    QTimer* tmServerTimer;
};
