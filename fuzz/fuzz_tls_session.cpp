// A server's TLS session against a hostile peer, on memory alone. The first byte chooses how the
// peer behaves:
//   even  the peer sends bytes of its own, cut into reads anywhere. No such peer can finish the
//         handshake, as it holds none of the secrets, so the session must fail or wait; it must
//         never decrypt anything.
//   odd   a real client session made here shakes hands and sends text, and the input steers
//         what reaches the server of it: records cut anywhere, bytes flipped, dropped, alerts and
//         garbage put in. Whatever the server decrypts is a beginning of what the client sent;
//         while nothing was changed, the handshake finishes and all of the text arrives, and a
//         close_notify ends the session in order.
// Either way the sanitizers watch every step, and the session ends with the input, so a leak
// shows after each one.
//
// Input, even mode: reads of a length byte each and that many bytes (the input may end sooner).
// Input, odd mode: operations of one byte each, the top three bits say what, the low five are an
// argument.
//   0  the next argument + 1 bytes the client wrote reach the server
//   1  the next (argument + 1) * 64 bytes the client wrote reach the server
//   2  the next byte is XORed into the byte argument bytes into what the client wrote
//   3  the argument + 1 bytes the client wrote next are lost
//   4  an alert record, level and description from the next two bytes, reaches the server
//   5  the next byte is a length, that many bytes reach the server as they are
//   6  the next byte is a length, the client sends that many bytes of text
//   7  the client closes the session in order

#include "fuzz/fuzz_check.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

namespace {

using Progress = TlsSession::Progress;

gnutls_certificate_credentials_t serverCredentials()
{
    // A key a run, not an input: making one costs far more than all else an input does.
    static const std::shared_ptr<TlsServerKey> key = TlsServerKey::Generate();
    CHECK(key != nullptr);
    return key->credentials();
}

// Input bytes read in order; past the end, zeros.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;

    bool done() const { return at == size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    QByteArrayView bytes(std::size_t wanted)
    {
        const std::size_t length = std::min(wanted, size - at);
        const QByteArrayView taken(reinterpret_cast<const char*>(data + at), qsizetype(length));
        at += length;
        return taken;
    }
};

void strangerSends(Reader& input)
{
    const std::unique_ptr<TlsSession> server = TlsSession::server(serverCredentials());
    CHECK(server != nullptr);
    Progress progress = Progress::Again;
    while (!input.done() && progress == Progress::Again) {
        const std::size_t length = input.byte();
        progress = server->handshake(input.bytes(length));
        CHECK(progress != Progress::Done);
        server->takeOutput();
    }
    if (progress == Progress::Failed) {
        CHECK(server->error() < 0);
        server->alertFailure();
        CHECK(!server->errorText().isEmpty());
    }
}

// The server and a real client, and the client's records on their way to the server.
class Exchange {
public:
    Exchange() : m_server(TlsSession::server(serverCredentials())), m_client(TlsSession::client())
    {
        CHECK(m_server && m_client);
        m_atClient = m_client->handshake({});
        CHECK(m_atClient == Progress::Again);
        m_onTheWay = m_client->takeOutput();
    }

    bool serverEnded() const { return m_atServer != Progress::Again; }

    void deliver(qsizetype count)
    {
        const qsizetype taken = qMin(count, m_onTheWay.size());
        const QByteArray bytes = m_onTheWay.first(taken);
        m_onTheWay.remove(0, taken);
        serverTakes(bytes);
    }

    void flip(qsizetype offset, std::uint8_t mask)
    {
        if (offset >= m_onTheWay.size() || mask == 0)
            return;
        m_onTheWay[offset] = char(m_onTheWay[offset] ^ mask);
        m_tampered = true;
    }

    void lose(qsizetype count)
    {
        const qsizetype lost = qMin(count, m_onTheWay.size());
        m_onTheWay.remove(0, lost);
        m_tampered = m_tampered || lost > 0;
    }

    void inject(QByteArrayView bytes)
    {
        m_tampered = m_tampered || !bytes.isEmpty();
        serverTakes(bytes);
    }

    void clientSends(QByteArrayView text)
    {
        if (m_atClient != Progress::Done || m_clientClosed || text.isEmpty())
            return;
        CHECK(m_client->send(text.data(), text.size()));
        m_sent += text;
        m_onTheWay += m_client->takeOutput();
    }

    void clientCloses()
    {
        if (m_atClient != Progress::Done || m_clientClosed)
            return;
        m_client->close();
        m_clientClosed = true;
        m_onTheWay += m_client->takeOutput();
    }

    // The rest reaches the server as it is, answers included.
    void finish()
    {
        while (!m_onTheWay.isEmpty() && !serverEnded())
            deliver(m_onTheWay.size());
        if (m_tampered)
            return;
        CHECK(m_atClient == Progress::Done);
        CHECK(!m_handshaking);
        CHECK(m_atServer == (m_clientClosed ? Progress::Done : Progress::Again));
        CHECK(m_received == m_sent);
    }

private:
    void serverTakes(QByteArrayView bytes)
    {
        if (serverEnded())
            return;
        if (m_handshaking) {
            m_atServer = m_server->handshake(bytes);
            if (m_atServer == Progress::Done) {
                m_handshaking = false;
                m_atServer = Progress::Again;
                if (m_server->hasKeptBytes())
                    receive({});
            }
        } else {
            receive(bytes);
        }
        if (m_atServer == Progress::Failed) {
            CHECK(m_tampered);
            m_server->alertFailure();
        }
        answerClient();
    }

    void receive(QByteArrayView bytes)
    {
        m_atServer = m_server->receive(bytes, [this](const char* text, qsizetype length) {
            m_received.append(text, length);
            // A forged or altered record must never open: only the client's own text arrives.
            CHECK(m_sent.startsWith(m_received));
        });
        // Only the client's own close_notify ends the session in order, and it comes after all
        // of its text: an end forged sooner would cut the text short unnoticed.
        if (m_atServer == Progress::Done)
            CHECK(m_clientClosed && m_received == m_sent);
    }

    // What the server wrote reaches the client unchanged: the client finishes its handshake on
    // it, or takes in alerts and key updates.
    void answerClient()
    {
        const QByteArray answer = m_server->takeOutput();
        if (answer.isEmpty() || m_atClient == Progress::Failed)
            return;
        if (m_atClient == Progress::Again) {
            m_atClient = m_client->handshake(answer);
        } else {
            const Progress progress = m_client->receive(answer, [](const char*, qsizetype) {
                CHECK(false); // the server sends no text here
            });
            if (progress == Progress::Failed)
                m_atClient = Progress::Failed;
        }
        if (m_atClient == Progress::Failed)
            CHECK(m_tampered);
        m_onTheWay += m_client->takeOutput();
    }

    std::unique_ptr<TlsSession> m_server;
    std::unique_ptr<TlsSession> m_client;
    Progress m_atClient = Progress::Again;
    Progress m_atServer = Progress::Again;
    bool m_handshaking = true; // at the server
    bool m_clientClosed = false;
    bool m_tampered = false;
    QByteArray m_onTheWay; // written by the client, not yet at the server
    QByteArray m_sent;     // text the client sent
    QByteArray m_received; // text the server decrypted
};

void clientSends(Reader& input)
{
    Exchange exchange;
    while (!input.done() && !exchange.serverEnded()) {
        const std::uint8_t op = input.byte();
        const int argument = op & 31;
        switch (op >> 5) {
        case 0:
            exchange.deliver(argument + 1);
            break;
        case 1:
            exchange.deliver((argument + 1) * 64);
            break;
        case 2:
            exchange.flip(argument, input.byte());
            break;
        case 3:
            exchange.lose(argument + 1);
            break;
        case 4: {
            const char alert[] = {21, 3, 3, 0, 2, char(input.byte()), char(input.byte())};
            exchange.inject(QByteArrayView(alert, sizeof alert));
            break;
        }
        case 5:
            exchange.inject(input.bytes(input.byte()));
            break;
        case 6:
            exchange.clientSends(input.bytes(input.byte()));
            break;
        default:
            exchange.clientCloses();
            break;
        }
    }
    exchange.finish();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    serverCredentials();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Reader input{data + 1, size - 1};
    if (data[0] & 1)
        clientSends(input);
    else
        strangerSends(input);
    return 0;
}
