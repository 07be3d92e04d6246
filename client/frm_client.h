#pragma once

#include "net/socket.h"

#include <QWidget>

class ChatClient;
class ConnectionDescription;
class DesktopNotifier;
class NewestFirstBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SpokenNotice;

// The client role's window: a view of its ChatClient, which connects, registers the handle and
// sends; the window holds the controls, the caption, the session log and the input, and asks
// the desktop to flag it when text arrives unseen. A screen reader speaks each entry shown
// while the user stays in the input, and reads in the window's description whether and where
// it is connected.
class frmClient : public QWidget {
    Q_OBJECT
public:
    // Connects to host and port, on sockets made by makeSocket, as soon as it opens.
    frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
              QWidget* parent = nullptr);

    void cmdSend_Click();
    void cmdConnect_Click();
    void cmdClose_Click();

private:
    void Form_Load();
    void AddOutput(const QString& line);
    void showArrivedBlock(const QString& block, const QStringList& othersEntries);

    NewestFirstBox* txtOutput;
    QLineEdit* txtInput;
    QLabel* Label1;
    QLabel* Label2;
    QPushButton* cmdSend;
    QPushButton* cmdClose;
    QPushButton* cmdConnect;
    const QString m_host;
    const quint16 m_port;
    ChatClient* m_client;
    DesktopNotifier* m_notifier;
    SpokenNotice* m_notice;
    ConnectionDescription* m_description;
};
