#pragma once

#include "app/frm_start.h"
#include "app/global_vars.h"
#include "client/frm_client.h"
#include "server/frm_server.h"

#include <QString>
#include <QWidget>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// A loopback port that takes connections in the kernel and never answers, so that a client
// window has somewhere to connect without a server in the test.
class SilentListener {
public:
    SilentListener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            listen(m_fd, 4) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = -1;
};

// One of the program's three windows, by the name the tests' tables use: "start", "server" or
// "client". The server listens on a port the system picks; the client connects to listener.
inline std::unique_ptr<QWidget> openWindow(const QString& kind, const SilentListener& listener)
{
    gIPAddress = QStringLiteral("127.0.0.1");
    if (kind == QLatin1String("start"))
        return std::make_unique<frmStart>();
    if (kind == QLatin1String("server")) {
        gPort = 0;
        return std::make_unique<frmServer>();
    }
    // The client reads the port's 16 bits unsigned, so a port above 32767 survives the cast.
    gPort = qint16(quint16(listener.port()));
    return std::make_unique<frmClient>();
}
