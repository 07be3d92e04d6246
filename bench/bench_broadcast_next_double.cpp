// What one BroadcastNext costs with the socket adapter's double in place of real connections
// (support/counting_socket.h): the server's own work on each tick, at 1, 1,000, 10,000 and 32,767
// slots, none of which this machine lets one process hold as real connections. Each tick is
// timed alone over whole rounds, with nothing new and with one new entry per tick (see
// broadcast_next_rounds.h).
// Usage: bench_broadcast_next_double [N ...]

#include "broadcast_next_rounds.h"
#include "support/bench_run.h"
#include "support/counting_socket.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const std::vector<int> sizes =
        Kit::BenchRun().sizes({1, 1'000, 10'000, ChatServer::DefaultSlotCapacity});
    std::printf("every slot held by the socket adapter's double: no system calls, what is sent "
                "is converted to UTF-8 and counted\n");
    BroadcastNextRounds::printHeader();
    std::map<int, BroadcastNextRounds::Result> results;
    for (const int size : sizes) {
        OwnRecords records;
        ChatServer server(records, 0, CountingSocket::Kind());
        server.Listen();
        for (int client = 1; client <= size; ++client)
            CountingSocket::requestConnection(quint64(client));
        if (records.slotCount != size)
            qFatal("%d slots instead of %d", records.slotCount, size);
        results[size] = BroadcastNextRounds::measure(server, records, {});
        BroadcastNextRounds::printRow(size, results[size]);
    }
    BroadcastNextRounds::printRatio(results, ChatServer::DefaultSlotCapacity);
    std::printf("with one new entry per tick, each client's turn carries an entry for every "
                "tick since its last, about one per slot\n");
    return 0;
}
