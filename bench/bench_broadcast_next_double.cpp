// What one BroadcastNext costs with the socket adapter's double in place of real connections
// (socket_control_double.h): the server's own work on each tick, at 1, 1,000, 10,000 and 32,767
// slots, none of which this machine lets one process hold as real connections. Each tick is
// timed alone over whole rounds, with nothing new and with one new entry per tick (see
// broadcast_next_rounds.h).
// Usage: bench_broadcast_next_double [N ...]

#include "broadcast_next_rounds.h"
#include "program_globals.h"
#include "socket_control_double.h"

#include <QCoreApplication>

#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {1, 1'000, 10'000, ChatServer::DefaultSlotCapacity};
    std::printf("every slot held by the socket adapter's double: no system calls, what is sent "
                "is converted to UTF-8 and counted\n");
    BroadcastNextRounds::printHeader();
    std::map<int, BroadcastNextRounds::Result> results;
    for (const int size : sizes) {
        startGlobalsOver();
        ChatServer server(ProgramRecords(), gPort, SocketDouble::Kind());
        server.Listen();
        for (int client = 1; client <= size; ++client)
            SocketDouble::requestConnection(quint64(client));
        if (gConnectionCount != size)
            qFatal("%d slots instead of %d", gConnectionCount, size);
        results[size] = BroadcastNextRounds::measure(server, {});
        BroadcastNextRounds::printRow(size, results[size]);
    }
    BroadcastNextRounds::printRatio(results, ChatServer::DefaultSlotCapacity);
    std::printf("with one new entry per tick, each client's turn carries an entry for every "
                "tick since its last, about one per slot\n");
    return 0;
}
