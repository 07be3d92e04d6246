#pragma once

#include "chat/chat_server.h"
#include "chat/server_options.h"
#include "discovery/service_announcer.h"

#include <QObject>
#include <QStringList>
#include <QTimer>

// One chat server as a run puts it together: the server on the sockets it is given and with the
// run's options, beside them a TLS port on the server's own key, its 100 ms tick, and its
// announcement on the network. The server window and the
// headless server are views of it: every line of the run's log, the announcement's included,
// goes into the server's log and out through its ServerLogAdded.
class ServerRun : public QObject {
    Q_OBJECT
public:
    struct Settings {
        quint16 port = 0; // 0 lets the system choose
        ServerOptions options;
        QStringList listenAddresses; // empty: every address
        bool announce = true;
        int slotCapacity = ChatServer::DefaultSlotCapacity;
        QString keyFolder; // where the TLS key is kept; empty: TlsServerKey::DefaultFolder()
    };

    ServerRun(ServerRecords records, const Settings& settings, SocketKind sockets,
              QObject* parent = nullptr);
    ~ServerRun() override;

    // Listens on the plain port and the TLS port, or on the one the options name, announces the
    // server once it does, and starts the tick, which runs whether or not a listener could be
    // opened so that a window keeps showing its log. Beside the plain port, TLS that cannot be
    // had is one line in the log and the plain port serves on; false only when the port the run
    // stands on cannot be had, and StartError() then says why.
    bool Start();
    QString StartError() const { return m_startError; }
    // One tick: the views refresh, then the server serves the tick's turns.
    void Tick();
    // Closes every connection, letting queued text out, and stops the tick.
    void Stop();

    // The key's code that clients compare ("xxxx-xxxx-xxxx-xxxx"); empty while TLS is off.
    QString KeyCode() const { return m_keyCode; }
    const ServiceAnnouncer& Announcer() const { return m_announcer; }
    ChatServer& Server() { return m_server; }
    const ChatServer& Server() const { return m_server; }

signals:
    // At the start of each tick, before anything is sent.
    void Ticking();

private:
    bool listenTls();
    void announce();

    const Settings m_settings;
    ChatServer m_server;
    // Made after the server, so withdrawn before the server goes.
    ServiceAnnouncer m_announcer;
    int m_connected = 0;
    QString m_keyCode;
    QString m_startError;
    QTimer tmServerTimer{this}; // a child, so that a test finds it by name
};
