/*
 * Exercises TlsSocketControl over real loopback connections, both as a listener with the
 * connections it accepts and as a client. Endpoint turns the signals of one instance into an
 * ordered list of events, which the tests compare as a whole, so an extra or missing event fails
 * them. The other end is a second Endpoint, a hand-driven TLS peer, an openssl or nc process, or a
 * bare socket, depending on what has to go wrong. Waits go through QTRY_ macros and qWaitFor,
 * which keep the event loop running, and the hand-driven reads return at once when nothing has
 * arrived.
 */
#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"
#include "net/tls_socket_control.h"
#include "net/uv_loop.h"
#include "support/loopback.h"

#include <QProcess>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <fcntl.h>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// One TLS instance and, in order, every event it raised: "request", "connected",
// "data:<text>" (arrivals in a row joined), "closed", "error".
struct Endpoint {
    // Without credentials the instance serves as a client; a listener and the connections it takes
    // are given the server key's credentials.
    explicit Endpoint(gnutls_certificate_credentials_t credentials = nullptr, int index = 0)
        : socket(credentials, index)
    {
        QObject::connect(&socket, &Socket::ConnectionRequest, &socket,
                         [this](int, quint64) { events << QStringLiteral("request"); });
        QObject::connect(&socket, &Socket::Connected, &socket,
                         [this](int) { events << QStringLiteral("connected"); });
        QObject::connect(&socket, &Socket::DataArrival, &socket, [this](int) {
            QString text;
            socket.GetData(text);
            received += text;
            // How the stream was cut into reads must not show in the events: "ab" followed by "c"
            // becomes the one entry "data:abc". Any other event in between starts a new entry.
            if (!events.isEmpty() && events.last().startsWith(QLatin1String("data:")))
                events.last() += text;
            else
                events << QStringLiteral("data:") + text;
        });
        QObject::connect(&socket, &Socket::PeerClosed, &socket,
                         [this](int) { events << QStringLiteral("closed"); });
        QObject::connect(&socket, &Socket::Error, &socket, [this](int, const SocketError& error) {
            errors << error;
            events << QStringLiteral("error");
        });
    }

    TlsSocketControl socket;
    QStringList events;
    QString received;
    QList<SocketError> errors;
};

// A TLS listener on a loopback port of the system's choosing that, as the server does, takes
// every connection request onto a fresh instance.
struct TlsServer {
    // The request handler keeps a reference to the key, so the key must outlive this object. Tests
    // use the fixture's m_key, which does.
    explicit TlsServer(const TlsServerKey& key,
                       int handshakeTimeoutMs = TlsSocketControl::DefaultHandshakeTimeoutMs)
        : listener(key.credentials())
    {
        listener.socket.LocalAddresses = {QStringLiteral("127.0.0.1")};
        listener.socket.HandshakeTimeoutMs = handshakeTimeoutMs;
        QObject::connect(&listener.socket, &Socket::ConnectionRequest, &listener.socket,
                         [this, &key](int, quint64 requestID) {
                             // The index is worked out before the element is added, so the first
                             // connection gets 1 and the listener keeps 0.
                             auto& taken = accepted.emplace_back(std::make_unique<Endpoint>(
                                 key.credentials(), int(accepted.size()) + 1));
                             taken->socket.Accept(requestID);
                         });
        if (!listener.socket.Listen())
            qFatal("cannot listen on loopback");
    }

    // Meaningful after Listen(), which the constructor has already called; the tests connect to
    // this value.
    int port() const { return listener.socket.LocalPort; }
    // Counts the connections from the loopback address that are still shaking hands. It drops when
    // a handshake completes, fails or times out, so tests use it to see that nothing is left
    // pending.
    int handshakesFromHere() const
    {
        const sockaddr_in here = Loopback::address();
        return listener.socket.HandshakesFrom(
            PeerHost::of(reinterpret_cast<const sockaddr*>(&here)));
    }

    // Declared before the accepted connections, so it is destroyed after them.
    Endpoint listener;
    std::vector<std::unique_ptr<Endpoint>> accepted;
};

// A TLS client of the test's own on a raw loopback socket, so that a test can end the session
// in ways a well-behaved client never does.
struct RawTlsPeer {
    // Sends only the client's opening message. The handshake goes on in pump(), which a test has
    // to call repeatedly while the event loop runs.
    explicit RawTlsPeer(int port) : fd(::socket(AF_INET, SOCK_STREAM, 0))
    {
        if (Loopback::connectTo(fd, port) != 0)
            qFatal("cannot connect on loopback");
        session->handshake({});
        sendOutput();
    }
    ~RawTlsPeer()
    {
        // closeNow() leaves -1 behind, which keeps the descriptor from being closed a second time.
        if (fd >= 0)
            ::close(fd);
    }

    // Takes in what has arrived; true once the handshake is done.
    bool pump()
    {
        char bytes[64 * 1024];
        for (;;) {
            // Must not block: pump() is called from inside qWaitFor, and the server's next bytes
            // may depend on control going back to the event loop.
            const ssize_t length = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            // A read of 0 is an orderly TCP end; an error other than EAGAIN, such as a reset,
            // counts as the end as well.
            if (length == 0 || (length < 0 && errno != EAGAIN)) {
                ended = true;
                break;
            }
            if (length < 0)
                break;
            take(QByteArrayView(bytes, length));
        }
        return established;
    }

    // Feeds the handshake until it is done and the data phase from then on. Replies are sent even
    // when the handshake is not finished, since the server waits for them.
    void take(QByteArrayView bytes)
    {
        if (!established) {
            const TlsSession::Progress progress = session->handshake(bytes);
            sendOutput();
            if (progress != TlsSession::Progress::Done)
                return;
            established = true;
            // The handshake has consumed these bytes. The call below still runs with no input, so
            // that text which arrived in the same read as the last handshake message can come out
            // now.
            bytes = {};
        }
        const TlsSession::Progress progress =
            session->receive(bytes, [this](const char* plain, qsizetype length) {
                plaintext.append(plain, length);
            });
        // Stays true once set, so a later call cannot undo a close_notify already seen.
        closedInOrder = closedInOrder || progress == TlsSession::Progress::Done;
    }

    // Returns the record instead of sending it, so a test can cut it short or choose when it goes
    // out.
    QByteArray sealed(const QByteArray& text)
    {
        session->send(text.constData(), text.size());
        return session->takeOutput();
    }

    void sendRaw(const QByteArray& bytes) const
    {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. Empty output passes, as 0 bytes are sent and 0
        // expected.
        if (::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size())
            qFatal("cannot send on loopback");
    }

    void sendOutput() { sendRaw(session->takeOutput()); }

    // Ends the TCP connection without a close_notify, which is what sets it apart from
    // session->close() followed by sendOutput().
    void closeNow()
    {
        ::close(fd);
        fd = -1;
    }

    int fd;
    std::unique_ptr<TlsSession> session = TlsSession::client();
    bool established = false;
    // The TCP end of the connection, however it came about; closedInOrder tells whether a
    // close_notify came through the session.
    bool ended = false;
    bool closedInOrder = false;
    QByteArray plaintext;
};

bool finishes(QProcess& process)
{
    // QProcess::waitForFinished() would block without running the event loop, and the process may
    // be waiting for an answer from the server in this one.
    return QTest::qWaitFor([&process] { return process.state() == QProcess::NotRunning; }, 5000);
}

// Reads and discards a byte at each poll until the connection ends or fails; false if that takes
// more than five seconds.
bool peerSeesEnd(int fd)
{
    return QTest::qWaitFor(
        [fd] {
            char byte;
            const ssize_t length = ::recv(fd, &byte, 1, MSG_DONTWAIT);
            return length == 0 || (length < 0 && errno != EAGAIN);
        },
        5000);
}

} // namespace

class TestTlsSocket : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qRegisterMetaType<SocketError>();
        // Skipping in initTestCase() skips every test function, including those that start no
        // process.
        if (QStandardPaths::findExecutable(QStringLiteral("openssl")).isEmpty() ||
            QStandardPaths::findExecutable(QStringLiteral("nc")).isEmpty())
            QSKIP("needs openssl and nc (tools/install-deps.sh)");
    }

    void opensslClientTalksBothWays()
    {
        TlsServer server(*m_key);
        QProcess client;
        // -quiet keeps session details out of the output but also makes s_client ignore the end of
        // its input; -no_ign_eof undoes that, so closing the write channel below ends the session.
        client.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(server.port()), QStringLiteral("-tls1_3"),
                      QStringLiteral("-quiet"), QStringLiteral("-no_ign_eof")});
        QVERIFY(client.waitForStarted());
        QTRY_COMPARE(server.accepted.size(), size_t(1));
        Endpoint& accepted = *server.accepted.front();

        client.write("hello from outside\n");
        QTRY_COMPARE(accepted.received, QStringLiteral("hello from outside\n"));
        const auto keeper = std::make_shared<QByteArray>("a line, ");
        const QByteArray tail("sealed in pieces\n");
        QVERIFY(accepted.socket.SendData(QStringLiteral("Welcome, ")));
        // The first slice carries a shared owner for its bytes. The second has none, so tail has
        // to stay alive until it is sent, and it lives to the end of the test.
        QVERIFY(accepted.socket.SendData(SharedSlices{{keeper, keeper->constData(), keeper->size()},
                                                      {nullptr, tail.constData(), tail.size()}}));
        QByteArray shown;
        // The macro evaluates this expression again at each try, so += collects output that comes
        // in pieces.
        QTRY_COMPARE(shown += client.readAllStandardOutput(),
                     QByteArray("Welcome, a line, sealed in pieces\n"));

        client.closeWriteChannel();
        QTRY_COMPARE(accepted.events.last(), QStringLiteral("closed"));
        QCOMPARE(accepted.events, QStringList({QStringLiteral("data:hello from outside\n"),
                                               QStringLiteral("closed")}));
        // openssl announced its end with a close_notify, so this close does not count as a reset.
        QVERIFY(!accepted.socket.PeerWasReset());
        QVERIFY(finishes(client));
        QCOMPARE(server.listener.events, QStringList{QStringLiteral("request")});
    }

    void clientPinsTheServersKey()
    {
        TlsServer server(*m_key);
        Endpoint client;
        client.socket.RemoteHost = QStringLiteral("127.0.0.1");
        client.socket.RemotePort = server.port();
        client.socket.Connect();
        // Sending is allowed before the connection is up: the text waits in the queue and goes out
        // once the handshake is done.
        QVERIFY(client.socket.SendData(QStringLiteral("said while connecting\n")));
        // The 22 are the plain bytes of the line with its newline; record overhead is not counted.
        QCOMPARE(client.socket.QueuedBytes(), qint64(22)); // not sealed before the handshake
        QTRY_COMPARE(client.events, QStringList{QStringLiteral("connected")});
        QTRY_COMPARE(client.socket.QueuedBytes(), qint64(0));
        QCOMPARE(client.socket.State(), SocketState::Connected);
        QCOMPARE(client.socket.PeerKeyHash(), PublicKeyHash(m_key->PublicKeyDer()));

        QTRY_COMPARE(server.accepted.size(), size_t(1));
        Endpoint& accepted = *server.accepted.front();
        QTRY_COMPARE(accepted.received, QStringLiteral("said while connecting\n"));
        QVERIFY(accepted.socket.PeerKeyHash().isEmpty()); // clients show no certificate
        // Non-ASCII text has to survive the way through the socket's encoding and decoding.
        QVERIFY(accepted.socket.SendData(QStringLiteral("Grüße\n")));
        QTRY_COMPARE(client.received, QStringLiteral("Grüße\n"));

        client.socket.Close();
        QTRY_COMPARE(accepted.events.last(), QStringLiteral("closed"));
        QVERIFY(!accepted.socket.PeerWasReset());
    }

    // Close lets queued text out and ends the session in order; Drop cuts both short.
    void serverEndings_data()
    {
        QTest::addColumn<bool>("drop");
        QTest::newRow("Close") << false;
        QTest::newRow("Drop") << true;
    }

    void serverEndings()
    {
        QFETCH(bool, drop);
        TlsServer server(*m_key);
        RawTlsPeer peer(server.port());
        QVERIFY(QTest::qWaitFor([&] { return peer.pump(); }, 5000));
        QTRY_COMPARE(server.accepted.size(), size_t(1));
        Socket& accepted = server.accepted.front()->socket;
        // 3 MiB is meant to be more than the connection can take at once, so part of it is still
        // queued when Close or Drop is called. With Latin-1 letters, characters and bytes count
        // the same.
        const QByteArray text(3 * 1024 * 1024, 'q');
        QVERIFY(accepted.SendData(QString::fromLatin1(text)));
        if (drop)
            accepted.Drop();
        else
            accepted.Close();
        // The peer has to keep reading, or the server's remaining text would find no room and
        // Close could never finish.
        QVERIFY(QTest::qWaitFor(
            [&] {
                peer.pump();
                return peer.ended;
            },
            10000));
        // After Close the peer has seen a close_notify and all 3145728 bytes; after Drop it sees
        // the connection end with neither.
        QCOMPARE(peer.closedInOrder, !drop);
        if (drop)
            QVERIFY(peer.plaintext.size() < text.size());
        else
            QCOMPARE(peer.plaintext.size(), text.size());
    }

    void pausedConnectionIsNotRead()
    {
        TlsServer server(*m_key);
        RawTlsPeer peer(server.port());
        QVERIFY(QTest::qWaitFor([&] { return peer.pump(); }, 5000));
        QTRY_COMPARE(server.accepted.size(), size_t(1));
        Endpoint& accepted = *server.accepted.front();
        QVERIFY(accepted.socket.PauseReading());
        peer.sendRaw(peer.sealed("held back\n"));
        // That nothing happens cannot be waited for, so the test gives the bytes a fixed time to
        // arrive and then checks that no event was raised.
        QTest::qWait(100);
        QVERIFY(accepted.events.isEmpty());
        // The record sent during the pause must be delivered now, without the peer sending
        // anything more.
        QVERIFY(accepted.socket.ResumeReading());
        QTRY_COMPARE(accepted.events, QStringList{QStringLiteral("data:held back\n")});
    }

    void peerEndings_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<QString>("lastEvent");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<SocketError::Tls>("failure");
        QTest::newRow("close_notify") << "close_notify"
                                      << "closed" << false << SocketError::Tls::None;
        QTest::newRow("end without close_notify") << "end"
                                                  << "closed" << true << SocketError::Tls::None;
        QTest::newRow("end inside a record") << "truncated"
                                             << "closed" << true << SocketError::Tls::None;
        QTest::newRow("garbage record") << "garbage"
                                        << "error" << false << SocketError::Tls::BadRecord;
    }

    // Each row ends the connection differently after one good line. The reset column is compared
    // only where the last event is "closed", and the failure column only where it is "error".
    void peerEndings()
    {
        QFETCH(QString, ending);
        QFETCH(QString, lastEvent);
        QFETCH(bool, reset);
        QFETCH(SocketError::Tls, failure);
        TlsServer server(*m_key);
        RawTlsPeer peer(server.port());
        QVERIFY(QTest::qWaitFor([&] { return peer.pump(); }, 5000));
        QTRY_COMPARE(server.accepted.size(), size_t(1));
        Endpoint& accepted = *server.accepted.front();
        peer.sendRaw(peer.sealed("first\n"));
        QTRY_COMPARE(accepted.received, QStringLiteral("first\n"));

        if (ending == QLatin1String("close_notify")) {
            peer.session->close();
            peer.sendOutput();
        } else if (ending == QLatin1String("truncated")) {
            const QByteArray record = peer.sealed("never whole\n");
            // Four bytes are held back, so the server has the start of a record that can never be
            // completed or checked, and its text must not appear among the events.
            peer.sendRaw(record.first(record.size() - 4));
            peer.closeNow();
        } else if (ending == QLatin1String("garbage")) {
            // The header announces 0x20 = 32 bytes and exactly 32 follow, so the record is whole
            // and fails only when it is decrypted. The length 5 is given because the literal
            // contains a NUL byte.
            peer.sendRaw(QByteArray("\x17\x03\x03\x00\x20", 5) + QByteArray(32, 'g'));
        } else {
            peer.closeNow();
        }
        QTRY_COMPARE(accepted.events.last(), lastEvent);
        QCOMPARE(accepted.events, QStringList({QStringLiteral("data:first\n"), lastEvent}));
        if (lastEvent == QLatin1String("closed")) {
            QCOMPARE(accepted.socket.PeerWasReset(), reset);
            // After "closed" the server's own side is closed by the caller; after an error the
            // test does not call Close, and the peer must see the end all the same.
            accepted.socket.Close();
        } else {
            QCOMPARE(accepted.errors.front().tls, failure);
        }
        // Applies to close_notify and garbage; in the other two cases the peer has already closed
        // its descriptor.
        if (peer.fd >= 0)
            QVERIFY(peerSeesEnd(peer.fd));
    }

    // A request names its host as a plain one does; turned away, the peer reads why, sealed,
    // and then the session ends in order.
    void refusedRequestHearsWhy()
    {
        Endpoint listener(m_key->credentials());
        listener.socket.LocalAddresses = {QStringLiteral("127.0.0.1")};
        PeerHost host;
        QObject::connect(&listener.socket, &Socket::ConnectionRequest, &listener.socket,
                         [&](int, quint64 requestID) {
                             // The host is read before Refuse(), because the request is forgotten
                             // once it has been answered.
                             host = listener.socket.RequestHost(requestID);
                             listener.socket.Refuse(requestID, QStringLiteral("Go away\r\n"));
                         });
        QVERIFY(listener.socket.Listen());
        RawTlsPeer peer(listener.socket.LocalPort);
        // Pumping until the TCP end collects both the reason and the close_notify behind it.
        QVERIFY(QTest::qWaitFor(
            [&] {
                peer.pump();
                return peer.ended;
            },
            5000));
        QCOMPARE(host.toString(), QStringLiteral("127.0.0.1"));
        QCOMPARE(peer.plaintext, QByteArray("Go away\r\n"));
        QVERIFY(peer.closedInOrder);
        QCOMPARE(listener.events, QStringList{QStringLiteral("request")});
        QVERIFY(listener.socket.RequestHost(1).toString().isEmpty()); // gone once answered
    }

    // Whatever is not a TLS 1.3 handshake never reaches the chat: no request, no slot.
    void strangersNeverReachTheChat_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("a line of text") << QByteArray("alice\r\nhello\r\n");
        QTest::newRow("an HTTP request") << QByteArray("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
        // The header announces 0x0200 = 512 bytes and only 6 follow, so the server is left waiting
        // for the rest until the stream ends.
        QTest::newRow("a handshake record cut short")
            << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
        QTest::newRow("NUL bytes") << QByteArray(64, '\0');
    }

    void strangersNeverReachTheChat()
    {
        QFETCH(QByteArray, bytes);
        TlsServer server(*m_key);
        QProcess nc;
        // With -N, nc shuts down its sending side at the end of its input and then reads until the
        // server closes too, so nc finishing shows that the server let go.
        nc.start(QStringLiteral("nc"), {QStringLiteral("-N"), QStringLiteral("127.0.0.1"),
                                        QString::number(server.port())});
        QVERIFY(nc.waitForStarted());
        nc.write(bytes);
        nc.closeWriteChannel();
        QVERIFY(finishes(nc));
        QTRY_COMPARE(server.handshakesFromHere(), 0);
        QVERIFY(server.listener.events.isEmpty());
        QVERIFY(server.accepted.empty());
    }

    void silentPeerIsDroppedAfterTheHandshakeTimeout()
    {
        TlsServer server(*m_key, 200);
        const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
        QCOMPARE(Loopback::connectTo(silent, server.port()), 0);
        // Seeing the connection counted first gives the later 0 its meaning: it was there and has
        // been removed.
        QTRY_COMPARE(server.handshakesFromHere(), 1);
        QVERIFY(peerSeesEnd(silent));
        ::close(silent);
        // Compared without waiting: the connection must be out of the count by the time its peer
        // sees the end.
        QCOMPARE(server.handshakesFromHere(), 0);
        QVERIFY(server.listener.events.isEmpty());
        QVERIFY(server.accepted.empty());
    }

    // Each silent connection has its own time: a batch that came together ends together, and
    // one that came later is still waiting then, until its own time is up too.
    void silentPeersAreDroppedEachInItsTime()
    {
        constexpr int Batch = 20;
        TlsServer server(*m_key, 600);
        std::vector<int> silent;
        // A failing QVERIFY returns from the test at once, and the guard still closes every
        // descriptor opened so far.
        const auto closeAll = qScopeGuard([&silent] {
            for (const int fd : silent)
                ::close(fd);
        });
        const auto connectSilent = [&] {
            // Stored before connecting, so the guard also covers a socket whose connection fails.
            silent.push_back(::socket(AF_INET, SOCK_STREAM, 0));
            return Loopback::connectTo(silent.back(), server.port()) == 0;
        };
        for (int i = 0; i < Batch; ++i)
            QVERIFY(connectSilent());
        QTRY_COMPARE(server.handshakesFromHere(), Batch);
        // Puts the late connection about 300 ms behind the batch: with a timeout of 600 ms the
        // batch ends at about 600 and the late one at about 900, which leaves room to check in
        // between.
        QTest::qWait(300);
        QVERIFY(connectSilent());
        QTRY_COMPARE(server.handshakesFromHere(), Batch + 1);
        for (int i = 0; i < Batch; ++i)
            QVERIFY(peerSeesEnd(silent[size_t(i)]));
        // The batch is gone and only the late connection remains; a timer shared by all of them
        // would have ended it too early or kept the batch too long.
        QCOMPARE(server.handshakesFromHere(), 1);
        QVERIFY(peerSeesEnd(silent.back()));
        QCOMPARE(server.handshakesFromHere(), 0);
        QVERIFY(server.listener.events.isEmpty());
        QVERIFY(server.accepted.empty());
    }

    void onlyTls13IsTaken_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("taken");
        QTest::newRow("TLS 1.3") << "-tls1_3" << true;
        QTest::newRow("TLS 1.2") << "-tls1_2" << false;
    }

    void onlyTls13IsTaken()
    {
        QFETCH(QString, version);
        QFETCH(bool, taken);
        TlsServer server(*m_key);
        QProcess client;
        client.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(server.port()), version,
                      QStringLiteral("-quiet"), QStringLiteral("-no_ign_eof")});
        QVERIFY(client.waitForStarted());
        // With its input at an end, a client that has connected leaves of its own accord with exit
        // code 0, while a failed handshake gives another code.
        client.closeWriteChannel();
        QVERIFY(finishes(client));
        QCOMPARE(client.exitCode() == 0, taken);
        QTRY_COMPARE(server.handshakesFromHere(), 0);
        // A connection refused for its version never becomes a request, so no instance is made for
        // it.
        QTRY_COMPARE(server.accepted.size(), size_t(taken ? 1 : 0));
    }

    // Against another TLS 1.3 server the client pins that server's key; against one that offers
    // only TLS 1.2 it hears the server's alert and fails.
    void clientMeetsOpensslServer_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("connects");
        QTest::newRow("TLS 1.3") << "-tls1_3" << true;
        QTest::newRow("TLS 1.2 only") << "-tls1_2" << false;
    }

    void clientMeetsOpensslServer()
    {
        QFETCH(QString, version);
        QFETCH(bool, connects);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString keyFile = folder.filePath(QStringLiteral("key.pem"));
        const QString certificateFile = folder.filePath(QStringLiteral("certificate.pem"));
        // Makes a throwaway P-256 key with a self-signed certificate, both in the temporary folder
        // that is removed at the end of the test.
        QCOMPARE(QProcess::execute(
                     QStringLiteral("openssl"),
                     {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                      QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                      QStringLiteral("ec_paramgen_curve:P-256"), QStringLiteral("-nodes"),
                      QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certificateFile,
                      QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-subj"),
                      QStringLiteral("/CN=elsewhere")}),
                 0);
        // Exports the public key as DER, the form PublicKeyHash() is given elsewhere too, so the
        // expected hash comes from openssl and not from the client under test.
        QProcess publicKey;
        publicKey.start(QStringLiteral("openssl"),
                        {QStringLiteral("pkey"), QStringLiteral("-in"), keyFile,
                         QStringLiteral("-pubout"), QStringLiteral("-outform"),
                         QStringLiteral("DER")});
        QVERIFY(publicKey.waitForFinished(5000));
        const QByteArray expectedHash = PublicKeyHash(publicKey.readAllStandardOutput());

        QProcess server;
        // Port 0 lets the system choose, and s_server prints the address it got on its ACCEPT
        // line.
        server.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_server"), QStringLiteral("-accept"),
                      QStringLiteral("127.0.0.1:0"), QStringLiteral("-cert"), certificateFile,
                      QStringLiteral("-key"), keyFile, version});
        QByteArray said;
        QTRY_VERIFY((said += server.readAllStandardOutput()).contains("ACCEPT "));
        QTRY_VERIFY((said += server.readAllStandardOutput()).endsWith('\n'));
        const int port = said.mid(said.lastIndexOf(':') + 1).trimmed().toInt();
        QVERIFY(port > 0);

        Endpoint client;
        client.socket.RemoteHost = QStringLiteral("127.0.0.1");
        client.socket.RemotePort = port;
        client.socket.Connect();
        QTRY_VERIFY(!client.events.isEmpty());
        if (connects) {
            QCOMPARE(client.events, QStringList{QStringLiteral("connected")});
            QCOMPARE(client.socket.PeerKeyHash(), expectedHash);
        } else {
            QCOMPARE(client.events, QStringList{QStringLiteral("error")});
            // The server's alert during the handshake is reported as a handshake failure whose
            // cause is Reset.
            QCOMPARE(client.errors.front().tls, SocketError::Tls::Handshake);
            QCOMPARE(client.errors.front().cause, SocketError::Cause::Reset);
            QCOMPARE(client.socket.State(), SocketState::Error);
        }
        // s_server would go on accepting for ever, so it is killed, and waited for before its
        // QProcess is destroyed.
        server.kill();
        server.waitForFinished();
    }

    // A server that does not speak TLS: the client fails with the cause, and is never connected.
    void clientFailsAgainstAPlainServer_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<SocketError::Cause>("cause");
        QTest::newRow("text") << QByteArray("Welcome to the chat\r\n") << SocketError::Cause::Other;
        QTest::newRow("nothing, then the end") << QByteArray() << SocketError::Cause::Reset;
    }

    void clientFailsAgainstAPlainServer()
    {
        QFETCH(QByteArray, answer);
        QFETCH(SocketError::Cause, cause);
        const int listening = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(Loopback::bindTo(listening, 0));
        QCOMPARE(::listen(listening, 1), 0);
        // The accept below is polled from within the event loop that the client needs to connect,
        // so it must return at once when no connection is there.
        QCOMPARE(::fcntl(listening, F_SETFL, O_NONBLOCK), 0);
        Endpoint client;
        client.socket.RemoteHost = QStringLiteral("127.0.0.1");
        client.socket.RemotePort = Loopback::boundPort(listening);
        client.socket.Connect();
        int served = -1;
        QVERIFY(QTest::qWaitFor(
            [&] { return (served = ::accept4(listening, nullptr, nullptr, SOCK_NONBLOCK)) >= 0; },
            5000));
        // Either text that is no TLS record, or no bytes and an end of stream. The descriptor
        // stays open in both cases, so the client has to fail on what it reads.
        if (!answer.isEmpty())
            QCOMPARE(::send(served, answer.constData(), size_t(answer.size()), MSG_NOSIGNAL),
                     answer.size());
        else
            ::shutdown(served, SHUT_WR);
        // The error is the only event: "connected" must not come before it, although the TCP
        // connection itself succeeded.
        QTRY_COMPARE(client.events, QStringList{QStringLiteral("error")});
        QCOMPARE(client.errors.front().tls, SocketError::Tls::Handshake);
        QCOMPARE(client.errors.front().cause, cause);
        QCOMPARE(client.socket.State(), SocketState::Error);
        QVERIFY(client.socket.PeerKeyHash().isEmpty());
        ::close(served);
        ::close(listening);
    }

private:
    // One generated key for all test functions; it outlives every TlsServer, as those are local to
    // a test.
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
};

QTEST_GUILESS_MAIN(TestTlsSocket)
#include "tst_tls_socket.moc"
