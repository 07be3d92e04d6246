/*
 * Passes bytes between TLS sessions in memory, with no socket in between: what one side's
 * takeOutput() yields goes into the other side's handshake() or receive(). Each test function
 * starts from a client and a server whose handshake init() has already completed, and checks what
 * the client makes of the server's bytes. One test leaves that pair alone and sets a GnuTLS server
 * against a fresh client, because it needs a session ticket on the wire. Progress::Again stands
 * for a session that wants more bytes, Progress::Done for a finished handshake or, after it, a
 * finished session.
 */
#include "net/key_code.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"

#include <QTest>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// A server of another make, in memory, that issues a session ticket after its handshake as
// OpenSSL's does whether or not the client asked for one: a GnuTLS session with tickets on.
class TicketingServer {
public:
    explicit TicketingServer(gnutls_certificate_credentials_t credentials)
    {
        if (gnutls_init(&m_session, GNUTLS_SERVER | GNUTLS_NONBLOCK) < 0)
            return;
        gnutls_session_ticket_key_generate(&m_ticketKey);
        // Takes every protocol version out of the defaults and puts TLS 1.3 back alone.
        gnutls_priority_set_direct(m_session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        gnutls_credentials_set(m_session, GNUTLS_CRD_CERTIFICATE, credentials);
        gnutls_session_ticket_enable_server(m_session, &m_ticketKey);
        // GnuTLS hands this pointer back to pull() and push(), so the object must stay where it is
        // while the session lives; that is why copying is deleted.
        gnutls_transport_set_ptr(m_session, this);
        gnutls_transport_set_pull_function(m_session, pull);
        gnutls_transport_set_push_function(m_session, push);
    }
    ~TicketingServer()
    {
        gnutls_deinit(m_session);
        // The key's bytes were allocated by GnuTLS, so its own free function releases them.
        gnutls_free(m_ticketKey.data);
    }
    TicketingServer(const TicketingServer&) = delete;
    TicketingServer& operator=(const TicketingServer&) = delete;

    // Called again with the client's next bytes for as long as it returns GNUTLS_E_AGAIN; 0 means
    // the handshake is done. The replies gather in m_output until takeOutput().
    int handshake(const QByteArray& incoming)
    {
        m_incoming += incoming;
        return gnutls_handshake(m_session);
    }
    int sendTicket() { return gnutls_session_ticket_send(m_session, 1, 0); }
    bool send(const QByteArray& text)
    {
        // GnuTLS returns the number of bytes it took or a negative code, so a text too long for
        // one record counts as a failure here too.
        return gnutls_record_send(m_session, text.constData(), size_t(text.size())) == text.size();
    }
    // Leaves the buffer empty, so the same bytes are not handed to the client twice.
    QByteArray takeOutput() { return std::exchange(m_output, {}); }

private:
    static ssize_t pull(gnutls_transport_ptr_t self, void* into, size_t size)
    {
        auto* server = static_cast<TicketingServer*>(self);
        if (server->m_incoming.isEmpty()) {
            // An empty buffer has to look like a socket with nothing to read yet: returning 0
            // would tell GnuTLS that the stream has ended.
            gnutls_transport_set_errno(server->m_session, EAGAIN);
            return -1;
        }
        // GnuTLS may ask for less than is there, such as a record's header alone; the rest waits
        // for the next pull.
        const qsizetype taken = qMin(qsizetype(size), server->m_incoming.size());
        memcpy(into, server->m_incoming.constData(), size_t(taken));
        server->m_incoming.remove(0, taken);
        return taken;
    }
    static ssize_t push(gnutls_transport_ptr_t self, const void* bytes, size_t size)
    {
        static_cast<TicketingServer*>(self)->m_output.append(static_cast<const char*>(bytes),
                                                             qsizetype(size));
        return ssize_t(size);
    }

    gnutls_session_t m_session = nullptr;
    gnutls_datum_t m_ticketKey{};
    QByteArray m_incoming;
    QByteArray m_output;
};

} // namespace

// A client and a server session in memory, handshake done.
class TestTlsSession : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_server = TlsSession::server(m_key->credentials());
        m_client = TlsSession::client();
        QVERIFY(m_server && m_client);
        // The client speaks first, so it is started with no input to make it write its opening
        // message.
        TlsSession::Progress atClient = m_client->handshake({});
        TlsSession::Progress atServer = TlsSession::Progress::Again;
        // A side that is done is not called again. In a handshake without a retry, the first leg
        // brings the client to Done with its last message still in its output, and the second leg
        // gives that to the server. Ten legs bound the loop if the two never agree.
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
        // These add up to 83385 bytes, which fill five records of 16384 and part of a sixth, with
        // slices both ending and starting inside records.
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
        // The slices point into texts and name no owner, so they are made once texts has stopped
        // growing, and texts stays alive until the bytes are sealed.
        for (const QByteArray& text : texts)
            slices.push_back({nullptr, text.constData(), text.size()});

        QVERIFY(m_server->send(slices));
        const QByteArray wire = m_server->takeOutput();
        QByteArray received;
        const TlsSession::Progress progress =
            m_client->receive(wire, [&received](const char* plain, qsizetype length) {
                received.append(plain, length);
            });
        // Again rather than Done: the data was taken in and the session is still open.
        QCOMPARE(progress, TlsSession::Progress::Again);
        QCOMPARE(received, expected);
        // TLS 1.3 with AES-GCM or ChaCha20: 5 bytes of header, 1 of type and 16 of tag; and
        // nothing else, such as the session ticket a server would send with its first records.
        const qsizetype records = (expected.size() + 16383) / 16384;
        // For the sizes 10, 40000 and 3 the sum is 40013, which rounds up to 3 records, so the
        // wire must carry 40013 + 66 = 40079 bytes.
        QCOMPARE(wire.size(), expected.size() + 22 * records);
    }

    void closeNotifyEndsTheSessionInOrder()
    {
        m_server->close();
        const TlsSession::Progress progress =
            m_client->receive(m_server->takeOutput(), [](const char*, qsizetype) {});
        QCOMPARE(progress, TlsSession::Progress::Done);
    }

    // A ticket the client never asked for is passed over, and the records that came after it
    // in the same read are delivered, not lost.
    void recordsAfterAnUnaskedTicketArrive()
    {
        TicketingServer server(m_key->credentials());
        std::unique_ptr<TlsSession> client = TlsSession::client();
        TlsSession::Progress atClient = client->handshake({});
        // This side reports GnuTLS's own codes, so the loop below tests for GNUTLS_E_AGAIN here
        // and for Progress::Again at the client.
        int atServer = GNUTLS_E_AGAIN;
        for (int legs = 0;
             legs < 10 && (atClient == TlsSession::Progress::Again || atServer == GNUTLS_E_AGAIN);
             ++legs) {
            if (atServer == GNUTLS_E_AGAIN)
                atServer = server.handshake(client->takeOutput());
            if (atClient == TlsSession::Progress::Again)
                atClient = client->handshake(server.takeOutput());
        }
        QCOMPARE(atClient, TlsSession::Progress::Done);
        QCOMPARE(atServer, 0);
        // Nothing is taken between the ticket and the text, so both reach the client in one
        // receive() call, the ticket first.
        QCOMPARE(server.sendTicket(), 0);
        QVERIFY(server.send("Welcome\r\n"));
        const QByteArray wire = server.takeOutput();

        QByteArray received;
        const TlsSession::Progress progress =
            client->receive(wire, [&received](const char* plain, qsizetype length) {
                received.append(plain, length);
            });
        QCOMPARE(progress, TlsSession::Progress::Again);
        QCOMPARE(received, QByteArray("Welcome\r\n"));
    }

private:
    // Made once for the test object and shared by all its server sessions, while init() replaces
    // both sessions below before each test function.
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
    std::unique_ptr<TlsSession> m_server;
    std::unique_ptr<TlsSession> m_client;
};

QTEST_GUILESS_MAIN(TestTlsSession)
#include "tst_tls_session.moc"
