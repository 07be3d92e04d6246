#pragma once

#include <QObject>
#include <QString>

class Socket;
class QWidget;

// What a screen reader says of the client window beside its caption: whether it is connected,
// and to which server. It follows the client's socket, and Update() after the window itself
// closes or opens the connection, which the socket does not report.
class ConnectionDescription : public QObject {
    Q_OBJECT
public:
    ConnectionDescription(QWidget* window, Socket* socket);

    void Update();

private:
    QWidget* m_window;
    Socket* m_socket;
};
