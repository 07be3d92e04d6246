#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"

#include <QTest>
#include <memory>

// A client and a server session in memory, handshake done.
class TestTlsSession : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_server = TlsSession::server(m_key->credentials());
        m_client = TlsSession::client();
        QVERIFY(m_server && m_client);
        TlsSession::Progress atClient = m_client->handshake({});
        TlsSession::Progress atServer = TlsSession::Progress::Again;
        for (int legs = 0; legs < 10 && (atClient == TlsSession::Progress::Again ||
                                         atServer == TlsSession::Progress::Again);
             ++legs) {
            if (atServer == TlsSession::Progress::Again)
                atServer = m_server->handshake(m_client->takeOutput());
            if (atClient == TlsSession::Progress::Again)
                atClient = m_client->handshake(m_server->takeOutput());
        }
        QCOMPARE(atClient, TlsSession::Progress::Done);
        QCOMPARE(atServer, TlsSession::Progress::Done);
        QCOMPARE(m_client->peerKeyHash(), PublicKeyHash(m_key->PublicKeyDer()));
    }

    // Slices arrive whole and in order, in no more records than their bytes fill.
    void slicesAreSealedInFullRecords_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::newRow("chat lines") << QList<int>(64, 40);
        QTest::newRow("exactly a record") << QList<int>{16384};
        QTest::newRow("a record and a byte") << QList<int>{16385};
        QTest::newRow("long between short") << QList<int>{10, 40000, 3};
        QTest::newRow("across record ends") << QList<int>{16000, 1000, 50000, 16384, 1};
        QTest::newRow("empty slices") << QList<int>{0, 5, 0};
    }

    void slicesAreSealedInFullRecords()
    {
        QFETCH(QList<int>, sizes);
        std::vector<QByteArray> texts;
        SharedSlices slices;
        QByteArray expected;
        for (int i = 0; i < sizes.size(); ++i) {
            texts.emplace_back(sizes[i], char('a' + i % 26));
            expected += texts.back();
        }
        for (const QByteArray& text : texts)
            slices.push_back({nullptr, text.constData(), text.size()});

        QVERIFY(m_server->send(slices));
        const QByteArray wire = m_server->takeOutput();
        QByteArray received;
        const TlsSession::Progress progress =
            m_client->receive(wire, [&received](const char* plain, qsizetype length) {
                received.append(plain, length);
            });
        QCOMPARE(progress, TlsSession::Progress::Again);
        QCOMPARE(received, expected);
        // TLS 1.3 with AES-GCM or ChaCha20: 5 bytes of header, 1 of type and 16 of tag; and
        // nothing else, such as the session ticket a server would send with its first records.
        const qsizetype records = (expected.size() + 16383) / 16384;
        QCOMPARE(wire.size(), expected.size() + 22 * records);
    }

    void closeNotifyEndsTheSessionInOrder()
    {
        m_server->close();
        const TlsSession::Progress progress =
            m_client->receive(m_server->takeOutput(), [](const char*, qsizetype) {});
        QCOMPARE(progress, TlsSession::Progress::Done);
    }

private:
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
    std::unique_ptr<TlsSession> m_server;
    std::unique_ptr<TlsSession> m_client;
};

QTEST_GUILESS_MAIN(TestTlsSession)
#include "tst_tls_session.moc"
