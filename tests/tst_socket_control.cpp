#include "net/socket_control.h"
#include "net/uv_loop.h"
#include "support/loopback.h"

#include <QSet>
#include <QTest>
#include <arpa/inet.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One instance and, in order, every event it raised: "request", "data:<text>" (arrivals in a
// row joined, the text read with GetData at each), "closed", "error:<description>"; and how
// many DataArrivals there were.
struct Endpoint {
    explicit Endpoint(int index = 0) : socket(index)
    {
        QObject::connect(&socket, &SocketControl::ConnectionRequest, &socket,
                         [this](int index, quint64) { record(index, QStringLiteral("request")); });
        QObject::connect(&socket, &SocketControl::DataArrival, &socket, [this](int index) {
            ++arrivals;
            QString text;
            socket.GetData(text);
            received += text;
            if (!events.isEmpty() && events.last().startsWith(QLatin1String("data:")))
                events.last() += text;
            else
                record(index, QStringLiteral("data:") + text);
        });
        QObject::connect(&socket, &SocketControl::PeerClosed, &socket,
                         [this](int index) { record(index, QStringLiteral("closed")); });
        QObject::connect(&socket, &SocketControl::Connected, &socket,
                         [this](int index) { record(index, QStringLiteral("connected")); });
        QObject::connect(&socket, &SocketControl::Error, &socket,
                         [this](int index, const SocketError& error) {
                             errors << error;
                             record(index, QStringLiteral("error:") + error.description);
                         });
    }

    void record(int index, const QString& event)
    {
        events << (index == socket.Index() ? event
                                           : QStringLiteral("event with index %1").arg(index));
    }

    void connectTo(const QString& host, quint16 port)
    {
        socket.RemoteHost = host;
        socket.RemotePort = port;
        socket.Connect();
    }

    SocketControl socket;
    QStringList events;
    QList<SocketError> errors;
    QString received;
    int arrivals = 0;
};

// A listener on a port of the system's choosing that, as the server does, takes every
// connection request onto a fresh instance.
struct Acceptor {
    Acceptor()
    {
        QObject::connect(&listener.socket, &SocketControl::ConnectionRequest, &listener.socket,
                         [this](int, quint64 requestID) {
                             auto& taken = accepted.emplace_back(
                                 std::make_unique<Endpoint>(int(accepted.size()) + 1));
                             taken->socket.Accept(requestID);
                         });
        listener.socket.LocalPort = 0;
        listening = listener.socket.Listen();
    }

    int port() const { return listener.socket.LocalPort; }

    Endpoint listener;
    std::vector<std::unique_ptr<Endpoint>> accepted;
    bool listening = false;
};

// A plain socket as the far end, so that the test decides which bytes go out and when.
class RawPeer {
public:
    explicit RawPeer(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes the handshake from the listener's backlog, so this cannot block
        // on our own event loop.
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(m_fd, F_SETFL, O_NONBLOCK);
    }
    ~RawPeer() { closeNow(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return m_connected; }
    // Writes all the bytes, letting the event loop run while the kernel's buffer is full.
    bool write(QByteArrayView bytes)
    {
        return QTest::qWaitFor([&] {
            const ssize_t written = ::write(m_fd, bytes.data(), size_t(bytes.size()));
            if (written > 0)
                bytes = bytes.sliced(written);
            return bytes.isEmpty();
        });
    }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    // The far end then sees a reset rather than an orderly close.
    void reset()
    {
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        closeNow();
    }
    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }

    // What has come in so far.
    QByteArray received()
    {
        pump();
        return m_received;
    }
    // Whether the far end has closed its side.
    bool ended()
    {
        pump();
        return m_ended;
    }

private:
    void pump()
    {
        char buffer[64 * 1024];
        ssize_t length;
        while ((length = ::read(m_fd, buffer, sizeof buffer)) > 0)
            m_received.append(buffer, length);
        if (length == 0)
            m_ended = true;
    }

    int m_fd = -1;
    bool m_connected = false;
    bool m_ended = false;
    QByteArray m_received;
};

// A loopback port that nothing listens on: bound for a moment, then given back.
int closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool neitherClosedNorConnected(SocketState state)
{
    return state != SocketState::Closed && state != SocketState::Connected;
}

} // namespace

class TestSocketControl : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void exchange_data();
    void exchange();
    void bothFamiliesReachOneListener();
    void sendWhileConnecting_data();
    void sendWhileConnecting();
    void splitCharacter_data();
    void splitCharacter();
    void peerGone_data();
    void peerGone();
    void resetWhileSending();
    void connectFails_data();
    void connectFails();
    void idleLoopStaysIdle();
    void sendRefused();
    void textBeforeCloseArrives_data();
    void textBeforeCloseArrives();
    void listenFails_data();
    void listenFails();
    void unacceptedRequestIsClosed();

private:
    // A connection from a raw peer, taken over by an instance; null if that failed.
    Endpoint* acceptRawPeer(RawPeer& peer);

    std::unique_ptr<Acceptor> m_server;
};

void TestSocketControl::init()
{
    m_server = std::make_unique<Acceptor>();
    QVERIFY(m_server->listening);
    QVERIFY(m_server->port() > 0);
}

void TestSocketControl::cleanup()
{
    m_server.reset();
}

Endpoint* TestSocketControl::acceptRawPeer(RawPeer& peer)
{
    if (!peer.connected())
        return nullptr;
    if (!QTest::qWaitFor([this] { return !m_server->accepted.empty(); }))
        return nullptr;
    return m_server->accepted.back().get();
}

void TestSocketControl::exchange_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("IPv4 address") << QStringLiteral("127.0.0.1");
    QTest::newRow("IPv6 address") << QStringLiteral("::1");
    QTest::newRow("host name") << QStringLiteral("localhost");
}

// A client reaches the listener, the request is accepted, and text goes both ways unaltered:
// a byte-order mark first on the stream, NUL and characters of every UTF-8 width.
void TestSocketControl::exchange()
{
    QFETCH(QString, host);
    if (host == QLatin1String("::1") && !Loopback::ipv6Available())
        QSKIP("no IPv6 loopback on this machine");
    const QString fromClient = QString::fromUcs4(U"\uFEFFhello\u0000 \u00E9\u20AC\U0001F600", 11);
    const QString fromServer = QString::fromUcs4(U"welcome\u0000\U0001F601", 9);

    Endpoint client(5);
    client.connectTo(host, m_server->port());
    QTRY_COMPARE(client.socket.State(), SocketState::Connected);
    QTRY_COMPARE(m_server->accepted.size(), size_t(1));
    Endpoint& served = *m_server->accepted.front();
    QCOMPARE(served.socket.State(), SocketState::Connected);
    QCOMPARE(m_server->listener.events, QStringList{QStringLiteral("request")});

    QVERIFY(client.socket.SendData(fromClient));
    QTRY_COMPARE(served.events, QStringList{QStringLiteral("data:") + fromClient});
    QVERIFY(served.socket.SendData(fromServer));
    QTRY_COMPARE(client.events,
                 (QStringList{QStringLiteral("connected"), QStringLiteral("data:") + fromServer}));
    QCOMPARE(m_server->listener.socket.State(), SocketState::Listening);
}

// One listening instance serves IPv4 and IPv6 clients at the same time.
void TestSocketControl::bothFamiliesReachOneListener()
{
    if (!Loopback::ipv6Available())
        QSKIP("no IPv6 loopback on this machine");
    Endpoint v4;
    Endpoint v6;
    v4.connectTo(QStringLiteral("127.0.0.1"), m_server->port());
    v6.connectTo(QStringLiteral("::1"), m_server->port());
    QTRY_COMPARE(v4.socket.State(), SocketState::Connected);
    QTRY_COMPARE(v6.socket.State(), SocketState::Connected);
    QVERIFY(v4.socket.SendData(QStringLiteral("v4")));
    QVERIFY(v6.socket.SendData(QStringLiteral("v6")));
    QTRY_COMPARE(m_server->accepted.size(), size_t(2));
    const auto texts = [this] {
        return QSet<QString>{m_server->accepted[0]->received, m_server->accepted[1]->received};
    };
    QTRY_COMPARE(texts(), (QSet<QString>{QStringLiteral("v4"), QStringLiteral("v6")}));
    QCOMPARE(m_server->listener.events, QStringList(2, QStringLiteral("request")));
}

void TestSocketControl::sendWhileConnecting_data()
{
    QTest::addColumn<QString>("host");
    QTest::newRow("address") << QStringLiteral("127.0.0.1");
    QTest::newRow("host name") << QStringLiteral("localhost");
}

// Text handed over before the connection is made is kept, in order, and sent once it is.
void TestSocketControl::sendWhileConnecting()
{
    QFETCH(QString, host);
    Endpoint client;
    client.connectTo(host, m_server->port());
    QCOMPARE(client.socket.State(), SocketState::Resolving);
    QVERIFY(client.socket.SendData(QStringLiteral("one ")));
    QVERIFY(client.socket.SendData(QString()));
    QVERIFY(client.socket.SendData(QStringLiteral("two")));
    QTRY_COMPARE(m_server->accepted.size(), size_t(1));
    QTRY_COMPARE(m_server->accepted.front()->received, QStringLiteral("one two"));
}

void TestSocketControl::splitCharacter_data()
{
    QTest::addColumn<QString>("character");
    QTest::newRow("2-byte") << QStringLiteral("\u00E9");
    QTest::newRow("3-byte") << QStringLiteral("\u20AC");
    QTest::newRow("4-byte") << QString::fromUcs4(U"\U0001F600", 1);
}

// A character whose bytes come in two reads, cut at each place inside it, arrives whole, and
// its first part alone raises no DataArrival.
void TestSocketControl::splitCharacter()
{
    QFETCH(QString, character);
    const QByteArray bytes = character.toUtf8();
    for (qsizetype cut = 1; cut < bytes.size(); ++cut) {
        m_server->accepted.clear();
        RawPeer peer(m_server->port());
        Endpoint* served = acceptRawPeer(peer);
        QVERIFY(served);
        QVERIFY(peer.write("a" + bytes.first(cut)));
        QTRY_COMPARE(served->events, QStringList{QStringLiteral("data:a")});
        QTest::qWait(50);
        QCOMPARE(served->events, QStringList{QStringLiteral("data:a")});
        QCOMPARE(served->arrivals, 1);
        served->events.clear();
        QVERIFY(peer.write(bytes.sliced(cut) + "b"));
        QTRY_COMPARE(served->events,
                     QStringList{QStringLiteral("data:") + character + QLatin1Char('b')});
        QCOMPARE(served->arrivals, 2);
    }
}

void TestSocketControl::peerGone_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("reset");
    QTest::addColumn<QStringList>("events");
    const QStringList justClosed{QStringLiteral("closed")};
    const QStringList byeThenClosed{QStringLiteral("data:bye"), QStringLiteral("closed")};
    QTest::newRow("close") << QByteArray() << false << justClosed;
    QTest::newRow("reset") << QByteArray() << true << justClosed;
    QTest::newRow("close after text") << QByteArray("bye") << false << byeThenClosed;
    QTest::newRow("reset after text") << QByteArray("bye") << true << byeThenClosed;
    QTest::newRow("close after invalid bytes")
        << QByteArray("a\xFF"
                      "b\x80")
        << false << QStringList{QStringLiteral("data:a\uFFFDb\uFFFD"), QStringLiteral("closed")};
    QTest::newRow("close inside a character")
        << QByteArray("z\xE2\x82") << false
        << QStringList{QStringLiteral("data:z\uFFFD\uFFFD"), QStringLiteral("closed")};
    // Far more than one read, so reads end inside characters wherever they happen to.
    const QString longText = QString::fromUcs4(U"\u00E9\u20AC\U0001F600", 3).repeated(100000);
    QTest::newRow("close after a long text")
        << longText.toUtf8() << false
        << QStringList{QStringLiteral("data:") + longText, QStringLiteral("closed")};
}

// Whether the peer closes or resets, what it sent comes first, then one PeerClosed, no Error;
// the instance stays open until it is closed.
void TestSocketControl::peerGone()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, reset);
    QFETCH(QStringList, events);
    RawPeer peer(m_server->port());
    QVERIFY(peer.connected());
    if (!bytes.isEmpty())
        QVERIFY(peer.write(bytes));
    if (reset)
        peer.reset();
    else
        peer.closeNow();
    QTRY_COMPARE(m_server->accepted.size(), size_t(1));
    Endpoint& served = *m_server->accepted.front();
    QTRY_COMPARE(served.events, events);
    QTest::qWait(100);
    QCOMPARE(served.events, events);
    QVERIFY(neitherClosedNorConnected(served.socket.State()));
    served.socket.Close();
    QCOMPARE(served.socket.State(), SocketState::Closed);
}

// A peer that resets while text is still queued for it has gone; that is no error either.
void TestSocketControl::resetWhileSending()
{
    RawPeer peer(m_server->port());
    Endpoint* served = acceptRawPeer(peer);
    QVERIFY(served);
    QVERIFY(served->socket.SendData(QString(8 * 1024 * 1024, QLatin1Char('x'))));
    peer.reset();
    const QStringList closed{QStringLiteral("closed")};
    QTRY_COMPARE(served->events, closed);
    QTest::qWait(100);
    QCOMPARE(served->events, closed);
    QVERIFY(!served->socket.SendData(QStringLiteral("more")));
}

void TestSocketControl::connectFails_data()
{
    QTest::addColumn<int>("port"); // -1: a port nothing listens on
    QTest::addColumn<QString>("description");
    QTest::addColumn<SocketError::Cause>("cause");
    QTest::addColumn<QString>("name");
    QTest::newRow("refused") << -1 << QStringLiteral("Connection refused")
                             << SocketError::Cause::Refused << QStringLiteral("ECONNREFUSED");
    QTest::newRow("port 0") << 0 << QStringLiteral("Invalid port number")
                            << SocketError::Cause::Other << QStringLiteral("EINVAL");
}

// A failed connect raises one Error with its cause, libuv's code and a readable description,
// never from inside Connect; the instance then takes no text and closes cleanly. (Names that
// are not known are looked up in a network of the test's own: tst_connect_causes.)
void TestSocketControl::connectFails()
{
    QFETCH(int, port);
    QFETCH(QString, description);
    QFETCH(SocketError::Cause, cause);
    QFETCH(QString, name);
    Endpoint client;
    client.connectTo(QStringLiteral("127.0.0.1"), port < 0 ? closedPort() : port);
    QCOMPARE(client.events, QStringList());
    const QStringList failed{QStringLiteral("error:") + description};
    QTRY_COMPARE(client.events, failed);
    QCOMPARE(client.errors.front().cause, cause);
    QCOMPARE(client.errors.front().name, name);
    QVERIFY(client.errors.front().code < 0);
    QCOMPARE(client.socket.LastError().description, description);
    QTest::qWait(100);
    QCOMPARE(client.events, failed);
    QVERIFY(neitherClosedNorConnected(client.socket.State()));
    QVERIFY(!client.socket.SendData(QStringLiteral("lost")));
    client.socket.Close();
    QCOMPARE(client.socket.State(), SocketState::Closed);
    QTest::qWait(50);
    QCOMPARE(client.events, failed);
}

// An idle loop is not run over and over: neither after a refused connect, nor while a
// connection the peer closed is still open.
void TestSocketControl::idleLoopStaysIdle()
{
    // A listening handle would keep the loop busy by itself and hide the fault.
    m_server.reset();
    const auto wakesOverHalfASecond = [] {
        QTest::qWait(50); // let the closing callbacks run first
        const quint64 before = UvLoop::instance().wakeCount();
        QTest::qWait(500);
        return UvLoop::instance().wakeCount() - before;
    };

    Endpoint refused;
    refused.connectTo(QStringLiteral("127.0.0.1"), closedPort());
    QTRY_COMPARE(refused.events.size(), 1);
    const quint64 afterRefused = wakesOverHalfASecond();
    QVERIFY2(afterRefused < 20, qPrintable(QString::number(afterRefused)));

    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    QCOMPARE(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    Endpoint left;
    left.connectTo(QStringLiteral("127.0.0.1"), ntohs(address.sin_port));
    QTRY_COMPARE(left.socket.State(), SocketState::Connected);
    ::close(::accept(fd, nullptr, nullptr));
    ::close(fd);
    QTRY_COMPARE(left.events, (QStringList{QStringLiteral("connected"), QStringLiteral("closed")}));
    const quint64 afterPeerClosed = wakesOverHalfASecond();
    QVERIFY2(afterPeerClosed < 20, qPrintable(QString::number(afterPeerClosed)));
}

// Text is refused, and nothing goes on the wire, unless there is a connection to carry it.
void TestSocketControl::sendRefused()
{
    Endpoint fresh;
    QVERIFY(!fresh.socket.SendData(QStringLiteral("x")));

    RawPeer peer(m_server->port());
    Endpoint* served = acceptRawPeer(peer);
    QVERIFY(served);
    peer.shutdownWrite();
    QTRY_COMPARE(served->events, QStringList{QStringLiteral("closed")});
    QVERIFY(!served->socket.SendData(QStringLiteral("after the peer closed")));
    QTest::qWait(100);
    QCOMPARE(peer.received(), QByteArray());
    QVERIFY(!peer.ended());

    served->socket.Close();
    QVERIFY(!served->socket.SendData(QStringLiteral("after close")));
    QTRY_VERIFY(peer.ended());
    QCOMPARE(peer.received(), QByteArray());
}

void TestSocketControl::textBeforeCloseArrives_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::newRow("a line") << qsizetype(5);
    // More than the kernel takes at once, so most of it is still queued at Close.
    QTest::newRow("8 MB") << qsizetype(8 * 1024 * 1024);
}

// Close lets the text already handed to SendData go out, then closes the connection.
void TestSocketControl::textBeforeCloseArrives()
{
    QFETCH(qsizetype, size);
    RawPeer peer(m_server->port());
    Endpoint* served = acceptRawPeer(peer);
    QVERIFY(served);
    QString text(size, QLatin1Char('x'));
    text.back() = QLatin1Char('!');
    QVERIFY(served->socket.SendData(text));
    served->socket.Close();
    QCOMPARE(served->socket.State(), SocketState::Closed);
    QTRY_VERIFY_WITH_TIMEOUT(peer.ended(), 20000);
    QCOMPARE(peer.received(), text.toUtf8());
}

void TestSocketControl::listenFails_data()
{
    QTest::addColumn<QString>("address"); // none: every address, on the test listener's port
    QTest::addColumn<QString>("description");
    QTest::addColumn<SocketError::Cause>("cause");
    QTest::newRow("port in use") << QString() << QStringLiteral("address already in use")
                                 << SocketError::Cause::AddressInUse;
    QTest::newRow("not an IP address")
        << QStringLiteral("localhost") << QStringLiteral("not an IP address: localhost")
        << SocketError::Cause::Other;
}

// Listen says at once that it failed; the description follows later as one Error.
void TestSocketControl::listenFails()
{
    QFETCH(QString, address);
    QFETCH(QString, description);
    QFETCH(SocketError::Cause, cause);
    Endpoint second;
    if (address.isEmpty())
        second.socket.LocalPort = m_server->port();
    else
        second.socket.LocalAddresses = {address};
    QVERIFY(!second.socket.Listen());
    QCOMPARE(second.events, QStringList());
    QTRY_COMPARE(second.events.size(), 1);
    QVERIFY2(second.events.front().startsWith(QLatin1String("error:")) &&
                 second.events.front().contains(description, Qt::CaseInsensitive),
             qPrintable(second.events.front()));
    QCOMPARE(second.errors.front().cause, cause);
    QTest::qWait(50);
    QCOMPARE(second.events.size(), 1);
    QVERIFY(neitherClosedNorConnected(second.socket.State()));
}

// A connection request that no handler accepts is closed at once: the peer sees the close.
void TestSocketControl::unacceptedRequestIsClosed()
{
    Endpoint listener;
    QVERIFY(listener.socket.Listen());
    RawPeer peer(listener.socket.LocalPort);
    QVERIFY(peer.connected());
    QTRY_VERIFY(peer.ended());
    QCOMPARE(listener.events, QStringList{QStringLiteral("request")});
    QCOMPARE(listener.socket.State(), SocketState::Listening);
}

QTEST_GUILESS_MAIN(TestSocketControl)
#include "tst_socket_control.moc"
