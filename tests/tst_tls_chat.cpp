#include "chat/chat_server.h"
#include "chat/protocol_texts.h"
#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/tls_client.h"

#include <QTest>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {

} // namespace

// The chat server as it is, on TLS sockets: slots, rounds and the handles work as on plain ones.
class TestTlsChat : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_records = std::make_unique<OwnRecords>();
        m_server =
            std::make_unique<ChatServer>(*m_records, 0,
                                         SocketKind{TlsSocketControl::Maker(m_key->credentials()),
                                                    SocketControl::ReadAheadBytes});
        QVERIFY(m_server->Listen({QStringLiteral("127.0.0.1")}));
    }

    void cleanup()
    {
        m_server.reset();
        m_records.reset();
    }

    void clientsChatOverTls()
    {
        TlsClient alice(m_server->ListeningPort());
        TlsClient bob(m_server->ListeningPort());
        QTRY_VERIFY(alice.received.contains(Protocol::WelcomeText));
        QTRY_VERIFY(bob.received.contains(Protocol::WelcomeText));
        QCOMPARE(alice.socket.PeerKeyHash(), PublicKeyHash(m_key->PublicKeyDer()));
        QCOMPARE(m_records->slotCount, 2);

        alice.socket.SendData(QStringLiteral("alice\r\n"));
        bob.socket.SendData(QStringLiteral("bob\r\n"));
        QTRY_COMPARE(m_records->transcript.entryCount(), 2);
        alice.socket.SendData(QStringLiteral("hello over TLS\r\n"));
        const QString line =
            QStringLiteral("alice") + Protocol::ChatSeparator + QStringLiteral("hello over TLS");
        QVERIFY(QTest::qWaitFor(
            [&] {
                m_server->BroadcastNext();
                return bob.received.contains(line) && alice.received.contains(line);
            },
            5000));

        bob.socket.Close();
        const QString left = QStringLiteral("bob") + Protocol::JustLeft;
        QVERIFY(QTest::qWaitFor(
            [&] {
                m_server->BroadcastNext();
                return alice.received.contains(left);
            },
            5000));
    }

    // A connection that never makes a TLS session takes no slot and leaves no entry.
    void plainTextOnTheTlsPortIsNeverAClient()
    {
        const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
        QCOMPARE(Loopback::connectTo(stranger, m_server->ListeningPort()), 0);
        const QByteArray text("mallory\r\nhello\r\n");
        QCOMPARE(::send(stranger, text.constData(), size_t(text.size()), MSG_NOSIGNAL),
                 text.size());
        QVERIFY(QTest::qWaitFor(
            [stranger] {
                char byte;
                const ssize_t length = ::recv(stranger, &byte, 1, MSG_DONTWAIT);
                return length == 0 || (length < 0 && errno != EAGAIN);
            },
            5000));
        ::close(stranger);
        for (int tick = 0; tick < 3; ++tick)
            m_server->BroadcastNext();
        QCOMPARE(m_records->slotCount, 0);
        QCOMPARE(m_records->transcript.entryCount(), 0);
        QCOMPARE(m_records->log.entryCount(), 1); // only the word that it listens
    }

private:
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
    std::unique_ptr<OwnRecords> m_records;
    std::unique_ptr<ChatServer> m_server;
};

QTEST_GUILESS_MAIN(TestTlsChat)
#include "tst_tls_chat.moc"
