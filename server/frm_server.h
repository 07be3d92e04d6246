#pragma once

#include "server/server_run.h"

#include <QWidget>
#include <memory>

class NewestFirstBox;
class QLabel;
class QPushButton;

// The server role's window: a view of the server run it holds. It shows the server log and the
// transcript, counts the slots, and starts the run when it opens.
class frmServer : public QWidget {
    Q_OBJECT
public:
    // The window takes the run and starts it.
    explicit frmServer(std::unique_ptr<ServerRun> run, QWidget* parent = nullptr);
    ~frmServer() override;

    ChatServer& server() { return m_run->Server(); }
    quint16 ListeningPort() const { return m_run->Server().ListeningPort(); }

    void cmdClose_Click();
    void tmServerTimer_Timer();

private:
    void Form_Load();
    void showRecords();

    ServerRun* m_run; // a child of the window, and the first to go
    NewestFirstBox* txtServerLog;
    QPushButton* cmdClose;
    NewestFirstBox* txtTotalIncoming;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* lblActiveConnections;
};
