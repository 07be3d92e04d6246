#pragma once

#include "app/frm_start.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "server/frm_server.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/server_runs.h"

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
    OwnServerWindow() : frmServer(adapterServerRun(records)) {}
};

// One of the program's three windows, by the name the tests' tables use: "start", "server" or
// "client". The server listens on a port the system picks; the client connects to listener.
inline std::unique_ptr<QWidget> openWindow(const QString& kind, const SilentListener& listener)
{
    if (kind == QLatin1String("start"))
        return std::make_unique<frmStart>();
    if (kind == QLatin1String("server"))
        return std::make_unique<OwnServerWindow>();
    return std::make_unique<frmClient>(QStringLiteral("127.0.0.1"), quint16(listener.port()),
                                       &SocketControl::Make);
}
