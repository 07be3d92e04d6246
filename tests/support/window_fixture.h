#pragma once

#include "app/frm_start.h"
#include "chat/global_vars.h"
#include "client/frm_client.h"
#include "server/frm_server.h"
#include "support/loopback.h"
#include "support/own_records.h"

#include <QString>
#include <QWidget>
#include <memory>

// A loopback port that takes connections in the kernel and never answers, so that a client
// window has somewhere to connect without a server in the test.
using SilentListener = Loopback::BoundPort;

// Records for a window's server, made before the window and gone after it.
struct RecordsFirst {
    OwnRecords records;
};

// A server window on records of its own, listening on a port the system picks.
class OwnServerWindow : private RecordsFirst, public frmServer {
public:
    OwnServerWindow() : frmServer(records, 0) {}
};

// One of the program's three windows, by the name the tests' tables use: "start", "server" or
// "client". The server listens on a port the system picks; the client connects to listener.
inline std::unique_ptr<QWidget> openWindow(const QString& kind, const SilentListener& listener)
{
    gIPAddress = QStringLiteral("127.0.0.1");
    if (kind == QLatin1String("start"))
        return std::make_unique<frmStart>();
    if (kind == QLatin1String("server"))
        return std::make_unique<OwnServerWindow>();
    // The client reads the port's 16 bits unsigned, so a port above 32767 survives the cast.
    gPort = qint16(quint16(listener.port()));
    return std::make_unique<frmClient>();
}
