/*
 * Turns the socket's current state into a phrase and sets it as the window's accessible
 * description, built anew at each ConnectionChanged signal or call of Update(), with no text kept
 * in between.
 */
#include "client/connection_description.h"

#include "chat/chat_client.h"
#include "net/key_code.h"
#include "net/socket.h"

#include <QStringBuilder>
#include <QWidget>

namespace {
// An IPv6 address is bracketed, so that its port reads apart from it.
QString serverText(const QString& host, int port)
{
    // Host "::1" with port 6000 gives "[::1]:6000"; a host without a colon stays bare.
    const QString shownHost = host.contains(QLatin1Char(':')) ? u'[' + host + u']' : host;
    return shownHost % u':' % QString::number(port);
}

// What is said of a connection that is made: the server, then how it is secured.
QString securityText(const Socket& socket)
{
    // An empty hash is what marks a connection as unencrypted here.
    const QByteArray key = socket.PeerKeyHash();
    if (key.isEmpty())
        return QStringLiteral("not encrypted");
    return QStringLiteral("encrypted, key code ") + KeyCode(key);
}

QString connectedText(const Socket& socket)
{
    return QStringLiteral("Connected to ") % serverText(socket.RemoteHost, socket.RemotePort) %
           QLatin1StringView(", ") % securityText(socket);
}
} // namespace

ConnectionDescription::ConnectionDescription(QWidget* window, const ChatClient* client)
    : QObject(window), m_window(window), m_client(client)
{
    connect(client, &ChatClient::ConnectionChanged, this, &ConnectionDescription::Update);
    // The signal tells only of later changes, so the state at construction is written here.
    Update();
}

void ConnectionDescription::Update()
{
    const Socket& socket = m_client->Connection();
    QString text;
    switch (socket.State()) {
    case SocketState::Connected:
        text = connectedText(socket);
        break;
    case SocketState::Resolving:
    case SocketState::Connecting:
        text = QStringLiteral("Connecting to ") + serverText(socket.RemoteHost, socket.RemotePort);
        break;
    // Any state not named above ends here, so the description makes no difference between them.
    default:
        text = QStringLiteral("Not connected");
        break;
    }
    m_window->setAccessibleDescription(text);
}
