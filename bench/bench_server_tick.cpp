// What one window tick costs (both boxes brought up to date, then one client's turn) as the
// transcript grows, with nothing new and with one new entry per tick, beside rewriting both
// boxes with their whole text on every tick. A few loopback clients are connected so that
// BroadcastNext really sends; they read what they get between measured ticks. The client's
// turn alone, at up to 32,767 slots, is bench_broadcast_next.

#include "server/frm_server.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "support/server_runs.h"
#include "support/wait_until.h"
#include "ui/twips.h"
#include "widget_benchmarks.h"

#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include <QPlainTextEdit>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace {
const QString Entry = QStringLiteral("harbourmaster:: the ferry leaves at noon");
constexpr int Clients = 3;
// Between measured ticks the event loop runs and the clients read, as between real ticks.
constexpr qint64 TicksBetweenEvents = 8;

void fillTranscript(NewestFirstText& transcript, qsizetype entries)
{
    for (qsizetype i = 0; i < entries; ++i)
        transcript.add(Entry);
}

int connectLoopback(int port)
{
    const int fd = Loopback::openConnection(port);
    if (fd < 0)
        qFatal("cannot connect a loopback client");
    return fd;
}

// A server window with a transcript of the given size, its clients connected and its boxes
// already showing the transcript, its own timer stopped so that only the benchmark ticks.
class ServerRig {
public:
    explicit ServerRig(qsizetype entries)
    {
        fillTranscript(records.transcript, entries);
        server = std::make_unique<frmServer>(adapterServerRun(records));
        server->findChild<QTimer*>(QStringLiteral("tmServerTimer"))->stop();
        server->show();
        for (int i = 0; i < Clients; ++i)
            clients.push_back(connectLoopback(server->ListeningPort()));
        if (!Kit::waitUntil([this] { return records.slotCount >= Clients; }, 5000))
            qFatal("the clients were not accepted");
        // A full round: the boxes are filled once and every client has had its turn.
        for (int i = 0; i <= Clients; ++i)
            server->tmServerTimer_Timer();
        runEventsAndRead();
    }

    ~ServerRig()
    {
        for (int fd : clients)
            ::close(fd);
        server.reset();
        QCoreApplication::processEvents();
    }

    void runEventsAndRead()
    {
        QCoreApplication::processEvents();
        char buffer[65536];
        for (int fd : clients) {
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        QCoreApplication::processEvents();
    }

    OwnRecords records;
    std::unique_ptr<frmServer> server;
    std::vector<int> clients;
};

void BM_TickNothingNew(benchmark::State& state)
{
    ServerRig rig(state.range(0));
    qint64 ticks = 0;
    for (auto _ : state) {
        rig.server->tmServerTimer_Timer();
        if (++ticks % TicksBetweenEvents == 0) {
            state.PauseTiming();
            rig.runEventsAndRead();
            state.ResumeTiming();
        }
    }
}

void BM_TickOneNewEntry(benchmark::State& state)
{
    ServerRig rig(state.range(0));
    qint64 ticks = 0;
    for (auto _ : state) {
        rig.records.transcript.add(Entry);
        rig.server->tmServerTimer_Timer();
        if (++ticks % TicksBetweenEvents == 0) {
            state.PauseTiming();
            rig.runEventsAndRead();
            state.ResumeTiming();
        }
    }
}

// Both boxes given their whole text on every tick; BroadcastNext is left out, its cost is
// what the nothing-new tick above shows.
class RewriteRig {
public:
    explicit RewriteRig(qsizetype entries)
    {
        records.log.add(QStringLiteral("Server is Listening on port 1212"));
        fillTranscript(records.transcript, entries);
        window.resize(Twips::size(6225, 5085));
        txtServerLog = new QPlainTextEdit(&window);
        txtServerLog->setGeometry(Twips::rect(120, 360, 6015, 1095));
        txtTotalIncoming = new QPlainTextEdit(&window);
        txtTotalIncoming->setGeometry(Twips::rect(120, 1800, 6015, 2535));
        window.show();
        tick();
        QCoreApplication::processEvents();
    }

    void tick()
    {
        txtTotalIncoming->setPlainText(records.transcript.text());
        txtServerLog->setPlainText(records.log.text());
    }

    OwnRecords records;
    QWidget window;
    QPlainTextEdit* txtServerLog;
    QPlainTextEdit* txtTotalIncoming;
};

void BM_RewriteNothingNew(benchmark::State& state)
{
    RewriteRig rig(state.range(0));
    for (auto _ : state)
        rig.tick();
}

void BM_RewriteOneNewEntry(benchmark::State& state)
{
    RewriteRig rig(state.range(0));
    for (auto _ : state) {
        rig.records.transcript.add(Entry);
        rig.tick();
    }
}

void sizes(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgName("entries")->Arg(1'000)->Arg(100'000)->Arg(1'000'000);
    benchmark->Unit(benchmark::kMicrosecond);
}

// Each tick adds an entry, so the run is kept short to stay near the size asked for; repeated
// with a fresh server to steady the figure.
void growing(benchmark::internal::Benchmark* benchmark)
{
    sizes(benchmark);
    benchmark->Iterations(200)->Repetitions(5)->ReportAggregatesOnly(true);
}

// The whole-text rewrite takes seconds at a million entries: a few ticks are enough.
void rewriteSize(benchmark::internal::Benchmark* benchmark, qsizetype entries, int ticks)
{
    benchmark->ArgName("entries")->Arg(entries)->Iterations(ticks);
    benchmark->Unit(benchmark::kMicrosecond);
}
} // namespace

BENCHMARK(BM_TickNothingNew)->Apply(sizes);
BENCHMARK(BM_TickOneNewEntry)->Apply(growing);
BENCHMARK(BM_RewriteNothingNew)->Apply([](auto* b) { rewriteSize(b, 1'000, 200); });
BENCHMARK(BM_RewriteNothingNew)->Apply([](auto* b) { rewriteSize(b, 100'000, 10); });
BENCHMARK(BM_RewriteNothingNew)->Apply([](auto* b) { rewriteSize(b, 1'000'000, 2); });
BENCHMARK(BM_RewriteOneNewEntry)->Apply([](auto* b) { rewriteSize(b, 1'000, 200); });
BENCHMARK(BM_RewriteOneNewEntry)->Apply([](auto* b) { rewriteSize(b, 100'000, 10); });
BENCHMARK(BM_RewriteOneNewEntry)->Apply([](auto* b) { rewriteSize(b, 1'000'000, 2); });

int main(int argc, char** argv)
{
    return runWidgetBenchmarks(argc, argv);
}
