// The client encrypts where the server can: it tries TLS first, pins a server's key the first
// time, refuses a server that shows another, never falls back to plain text with a server known
// to encrypt, and speaks plain text only to a server with nothing on its TLS port.
#include "chat/chat_client.h"
#include "chat/chat_server.h"
#include "chat/known_servers.h"
#include "chat/protocol_texts.h"
#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/stub_socket.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

namespace {

const QString Host = QStringLiteral("127.0.0.1");

// A chat server on loopback, plain or on TLS with a key of its own.
struct Server {
    explicit Server(std::shared_ptr<TlsServerKey> tlsKey = nullptr)
        : key(std::move(tlsKey)),
          server(records, 0,
                 key ? SocketKind{TlsSocketControl::Maker(key->credentials()),
                                  SocketControl::ReadAheadBytes}
                     : SocketControl::Kind())
    {
    }
    bool listen() { return server.Listen({Host}); }
    quint16 port() const { return server.ListeningPort(); }
    QByteArray keyHash() const { return PublicKeyHash(key->PublicKeyDer()); }

    std::shared_ptr<TlsServerKey> key;
    OwnRecords records;
    ChatServer server;
};

// What a client reported: its status and error lines, the text it was sent, and the lines it
// gave back to the input.
struct Seen {
    explicit Seen(ChatClient& client)
    {
        QObject::connect(&client, &ChatClient::LineAdded, &client,
                         [this](const QString& line) { lines << line; });
        QObject::connect(&client, &ChatClient::BlockArrived, &client,
                         [this](const QString& block) { received += block; });
        QObject::connect(&client, &ChatClient::LinesGivenBack, &client,
                         [this](const QString& lines) { givenBack += lines; });
    }
    QStringList errors() const
    {
        return lines.filter(QRegularExpression(QStringLiteral("^Error: ")));
    }

    QStringList lines;
    QString received;
    QString givenBack;
};

QByteArray otherHash()
{
    return QCryptographicHash::hash("another server's key", QCryptographicHash::Sha256);
}

} // namespace

class TestSecureConnect : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_home.isValid());
        m_path = m_home.filePath(QStringLiteral("quillmoor/known_servers"));
        QFile::remove(m_path);
        QDir(m_path).removeRecursively();
    }

    void firstContactPinsTheKey()
    {
        Server server(m_key);
        QVERIFY(server.listen());
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, 4000, server.port());
        client.Send(QStringLiteral("alice"));

        QTRY_VERIFY(seen.received.startsWith(Protocol::WelcomeText));
        QTRY_COMPARE(server.records.transcript.entryCount(), 1); // alice joined
        QCOMPARE(client.Connection().PeerKeyHash(), server.keyHash());
        QCOMPARE(KnownServers(m_path).Lookup(Host, 4000), std::optional(server.keyHash()));
        QCOMPARE(seen.errors(), QStringList());
    }

    void theSameKeyAgainConnects()
    {
        Server server(m_key);
        QVERIFY(server.listen());
        QCOMPARE(KnownServers(m_path).Remember(Host, 4000, server.keyHash()).outcome,
                 KnownServers::Remembered::Outcome::Added);
        const QByteArray before = readFile();
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, 4000, server.port());
        client.Send(QStringLiteral("alice"));
        QTRY_COMPARE(server.records.transcript.entryCount(), 1);
        QCOMPARE(seen.errors(), QStringList());
        QCOMPARE(readFile(), before);
    }

    // Another key is a hard stop: both codes and the line to remove are shown, nothing typed
    // reaches the server and it goes back to the input. Once the line is gone the new key is
    // met as a first contact.
    void aReplacedKeyIsRefusedUntilItsLineIsRemoved()
    {
        Server server(m_key);
        QVERIFY(server.listen());
        QCOMPARE(KnownServers(m_path).Remember(Host, 4000, otherHash()).outcome,
                 KnownServers::Remembered::Outcome::Added);
        const std::optional<KnownServers::Line> line = KnownServers(m_path).LineFor(Host, 4000);
        QVERIFY(line);
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, 4000, server.port());
        QVERIFY(client.Send(QStringLiteral("alice")));

        QTRY_COMPARE(seen.errors().size(), 2);
        const QString refusal = seen.errors().first();
        QVERIFY2(refusal.contains(KeyCode(server.keyHash())), qPrintable(refusal));
        QVERIFY2(refusal.contains(KeyCode(otherHash())), qPrintable(refusal));
        QVERIFY2(refusal.contains(QStringLiteral("line %1 of %2").arg(line->number).arg(m_path)),
                 qPrintable(refusal));
        QVERIFY2(refusal.contains(line->text), qPrintable(refusal));
        QCOMPARE(seen.givenBack, QStringLiteral("alice"));
        QCOMPARE(client.Connection().State(), SocketState::Closed);
        QVERIFY(!client.Send(QStringLiteral("more")));
        QTest::qWait(200);
        // At most that an unnamed connection left.
        QVERIFY(!server.records.transcript.text().contains(QStringLiteral("alice")));
        QCOMPARE(KnownServers(m_path).Lookup(Host, 4000), std::optional(otherHash()));

        QByteArray contents = readFile();
        contents.replace(line->text.toUtf8() + '\n', "");
        writeFile(contents);
        const qsizetype errorsBefore = seen.errors().size();
        client.Reconnect();
        client.Send(QStringLiteral("alice"));
        QTRY_VERIFY(server.records.transcript.text().contains(QStringLiteral("alice")));
        QCOMPARE(KnownServers(m_path).Lookup(Host, 4000), std::optional(server.keyHash()));
        QCOMPARE(seen.errors().size(), errorsBefore);
    }

    // A server known to encrypt is never spoken to in plain text, on the port it is known by
    // or on another of its host: nothing reaches the plain server there.
    void aKnownServerWithoutTlsGetsNoPlainText_data()
    {
        QTest::addColumn<bool>("typedKnownPort");
        QTest::newRow("the port it is known by") << true;
        QTest::newRow("another port of its name") << false;
    }

    void aKnownServerWithoutTlsGetsNoPlainText()
    {
        QFETCH(bool, typedKnownPort);
        Server plain;
        QVERIFY(plain.listen());
        Loopback::RefusingPort closedTls;
        QVERIFY(closedTls.port() > 0);
        const quint16 knownPort = typedKnownPort ? plain.port() : quint16(4000);
        QCOMPARE(KnownServers(m_path).Remember(Host, knownPort, otherHash()).outcome,
                 KnownServers::Remembered::Outcome::Added);
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, plain.port(), quint16(closedTls.port()));
        client.Send(QStringLiteral("alice"));

        QTRY_VERIFY(!seen.errors().isEmpty());
        const QString error = seen.errors().first();
        QVERIFY2(error.contains(QStringLiteral("known to use encryption")), qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("TLS port %1").arg(closedTls.port())),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("firewall")), qPrintable(error));
        QCOMPARE(seen.givenBack, QStringLiteral("alice"));
        QTest::qWait(200);
        QCOMPARE(plain.records.slotCount, 0);
        QCOMPARE(plain.records.transcript.entryCount(), 0);
    }

    // A list that cannot be read may know the server: nothing goes to it in plain text.
    void anUnreadableListGivesNoPlainText()
    {
        Server plain;
        QVERIFY(plain.listen());
        Loopback::RefusingPort closedTls;
        QVERIFY(QDir().mkpath(m_path)); // a folder where the file should be
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, plain.port(), quint16(closedTls.port()));

        QTRY_VERIFY(!seen.errors().isEmpty());
        QVERIFY2(seen.errors().first().contains(m_path + QStringLiteral(" cannot be read")),
                 qPrintable(seen.errors().first()));
        QTest::qWait(200);
        QCOMPARE(plain.records.slotCount, 0);
    }

    // A server from before encryption, with nothing on its TLS port and never met over TLS, is
    // spoken to as before, and what was typed meanwhile reaches it.
    void anUnknownServerWithoutTlsIsSpokenToInPlainText()
    {
        Server plain;
        QVERIFY(plain.listen());
        Loopback::RefusingPort closedTls;
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(), KnownServers(m_path));
        Seen seen(client);
        client.Connect(Host, plain.port(), quint16(closedTls.port()));
        client.Send(QStringLiteral("alice"));

        QTRY_COMPARE(plain.records.transcript.entryCount(), 1);
        QTRY_VERIFY(seen.received.startsWith(Protocol::WelcomeText));
        QCOMPARE(client.Connection().State(), SocketState::Connected);
        QCOMPARE(client.Connection().RemotePort, plain.port());
        QVERIFY(client.Connection().PeerKeyHash().isEmpty());
        QCOMPARE(seen.errors(), QStringList());
        QCOMPARE(
            seen.lines,
            QStringList{
                QStringLiteral("\r\nConnecting on %1, port %2\r\n").arg(Host).arg(plain.port())});
        QVERIFY(!QFile::exists(m_path));
    }

    // A key that cannot be kept is said, and the connection stays encrypted.
    void aKeyThatCannotBeKeptIsAnErrorOnAnEncryptedConnection()
    {
        Server server(m_key);
        QVERIFY(server.listen());
        const QString blocker = m_home.filePath(QStringLiteral("not-a-folder"));
        {
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        ChatClient client(&SocketControl::Make, TlsSocketControl::Maker(),
                          KnownServers(blocker + QStringLiteral("/known_servers")));
        Seen seen(client);
        client.Connect(Host, 4000, server.port());
        client.Send(QStringLiteral("alice"));

        QTRY_COMPARE(server.records.transcript.entryCount(), 1);
        QCOMPARE(seen.errors().size(), 1);
        QVERIFY2(seen.errors().first().contains(KeyCode(server.keyHash())),
                 qPrintable(seen.errors().first()));
        QVERIFY2(seen.errors().first().contains(QStringLiteral("could not be remembered")),
                 qPrintable(seen.errors().first()));
        QCOMPARE(client.Connection().PeerKeyHash(), server.keyHash());
    }

    // TLS goes to the port the server announced, or else to the one after the chat port; with
    // none after it, a server never met is spoken to in plain text at once.
    void theTlsPortTried_data()
    {
        QTest::addColumn<int>("chatPort");
        QTest::addColumn<int>("announced");
        QTest::addColumn<int>("tried");
        QTest::newRow("none announced") << 1212 << 0 << 1213;
        QTest::newRow("announced") << 1212 << 2000 << 2000;
        QTest::newRow("the last port") << 65535 << 0 << 0;
        QTest::newRow("the last port, announced") << 65535 << 2000 << 2000;
    }

    void theTlsPortTried()
    {
        QFETCH(int, chatPort);
        QFETCH(int, announced);
        QFETCH(int, tried);
        StubSocket::Maker plain;
        StubSocket::Maker tls;
        ChatClient client(plain(), tls(), KnownServers(m_path));
        client.Connect(Host, quint16(chatPort), quint16(announced));
        QCOMPARE(tls.made.size(), size_t(1));
        QCOMPARE(tls.made[0]->RemoteHost, Host);
        QCOMPARE(int(tls.made[0]->RemotePort), tried);
        QCOMPARE(tls.made[0]->state, tried != 0 ? SocketState::Connected : SocketState::Closed);
        QCOMPARE(plain.made[0]->state, tried != 0 ? SocketState::Closed : SocketState::Connected);
    }

private:
    QByteArray readFile() const
    {
        QFile file(m_path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    void writeFile(const QByteArray& contents) const
    {
        QFile file(m_path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(contents), contents.size());
    }

    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
    QTemporaryDir m_home;
    QString m_path;
};

QTEST_GUILESS_MAIN(TestSecureConnect)
#include "tst_secure_connect.moc"
