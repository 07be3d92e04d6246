#include "client/connection_description.h"

#include "net/socket.h"

#include <QStringBuilder>
#include <QWidget>

namespace {
// An IPv6 address is bracketed, so that its port reads apart from it.
QString serverText(const QString& host, int port)
{
    const QString shownHost = host.contains(QLatin1Char(':')) ? u'[' + host + u']' : host;
    return shownHost % u':' % QString::number(port);
}

// What is said of a connection that is made. What more there is to say of it, such as how it is
// secured, goes after the server.
QString connectedText(const Socket& socket)
{
    return QStringLiteral("Connected to ") + serverText(socket.RemoteHost, socket.RemotePort);
}
} // namespace

ConnectionDescription::ConnectionDescription(QWidget* window, Socket* socket)
    : QObject(window), m_window(window), m_socket(socket)
{
    connect(socket, &Socket::Connected, this, &ConnectionDescription::Update);
    connect(socket, &Socket::PeerClosed, this, &ConnectionDescription::Update);
    connect(socket, &Socket::Error, this, &ConnectionDescription::Update);
    Update();
}

void ConnectionDescription::Update()
{
    QString text;
    switch (m_socket->State()) {
    case SocketState::Connected:
        text = connectedText(*m_socket);
        break;
    case SocketState::Resolving:
    case SocketState::Connecting:
        text = QStringLiteral("Connecting to ") +
               serverText(m_socket->RemoteHost, m_socket->RemotePort);
        break;
    default:
        text = QStringLiteral("Not connected");
        break;
    }
    m_window->setAccessibleDescription(text);
}
