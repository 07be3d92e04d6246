#pragma once

#include "chat/protocol_texts.h"
#include "net/tls_socket_control.h"

#include <QObject>
#include <QString>

// A chat client on TLS to a port on loopback that keeps all it was sent, and why it failed.
struct TlsClient {
    explicit TlsClient(int port)
    {
        QObject::connect(&socket, &Socket::DataArrival, &socket, [this](int) {
            QString text;
            socket.GetData(text);
            received += text;
        });
        QObject::connect(&socket, &Socket::Error, &socket,
                         [this](int, const SocketError& error) { failure = error.description; });
        socket.RemoteHost = QStringLiteral("127.0.0.1");
        socket.RemotePort = quint16(port);
        socket.Connect();
    }

    bool welcomed() const { return received.contains(Protocol::WelcomeText); }

    TlsSocketControl socket;
    QString received;
    QString failure;
};
