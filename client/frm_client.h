#pragma once

#include "chat/known_servers.h"
#include "net/socket.h"

#include <QWidget>
#include <optional>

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
    // How the window connects encrypted where the server can: TLS sockets, the TLS port the
    // server announced (0 for the one after the chat port), and the keys of servers known.
    struct Encryption {
        SocketMaker makeTlsSocket;
        quint16 tlsPort = 0;
        KnownServers known;
    };

    // Connects to host and port, on sockets made by makeSocket, as soon as it opens: in plain
    // text, or encrypted first where encryption is given.
    frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
              QWidget* parent = nullptr);
    frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
              Encryption encryption, QWidget* parent = nullptr);

    void cmdSend_Click();
    void cmdConnect_Click();
    void cmdClose_Click();

private:
    frmClient(const QString& host, quint16 port, const SocketMaker& makeSocket,
              std::optional<Encryption> encryption, QWidget* parent);
    void Form_Load();
    void showSecurity();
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
    const quint16 m_tlsPort;
    ChatClient* m_client;
    DesktopNotifier* m_notifier;
    SpokenNotice* m_notice;
    ConnectionDescription* m_description;
};
