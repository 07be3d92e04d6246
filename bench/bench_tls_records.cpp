// What sealing a send costs the server: a record per slice, against the slices gathered into
// full records as the TLS socket writes SendData(SharedSlices). Figures for lines of a chat round
// (many short slices) and for one long block, on a session in memory.
#include "net/tls_credentials.h"
#include "net/tls_session.h"

#include <QElapsedTimer>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Hands each side's output straight to the other, without sockets. A client that is done first
// still has its last output passed on at the start of the next leg. A handshake that fails or
// stalls ends after ten legs with false.
bool shakeHands(TlsSession& client, TlsSession& server)
{
    TlsSession::Progress atClient = client.handshake({});
    TlsSession::Progress atServer = TlsSession::Progress::Again;
    for (int legs = 0; legs < 10; ++legs) {
        if (atServer != TlsSession::Progress::Done)
            atServer = server.handshake(client.takeOutput());
        if (atClient != TlsSession::Progress::Done)
            atClient = client.handshake(server.takeOutput());
        if (atClient == TlsSession::Progress::Done && atServer == TlsSession::Progress::Done)
            return true;
    }
    return false;
}

void measure(TlsSession& server, const char* name, int slices, int sliceSize)
{
    const QByteArray text(sliceSize, 'x');
    // All views share the one text, which outlives them.
    std::vector<QByteArrayView> pieces(size_t(slices), text);
    const qint64 bytes = qint64(slices) * sliceSize;
    // Enough rounds for about 256 MiB in all, and at least one: 64 slices of 40 bytes are 2,560
    // bytes, which gives 104,857 rounds.
    const int rounds = int(qMax<qint64>(1, (256LL << 20) / bytes));

    qint64 wireApart = 0;
    QElapsedTimer timer;
    timer.start();
    for (int round = 0; round < rounds; ++round) {
        for (const QByteArrayView piece : pieces)
            server.send(piece.data(), piece.size());
        // Taking the output every round keeps it from piling up; both timings include this.
        wireApart += server.takeOutput().size();
    }
    const double apartNs = double(timer.nsecsElapsed());

    SharedSlices shared;
    // No owner is given, as text stays alive to the end. The list is built before the timer
    // restarts, so it costs the gathered figure nothing.
    for (const QByteArrayView piece : pieces)
        shared.push_back({nullptr, piece.data(), piece.size()});
    qint64 wireGathered = 0;
    timer.restart();
    for (int round = 0; round < rounds; ++round) {
        server.send(shared);
        wireGathered += server.takeOutput().size();
    }
    const double gatheredNs = double(timer.nsecsElapsed());

    const double total = double(bytes) * rounds;
    // The wire figure is what is added to the plain bytes: 40 bytes sent as 62 would print 55.0 %.
    printf("%-28s record per slice %6.2f ns/byte, %5.1f %% on the wire | gathered %6.2f ns/byte, "
           "%5.1f %% on the wire\n",
           name, apartNs / total, 100.0 * double(wireApart) / total - 100.0, gatheredNs / total,
           100.0 * double(wireGathered) / total - 100.0);
}

} // namespace

int main()
{
    const std::shared_ptr<TlsServerKey> key = TlsServerKey::Generate();
    std::unique_ptr<TlsSession> server = TlsSession::server(key->credentials());
    std::unique_ptr<TlsSession> client = TlsSession::client();
    if (!server || !client || !shakeHands(*client, *server)) {
        fprintf(stderr, "no handshake\n");
        return 1;
    }
    // All three run on the same session; the client never reads the records, only their size
    // counts.
    measure(*server, "64 lines of 40 bytes", 64, 40);
    measure(*server, "1,000 lines of 80 bytes", 1000, 80);
    measure(*server, "one block of 64 KiB", 1, 64 * 1024);
    return 0;
}
