// What a server run puts together: the run's options reach its server, the TLS port beside the
// plain one on the key the run keeps, the tick refreshes the views before it serves, and every
// log line, the announcement's included, reaches the log and the server's signal alike.
#include "chat/protocol_texts.h"
#include "discovery/service_type.h"
#include "net/key_code.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/peer.h"
#include "support/server_runs.h"
#include "support/tls_client.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString KeyCodePattern = QStringLiteral("[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}-[a-z2-7]{4}");
} // namespace

class TestServerRun : public QObject {
    Q_OBJECT
private slots:
    void optionsReachTheServer()
    {
        OwnRecords records;
        ServerRun::Settings settings;
        settings.options.maxPerAddress = 3;
        settings.options.maxRoundMs = 500;
        settings.slotCapacity = 7;
        ServerRun run(records, settings, SocketControl::Kind());
        QCOMPARE(run.Server().MaxPerAddress(), 3);
        QCOMPARE(run.Server().MaxRoundMs(), 500);
        QCOMPARE(run.Server().SlotCapacity(), 7);
    }

    // The TLS port beside the chat port, unless one is asked for; the system's choice for both
    // when it chooses the chat port.
    void tlsPortBesideTheChatPort_data()
    {
        QTest::addColumn<int>("asked");
        QTest::addColumn<int>("chatPort");
        QTest::addColumn<int>("tlsPort");
        QTest::newRow("default") << -1 << 1212 << 1213;
        QTest::newRow("highest chat port") << -1 << 32767 << 32768;
        QTest::newRow("system's choice") << -1 << 0 << 0;
        QTest::newRow("asked for") << 4001 << 1212 << 4001;
        QTest::newRow("asked for the system's choice") << 0 << 1212 << 0;
    }

    void tlsPortBesideTheChatPort()
    {
        QFETCH(int, asked);
        QFETCH(int, chatPort);
        QFETCH(int, tlsPort);
        ServerOptions options;
        if (asked >= 0)
            options.tlsPort = quint16(asked);
        QCOMPARE(int(options.TlsPortFor(quint16(chatPort))), tlsPort);
    }

    // The tests' system bus does not exist: the announcement says so once, after the listening
    // lines, through the same route as the server's own lines. A first run makes its key and
    // says where; the TLS line names the port the system chose and the key's code.
    void everyLogLineTakesOneRoute()
    {
        OwnRecords records;
        ServerRun::Settings settings;
        settings.keyFolder = m_keyFolder.path() + QStringLiteral("/route");
        ServerRun run(records, settings, SocketControl::Kind());
        QSignalSpy logged(&run.Server(), &ChatServer::ServerLogAdded);
        QVERIFY(run.Start());
        QTRY_COMPARE(logged.count(), 4);
        QCOMPARE(
            logged.at(0).at(0).toString(),
            QStringLiteral("Server is Listening on port %1").arg(run.Server().ListeningPort()));
        QCOMPARE(logged.at(1).at(0).toString(),
                 QStringLiteral("Made a new server key in ") + settings.keyFolder);
        QVERIFY(run.Server().TlsListeningPort() != 0);
        QCOMPARE(logged.at(2).at(0).toString(),
                 QStringLiteral("Server is Listening for TLS on port %1, key code %2")
                     .arg(run.Server().TlsListeningPort())
                     .arg(run.KeyCode()));
        QVERIFY2(logged.at(3).at(0).toString().startsWith("Not announced on the network ("),
                 qPrintable(logged.at(3).at(0).toString()));
        QCOMPARE(records.log.entryCount(), 4);
        QVERIFY(records.log.text().startsWith(logged.at(3).at(0).toString() + "\r\n"));
    }

    // Which ports a run listens on: a plain client is welcomed on the plain port or refused, a
    // TLS client on the TLS port, which pins the key whose code the log names.
    void listenersByTlsChoice_data()
    {
        QTest::addColumn<int>("tls");
        QTest::addColumn<bool>("plain");
        QTest::addColumn<bool>("secure");
        QTest::newRow("beside") << int(ServerOptions::Tls::Beside) << true << true;
        QTest::newRow("off") << int(ServerOptions::Tls::Off) << true << false;
        QTest::newRow("only") << int(ServerOptions::Tls::Only) << false << true;
    }

    void listenersByTlsChoice()
    {
        QFETCH(int, tls);
        QFETCH(bool, plain);
        QFETCH(bool, secure);
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        OwnRecords records;
        ServerRun::Settings settings;
        settings.port = quint16(port);
        settings.listenAddresses = {QStringLiteral("127.0.0.1")};
        settings.announce = false;
        settings.keyFolder = m_keyFolder.path() + QStringLiteral("/choice");
        settings.options.tls = ServerOptions::Tls(tls);
        settings.options.tlsPort = 0;
        ServerRun run(records, settings, SocketControl::Kind());
        QVERIFY(run.Start());

        if (plain) {
            Peer peer(port);
            QTRY_VERIFY(peer.pump().welcomed());
        } else {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            QCOMPARE(Loopback::connectTo(fd, port), -1);
            QCOMPARE(errno, ECONNREFUSED);
            ::close(fd);
        }
        const QString text = records.log.text();
        QCOMPARE(
            text.contains(QStringLiteral("Server is Listening on port %1 on 127.0.0.1").arg(port)),
            plain);
        if (!secure) {
            QCOMPARE(run.Server().TlsListeningPort(), quint16(0));
            QVERIFY2(!text.contains(QStringLiteral("TLS")), qPrintable(text));
            return;
        }
        const QRegularExpressionMatch listening =
            QRegularExpression(QStringLiteral("Server is Listening for TLS on port (\\d+), key "
                                              "code (%1) on 127\\.0\\.0\\.1")
                                   .arg(KeyCodePattern))
                .match(text);
        QVERIFY2(listening.hasMatch(), qPrintable(text));
        QCOMPARE(listening.captured(1).toInt(), int(run.Server().TlsListeningPort()));
        TlsClient client(run.Server().TlsListeningPort());
        QTRY_VERIFY2(client.welcomed(), qPrintable(client.failure));
        QCOMPARE(KeyCode(client.socket.PeerKeyHash()), listening.captured(2));
    }

    // The announcement carries the TLS port and the key's code while the server takes TLS; on
    // TLS alone, the service is the TLS port.
    void announcementCarriesTheTlsPort_data()
    {
        QTest::addColumn<int>("tls");
        QTest::newRow("beside") << int(ServerOptions::Tls::Beside);
        QTest::newRow("off") << int(ServerOptions::Tls::Off);
        QTest::newRow("only") << int(ServerOptions::Tls::Only);
    }

    void announcementCarriesTheTlsPort()
    {
        QFETCH(int, tls);
        OwnRecords records;
        ServerRun::Settings settings;
        settings.keyFolder = m_keyFolder.path() + QStringLiteral("/announced");
        settings.options.tls = ServerOptions::Tls(tls);
        ServerRun run(records, settings, SocketControl::Kind());
        QVERIFY(run.Start());
        const quint16 tlsPort = run.Server().TlsListeningPort();
        const bool only = settings.options.tls == ServerOptions::Tls::Only;
        QCOMPARE(run.Announcer().Port(), only ? tlsPort : run.Server().ListeningPort());
        const QList<QByteArray> entries = run.Announcer().TxtEntries(2);
        const QByteArray portKey = QByteArray(ServiceType::TlsPortKey) + '=';
        const QByteArray codeKey = QByteArray(ServiceType::KeyCodeKey) + '=';
        QList<QByteArray> tlsEntries;
        for (const QByteArray& entry : entries)
            if (entry.startsWith(portKey) || entry.startsWith(codeKey))
                tlsEntries << entry;
        if (settings.options.tls == ServerOptions::Tls::Off)
            QCOMPARE(tlsEntries, QList<QByteArray>{});
        else
            QCOMPARE(tlsEntries, (QList<QByteArray>{portKey + QByteArray::number(tlsPort),
                                                    codeKey + run.KeyCode().toLatin1()}));
        QVERIFY(entries.contains("clients=2"));
    }

    // A second run in the same folder serves the same key: clients that know it see no change.
    void keyIsKeptAcrossRuns()
    {
        ServerRun::Settings settings;
        settings.announce = false;
        settings.keyFolder = m_keyFolder.path() + QStringLiteral("/kept");
        QString code;
        for (int run = 0; run < 2; ++run) {
            OwnRecords records;
            ServerRun server(records, settings, SocketControl::Kind());
            QVERIFY(server.Start());
            QVERIFY(!server.KeyCode().isEmpty());
            QCOMPARE(records.log.text().contains(QStringLiteral("Made a new server key")),
                     run == 0);
            if (run == 0)
                code = server.KeyCode();
            QCOMPARE(server.KeyCode(), code);
        }
    }

    // TLS that cannot be had, for a key that cannot be read or a port another program holds: one
    // line says why, the key file is left as it was, and the plain port serves on. A run on TLS
    // alone fails instead, and says why.
    void tlsThatCannotBeHad_data()
    {
        QTest::addColumn<bool>("corruptKey");
        QTest::addColumn<bool>("tlsOnly");
        QTest::newRow("corrupt key") << true << false;
        QTest::newRow("corrupt key, TLS only") << true << true;
        QTest::newRow("port taken") << false << false;
        QTest::newRow("port taken, TLS only") << false << true;
    }

    void tlsThatCannotBeHad()
    {
        QFETCH(bool, corruptKey);
        QFETCH(bool, tlsOnly);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString keyPath = folder.filePath(QStringLiteral("key.pem"));
        const QByteArray garbage(
            "-----BEGIN PRIVATE KEY-----\nnot a key\n-----END PRIVATE KEY-----\n");
        if (corruptKey) {
            QFile key(keyPath);
            QVERIFY(key.open(QIODevice::WriteOnly));
            QCOMPARE(key.write(garbage), garbage.size());
        }
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        OwnRecords records;
        ServerRun::Settings settings;
        settings.announce = false;
        settings.keyFolder = folder.path();
        settings.listenAddresses = {QStringLiteral("127.0.0.1")};
        settings.options.tls = tlsOnly ? ServerOptions::Tls::Only : ServerOptions::Tls::Beside;
        settings.options.tlsPort = corruptKey ? 0 : quint16(blocker.port());
        ServerRun run(records, settings, SocketControl::Kind());
        QCOMPARE(run.Start(), !tlsOnly);

        const QString why =
            corruptKey ? QStringLiteral("The server's key %1 is not a key this program can read")
                             .arg(keyPath)
                       : QStringLiteral("cannot listen on port %1: Address already in use on "
                                        "127.0.0.1")
                             .arg(blocker.port());
        QCOMPARE(run.Server().TlsListeningPort(), quint16(0));
        QVERIFY(run.KeyCode().isEmpty());
        const QStringList lines =
            records.log.text().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
        const QStringList tlsLines = lines.filter(QStringLiteral("TLS"));
        QCOMPARE(tlsLines.size(), 1);
        QVERIFY2(tlsLines.front().startsWith(QStringLiteral("TLS is off: ") + why),
                 qPrintable(tlsLines.front()));
        if (tlsOnly) {
            QVERIFY2(run.StartError().startsWith(why), qPrintable(run.StartError()));
        } else {
            Peer peer(run.Server().ListeningPort());
            QTRY_VERIFY(peer.pump().welcomed());
        }
        if (corruptKey) {
            QFile key(keyPath);
            QVERIFY(key.open(QIODevice::ReadOnly));
            QCOMPARE(key.readAll(), garbage);
            QVERIFY(!QFile::exists(folder.filePath(QStringLiteral("certificate.pem"))));
        }
    }

    void unannouncedRunSaysNothingOfIt()
    {
        OwnRecords records;
        ServerRun::Settings settings;
        settings.announce = false;
        settings.options.tls = ServerOptions::Tls::Off;
        ServerRun run(records, settings, SocketControl::Kind());
        QSignalSpy logged(&run.Server(), &ChatServer::ServerLogAdded);
        QVERIFY(run.Start());
        QTest::qWait(200);
        QCOMPARE(logged.count(), 1);
    }

    // A window keeps showing its log when the port is taken: the tick runs all the same.
    void tickRunsWhenListeningFails()
    {
        Loopback::PortBlocker blocker;
        QVERIFY(blocker.port() > 0);
        OwnRecords records;
        ServerRun::Settings settings;
        settings.port = quint16(blocker.port());
        ServerRun run(records, settings, SocketControl::Kind());
        QSignalSpy ticks(&run, &ServerRun::Ticking);
        QVERIFY(!run.Start());
        QTRY_COMPARE(records.log.text(), "Socket error on #0 Address already in use\r\n");
        QVERIFY(ticks.wait(1000));
        run.Stop();
        const int seen = ticks.count();
        QTest::qWait(3 * ChatServer::TickMs);
        QCOMPARE(ticks.count(), seen);
    }

private:
    QTemporaryDir m_keyFolder;
};

QTEST_GUILESS_MAIN(TestServerRun)
#include "tst_server_run.moc"
