/*
 * Checks the TCP options on live loopback connections between SocketControl instances in this one
 * process. The test listens, connects a client and accepts it, then looks through the process's
 * own descriptors for the wanted end and reads its options from the kernel. An end is recognised
 * by its peer port alone, so both ends must be connected before the search starts.
 */
#include "net/socket_control.h"
#include "support/loopback.h"

#include <QDir>
#include <QTest>
#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int portOf(const sockaddr_storage& address)
{
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

struct Ends {
    int local = -1;
    int peer = -1;
};

// Both ports stay -1 if either call fails. That rules out descriptors that are not sockets, and
// also the listening socket, which has a local port but no peer.
Ends portsOf(int fd)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return {};
    return {portOf(local), portOf(peer)};
}

// This process's connected TCP descriptor whose far end has the given port; -1 if none. The
// socket adapter keeps its descriptors to itself, so the test finds them as the system sees them.
int connectionTo(int peerPort)
{
    const QStringList descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files);
    for (const QString& name : descriptors) {
        const int fd = name.toInt();
        if (portsOf(fd).peer == peerPort)
            return fd;
    }
    return -1;
}

// A failed read gives -1, which matches none of the values the test expects.
int tcpOption(int fd, int level, int option)
{
    int value = -1;
    socklen_t length = sizeof value;
    if (getsockopt(fd, level, option, &value, &length) != 0)
        return -1;
    return value;
}

} // namespace

class TestSocketKeepalive : public QObject {
    Q_OBJECT
private slots:
    void deadPeerDetectionOnEveryConnection_data()
    {
        QTest::addColumn<QString>("host");
        // Picks which end of the connection is inspected; the connection itself is set up the same
        // way in either case.
        QTest::addColumn<bool>("accepted");
        QTest::newRow("made, IPv4") << QStringLiteral("127.0.0.1") << false;
        QTest::newRow("accepted, IPv4") << QStringLiteral("127.0.0.1") << true;
        QTest::newRow("made, IPv6") << QStringLiteral("::1") << false;
        QTest::newRow("accepted, IPv6") << QStringLiteral("::1") << true;
        QTest::newRow("made, host name") << QStringLiteral("localhost") << false;
    }

    // Both ends of a connection probe a quiet peer, and give up on one that stopped answering,
    // with the times read back from the system.
    void deadPeerDetectionOnEveryConnection()
    {
        QFETCH(QString, host);
        QFETCH(bool, accepted);
        if (host == QLatin1String("::1") && !Loopback::ipv6Available())
            QSKIP("no IPv6 loopback on this machine");
        SocketControl listener;
        std::vector<std::unique_ptr<SocketControl>> taken;
        // Accept has to run inside the handler, because a request left unaccepted is closed.
        connect(&listener, &SocketControl::ConnectionRequest, this, [&](int, quint64 request) {
            taken.push_back(std::make_unique<SocketControl>(1));
            taken.back()->Accept(request);
        });
        QVERIFY(listener.Listen());
        SocketControl client;
        client.RemoteHost = host;
        client.RemotePort = listener.LocalPort;
        client.Connect();
        QTRY_COMPARE(client.State(), SocketState::Connected);
        // The kernel can complete the client's handshake before the listener's event is handled,
        // so the accepted end needs its own wait.
        QTRY_COMPARE(taken.size(), size_t(1));
        QCOMPARE(taken.front()->State(), SocketState::Connected);

        const int made = connectionTo(listener.LocalPort);
        QVERIFY(made >= 0);
        // The two ends mirror each other: with a listener on 5000 and a client on 40000, the
        // client's descriptor has peer 5000 and the accepted one has peer 40000, the client's
        // local port.
        const int fd = accepted ? connectionTo(portsOf(made).local) : made;
        QVERIFY(fd >= 0);
        QCOMPARE(tcpOption(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
        QCOMPARE(tcpOption(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
        QCOMPARE(tcpOption(fd, IPPROTO_TCP, TCP_KEEPINTVL), 10);
        QCOMPARE(tcpOption(fd, IPPROTO_TCP, TCP_KEEPCNT), 6);
        // In milliseconds, unlike the keepalive times, which are in seconds. It matches their
        // total: 30 idle plus 6 probes 10 apart is 90 seconds. Keepalive covers a quiet
        // connection, this one sent data that stays unacknowledged.
        QCOMPARE(tcpOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
        QCOMPARE(tcpOption(fd, IPPROTO_TCP, TCP_NODELAY), 1);
    }
};

QTEST_GUILESS_MAIN(TestSocketKeepalive)
#include "tst_socket_keepalive.moc"
