#pragma once

#include "chat/server_options.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;
class ServerDropDown;

// The first window: asks for an address and a port, and its buttons choose this run's role.
class frmStart : public QWidget {
    Q_OBJECT
public:
    // The server window it may open gets serverOptions.
    explicit frmStart(const ServerOptions& serverOptions = {}, QWidget* parent = nullptr);

    void cmdClient_Click();
    void cmdServer_Click();

private:
    bool ReadSettings();
    void openRoleWindow(QWidget* window);

    QPushButton* cmdClient;
    QPushButton* cmdServer;
    QLineEdit* txtIPAddress;
    QLabel* Label1;
    QLabel* Label2;
    QLineEdit* txtPort;
    ServerDropDown* m_servers;
    const ServerOptions m_serverOptions;
};
