#include "server/server_run.h"

#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_socket_control.h"

#include <memory>
#include <utility>

namespace {
// TLS sockets on the key, which each maker made from here keeps alive: the server lets its
// makers go only after every socket they made.
SocketKind tlsSocketsOn(std::shared_ptr<TlsServerKey> key)
{
    SocketMaker make = TlsSocketControl::Maker(key->credentials());
    return {[key = std::move(key), make = std::move(make)](int index) { return make(index); },
            SocketControl::ReadAheadBytes};
}

QString onAddresses(const QStringList& addresses)
{
    return addresses.isEmpty() ? QString() : QStringLiteral(" on ") + addresses.join(u", ");
}

QString cannotListen(quint16 port, const QString& reason)
{
    return QStringLiteral("cannot listen on port %1: %2").arg(port).arg(reason);
}
} // namespace

ServerRun::ServerRun(ServerRecords records, const Settings& settings, SocketKind sockets,
                     QObject* parent)
    : QObject(parent), m_settings(settings),
      m_server(records, settings.port, std::move(sockets), settings.slotCapacity)
{
    m_server.setMaxPerAddress(settings.options.maxPerAddress);
    m_server.setMaxRoundMs(settings.options.maxRoundMs);
    tmServerTimer.setObjectName(QStringLiteral("tmServerTimer"));
    m_server.setTickTimer(&tmServerTimer);
    connect(&tmServerTimer, &QTimer::timeout, this, &ServerRun::Tick);
    connect(&m_announcer, &ServiceAnnouncer::LogLine, &m_server, &ChatServer::Log);
}

ServerRun::~ServerRun() = default;

bool ServerRun::Start()
{
    const ServerOptions::Tls tls = m_settings.options.tls;
    bool listening = true;
    if (tls != ServerOptions::Tls::Only) {
        listening = m_server.Listen(m_settings.listenAddresses);
        if (!listening)
            m_startError = cannotListen(m_settings.port, m_server.ListenError());
    }
    if (listening && tls != ServerOptions::Tls::Off) {
        const bool secure = listenTls();
        if (tls == ServerOptions::Tls::Only)
            listening = secure;
    }
    if (listening && m_settings.announce)
        announce();
    tmServerTimer.start();
    return listening;
}

// The key is read, or made on the first run, before the port is opened: without it there is
// nothing to serve TLS with. A key that cannot be read is left as it is, never replaced.
bool ServerRun::listenTls()
{
    const QString folder =
        m_settings.keyFolder.isEmpty() ? TlsServerKey::DefaultFolder() : m_settings.keyFolder;
    const KeyLoad load = TlsServerKey::LoadOrCreate(folder);
    if (!load.key) {
        m_startError = load.error;
        m_server.Log(QStringLiteral("TLS is off: ") + load.error);
        return false;
    }
    if (load.created)
        m_server.Log(QStringLiteral("Made a new server key in ") + folder);
    const quint16 port = m_settings.options.TlsPortFor(m_settings.port);
    if (!m_server.ListenTls(port, tlsSocketsOn(load.key), m_settings.listenAddresses)) {
        m_startError = cannotListen(port, m_server.TlsListenError());
        m_server.Log(QStringLiteral("TLS is off: ") + m_startError);
        return false;
    }
    m_keyCode = ::KeyCode(PublicKeyHash(load.key->PublicKeyDer()));
    m_server.Log(QStringLiteral("Server is Listening for TLS on port %1, key code %2")
                     .arg(m_server.TlsListeningPort())
                     .arg(m_keyCode) +
                 onAddresses(m_settings.listenAddresses));
    return true;
}

// The announcement carries the number of clients connected, kept in step with the server's.
void ServerRun::announce()
{
    connect(&m_server, &ChatServer::ClientConnected, &m_announcer,
            [this] { m_announcer.setClientCount(++m_connected); });
    connect(&m_server, &ChatServer::ClientLeft, &m_announcer,
            [this] { m_announcer.setClientCount(--m_connected); });
    const quint16 tlsPort = m_server.TlsListeningPort();
    // Without a plain port the service is the TLS port alone.
    m_announcer.Announce(
        m_settings.options.tls == ServerOptions::Tls::Only ? tlsPort : m_server.ListeningPort(),
        tlsPort, m_keyCode);
}

void ServerRun::Tick()
{
    emit Ticking();
    m_server.BroadcastNext();
}

void ServerRun::Stop()
{
    tmServerTimer.stop();
    m_server.CloseAll();
}
