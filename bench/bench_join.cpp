// How long a client takes to join as the server fills up: a headless ChatServer in this process
// (ticking every 100 ms as it does in use), clients from bench_load_clients in a process of
// their own. For each crowd size, on a fresh server, the clients join in batches of 1,000; the
// figures are wall time and this process's CPU time per join, overall and for the last batch
// (what one more join costs once that many are in).
// Usage: bench_join [N ...]; without sizes 1000 10000 19950.

#include "chat/chat_server.h"
#include "net/socket_control.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/own_records.h"
#include "support/process_figures.h"
#include "support/steered_process.h"
#include "support/wait_until.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <sys/resource.h>

namespace {

constexpr int Batch = 1000;

struct Figures {
    double wallUsPerJoin = 0;
    double cpuUsPerJoin = 0;
    double lastWallUsPerJoin = 0;
    double lastCpuUsPerJoin = 0;
    bool ok = false;
};

Figures join(int clients)
{
    Figures figures;
    OwnRecords records;
    ChatServer server(records, 0, SocketControl::Kind());
    int connected = 0;
    QObject::connect(&server, &ChatServer::ClientConnected, [&connected] { ++connected; });
    if (!server.Listen())
        return figures;
    QTimer tick;
    tick.setInterval(100);
    QObject::connect(&tick, &QTimer::timeout, &server, &ChatServer::BroadcastNext);
    tick.start();
    SteeredProcess crowd(QStringLiteral("bench_load_clients"),
                         {QString::number(server.ListeningPort())});

    QElapsedTimer clock;
    clock.start();
    const double cpu0 = Kit::cpuSeconds();
    for (int done = 0; done < clients;) {
        const int count = std::min(Batch, clients - done);
        const qint64 batchStart = clock.nsecsElapsed();
        const double batchCpu = Kit::cpuSeconds();
        crowd.send(QStringLiteral("join %1").arg(count));
        if (!Kit::waitUntil([&] { return connected >= done + count || !crowd.running(); }, 60'000,
                            1)) {
            std::printf("  only %d of %d joined\n", connected, clients);
            return figures;
        }
        done += count;
        figures.lastWallUsPerJoin = double(clock.nsecsElapsed() - batchStart) / 1e3 / count;
        figures.lastCpuUsPerJoin = (Kit::cpuSeconds() - batchCpu) * 1e6 / count;
    }
    figures.wallUsPerJoin = double(clock.nsecsElapsed()) / 1e3 / clients;
    figures.cpuUsPerJoin = (Kit::cpuSeconds() - cpu0) * 1e6 / clients;
    figures.ok = connected == clients;
    server.CloseAll();
    Kit::waitUntil([] { return false; }, 200); // let the closes go out before the clients leave
    return figures;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const std::vector<int> sizes = Kit::BenchRun().sizes({1000, 10000, 19950});
    // Both processes hold one descriptor a client, and the server keeps a reserve besides.
    std::printf("open-files limit %llu\n",
                static_cast<unsigned long long>(Kit::raiseDescriptorLimit(
                    rlim_t(*std::max_element(sizes.begin(), sizes.end())) + 1024)));
    bool ok = true;
    for (const int clients : sizes) {
        const Figures f = join(clients);
        std::printf("join %6d clients: %7.1f us wall, %7.1f us server CPU per join; last %d: "
                    "%7.1f us wall, %7.1f us CPU per join%s\n",
                    clients, f.wallUsPerJoin, f.cpuUsPerJoin, std::min(Batch, clients),
                    f.lastWallUsPerJoin, f.lastCpuUsPerJoin, f.ok ? "" : " (FAILED)");
        std::fflush(stdout);
        ok = ok && f.ok;
    }
    return ok ? 0 : 1;
}
