#pragma once

#include <QObject>
#include <QString>

class ChatClient;
class QWidget;

// What a screen reader says of the client window beside its caption: whether it is connected,
// to which server, and whether the connection is encrypted and by which key. It follows the
// client, and Update() after the window itself closes or opens the connection.
class ConnectionDescription : public QObject {
    Q_OBJECT
public:
    ConnectionDescription(QWidget* window, const ChatClient* client);

    void Update();

private:
    QWidget* m_window;
    const ChatClient* m_client;
};
