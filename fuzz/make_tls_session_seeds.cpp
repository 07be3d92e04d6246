// Writes the seeds of fuzz_tls_session into the folder named: a real client hello and a real
// client's whole first flight, as a stranger's reads, and a few scripts for a real client.
// Usage: make_tls_session_seeds FOLDER

#include "net/tls_credentials.h"
#include "net/tls_session.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <memory>

namespace {

// A stranger's reads: a length byte each, so the bytes are cut every 255.
QByteArray asReads(QByteArrayView bytes)
{
    QByteArray input(1, '\0');
    while (!bytes.isEmpty()) {
        const QByteArrayView read = bytes.first(qMin<qsizetype>(255, bytes.size()));
        input += char(read.size());
        input += read;
        bytes = bytes.sliced(read.size());
    }
    return input;
}

// A real client's hello, and all it writes until its text: hello, Finished and a line.
std::pair<QByteArray, QByteArray> clientFlights()
{
    const std::shared_ptr<TlsServerKey> key = TlsServerKey::Generate();
    const std::unique_ptr<TlsSession> server = TlsSession::server(key->credentials());
    const std::unique_ptr<TlsSession> client = TlsSession::client();
    if (!key || !server || !client)
        return {};
    client->handshake({});
    const QByteArray hello = client->takeOutput();
    server->handshake(hello);
    if (client->handshake(server->takeOutput()) != TlsSession::Progress::Done)
        return {};
    const QByteArray line = "alice\r\n";
    client->send(line.constData(), line.size());
    return {hello, hello + client->takeOutput()};
}

// Operations for a real client.
QByteArray script(const QByteArray& operations)
{
    return '\x01' + operations;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tls_session_seeds FOLDER\n");
        return 2;
    }
    const auto [hello, flight] = clientFlights();
    if (hello.isEmpty()) {
        std::fprintf(stderr, "no handshake in memory\n");
        return 1;
    }
    const QList<std::pair<const char*, QByteArray>> seeds = {
        {"stranger_client_hello", asReads(hello)},
        {"stranger_client_flight", asReads(flight)},
        // The handshake and the text in reads of one byte, the text closed.
        {"client_bytewise",
         script(QByteArray(400, '\x00') + "\xc0\x05hello\xe0" + QByteArray(60, '\x00'))},
        {"client_text_closed", script("\x3f\xc0\x03hi\n\xe0\x3f")},
        {"client_flipped_hello", script("\x4a\x01")},
        {"client_alert_in_handshake", script("\x03\x80\x02\x28\x3f")},
        {"client_lost_text", script("\x3f\xc0\x04text\x62\x3f")},
        {"client_garbage_after_text", script("\x3f\xc0\x02ok\x3f\xa0\x05\x17\x03\x03\x00\x10")},
    };
    QDir().mkpath(QString::fromLocal8Bit(argv[1]));
    for (const auto& [name, bytes] : seeds) {
        QFile file(QString::fromLocal8Bit(argv[1]) + QLatin1Char('/') + QLatin1String(name));
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
            return 1;
    }
    return 0;
}
