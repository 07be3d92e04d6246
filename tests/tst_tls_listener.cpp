// One chat server on a plain port and a TLS port at once: both kinds of client share one room and
// one numbering of slots, and a host's connections still shaking hands on the TLS port count
// against its limit on either port.
#include "chat/chat_server.h"
#include "chat/protocol_texts.h"
#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/peer.h"
#include "support/stub_socket.h"
#include "support/tls_client.h"

#include <QTest>
#include <arpa/inet.h>
#include <memory>

namespace {

PeerHost hostAt(const char* ipv4)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &address.sin_addr);
    return PeerHost::of(reinterpret_cast<const sockaddr*>(&address));
}

SocketKind tlsKind(const TlsServerKey& key)
{
    return {TlsSocketControl::Maker(key.credentials()), SocketControl::ReadAheadBytes};
}

} // namespace

class TestTlsListener : public QObject {
    Q_OBJECT

private slots:
    void plainAndTlsClientsShareTheRoom()
    {
        OwnRecords records;
        ChatServer server(records, 0, SocketControl::Kind());
        QVERIFY(server.Listen({QStringLiteral("127.0.0.1")}));
        QVERIFY(server.ListenTls(0, tlsKind(*m_key), {QStringLiteral("127.0.0.1")}));
        QVERIFY(server.TlsListeningPort() != 0);
        QVERIFY(server.TlsListeningPort() != server.ListeningPort());

        Peer plain(server.ListeningPort());
        QTRY_VERIFY(plain.pump().welcomed());
        TlsClient secure(server.TlsListeningPort());
        QTRY_VERIFY(secure.received.contains(Protocol::WelcomeText));
        QCOMPARE(secure.socket.PeerKeyHash(), PublicKeyHash(m_key->PublicKeyDer()));
        QCOMPARE(records.slotCount, 2);
        QVERIFY(!server.SlotIsTls(1));
        QVERIFY(server.SlotIsTls(2));

        QVERIFY(plain.send("plain\r\n"));
        QTRY_COMPARE(records.transcript.entryCount(), 1);
        secure.socket.SendData(QStringLiteral("secure\r\n"));
        QTRY_COMPARE(records.transcript.entryCount(), 2);
        QVERIFY(plain.send("hello from plain\r\n"));
        secure.socket.SendData(QStringLiteral("hello from TLS\r\n"));
        const QString fromPlain =
            QStringLiteral("plain") + Protocol::ChatSeparator + QStringLiteral("hello from plain");
        const QString fromTls =
            QStringLiteral("secure") + Protocol::ChatSeparator + QStringLiteral("hello from TLS");
        QVERIFY(QTest::qWaitFor(
            [&] {
                server.BroadcastNext();
                const QString plainGot = QString::fromUtf8(plain.pump().received());
                return plainGot.contains(fromTls) && plainGot.contains(fromPlain) &&
                       secure.received.contains(fromPlain) && secure.received.contains(fromTls);
            },
            10000));

        // The plain client's slot is the lowest free one, and the next TLS client takes it.
        plain.close();
        QTRY_COMPARE(server.SlotState(1), SocketState::Closed);
        TlsClient next(server.TlsListeningPort());
        QTRY_VERIFY(next.received.contains(Protocol::WelcomeText));
        QCOMPARE(records.slotCount, 2);
        QVERIFY(server.SlotIsTls(1));
        QCOMPARE(server.SlotState(1), SocketState::Connected);
    }

    // A TLS port that cannot be had leaves the plain one as it was, and says why to the caller
    // alone, who decides what the log says.
    void tlsPortTakenLeavesThePlainOne()
    {
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        OwnRecords records;
        ChatServer server(records, 0, SocketControl::Kind());
        QVERIFY(server.Listen({QStringLiteral("127.0.0.1")}));
        QVERIFY(!server.ListenTls(quint16(blocker.port()), tlsKind(*m_key),
                                  {QStringLiteral("127.0.0.1")}));
        QCOMPARE(server.TlsListenError(), QStringLiteral("Address already in use on 127.0.0.1"));
        QCOMPARE(server.TlsListeningPort(), quint16(0));
        Peer plain(server.ListeningPort());
        QTRY_VERIFY(plain.pump().welcomed());
        QTest::qWait(100);
        QCOMPARE(records.log.entryCount(), 1); // only the plain port's listening line
    }

    // With two connections allowed per address: what the host already holds, and its
    // connections still shaking hands on the TLS port, decide whether one more is taken, on
    // either port. This machine is never limited, and another host's handshakes are its own.
    void handshakesCountAgainstTheLimit_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<int>("held");
        QTest::addColumn<QString>("shakingFrom");
        QTest::addColumn<int>("shaking");
        QTest::addColumn<bool>("throughTls");
        QTest::addColumn<bool>("admitted");
        const QString host = QStringLiteral("192.0.2.7");
        const QString other = QStringLiteral("192.0.2.8");
        QTest::newRow("one held") << host << 1 << host << 0 << false << true;
        QTest::newRow("two held") << host << 2 << host << 0 << false << false;
        QTest::newRow("two shaking, plain") << host << 0 << host << 2 << false << false;
        QTest::newRow("one held, one shaking, plain") << host << 1 << host << 1 << false << false;
        QTest::newRow("one shaking, TLS") << host << 0 << host << 1 << true << true;
        QTest::newRow("one held, one shaking, TLS") << host << 1 << host << 1 << true << false;
        QTest::newRow("another host shaking") << host << 1 << other << 5 << false << true;
        QTest::newRow("this machine")
            << QStringLiteral("127.0.0.1") << 2 << QStringLiteral("127.0.0.1") << 5 << true << true;
    }

    void handshakesCountAgainstTheLimit()
    {
        QFETCH(QString, from);
        QFETCH(int, held);
        QFETCH(QString, shakingFrom);
        QFETCH(int, shaking);
        QFETCH(bool, throughTls);
        QFETCH(bool, admitted);
        OwnRecords records;
        StubSocket::Maker plainSockets;
        StubSocket::Maker tlsSockets;
        ChatServer server(records, 0, {plainSockets(), 0});
        server.setMaxPerAddress(2);
        QVERIFY(server.Listen());
        QVERIFY(server.ListenTls(0, {tlsSockets(), 0}));
        StubSocket& plainListener = *plainSockets.made.front();
        StubSocket& tlsListener = *tlsSockets.made.front();
        const PeerHost host = hostAt(from.toLatin1().constData());
        plainListener.requestHost = host;
        tlsListener.requestHost = host;

        quint64 request = 0;
        for (int i = 0; i < held; ++i)
            plainListener.raiseConnectionRequestNow(++request);
        QCOMPARE(records.slotCount, held);
        tlsListener.handshakes[hostAt(shakingFrom.toLatin1().constData()).key()] = shaking;

        StubSocket& listener = throughTls ? tlsListener : plainListener;
        listener.raiseConnectionRequestNow(++request);
        QCOMPARE(records.slotCount, admitted ? held + 1 : held);
        QCOMPARE(listener.refusals,
                 admitted ? QStringList{}
                          : QStringList{Protocol::TooManyFromAddress + Protocol::LineEnd});
        if (admitted) {
            // The slot's socket is made by the kind of the listener the client came through.
            StubSocket::Maker& kind = throughTls ? tlsSockets : plainSockets;
            QCOMPARE(server.SlotIsTls(held + 1), throughTls);
            QCOMPARE(kind.made.back()->state, SocketState::Connected);
        }
    }

private:
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
};

QTEST_GUILESS_MAIN(TestTlsListener)
#include "tst_tls_listener.moc"
