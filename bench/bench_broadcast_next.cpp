// What one BroadcastNext costs, apart from any window: a ChatServer whose client slots are all
// real loopback connections, their other ends in a child process that reads whatever comes.
// Each tick is timed alone over whole rounds, with nothing new and with one new entry per tick
// (see broadcast_next_rounds.h). Sizes 1, 1,000, 10,000 and 32,767, or as many as this process
// may hold descriptors for; bench_broadcast_next_double has every size, with the adapter's
// double in place of real connections.
// Usage: bench_broadcast_next [N ...]

#include "broadcast_next_rounds.h"
#include "net/descriptor_limit.h"
#include "net/socket_control.h"
#include "net/uv_loop.h"
#include "support/bench_run.h"
#include "support/descriptor_limits.h"
#include "support/loopback.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <csignal>
#include <cstdlib>
#include <sys/epoll.h>
#include <sys/wait.h>

namespace {

constexpr int SourceAddresses = 4; // 127.0.0.2 to .5, so that ephemeral ports never run out
constexpr int Batch = 1000;        // well within the listener's backlog
// Descriptors the server keeps spare (16 plus a thread count), and the few it has besides.
constexpr int DescriptorReserve = 128;

void runEvents()
{
    UvLoop::instance().scheduleRun();
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// In the child: connects a batch each time the parent says so, then reads and drops everything
// until the parent closes the pipe.
[[noreturn]] void runClients(int port, int count, int fromParent)
{
    const int epoll = epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fromParent;
    epoll_ctl(epoll, EPOLL_CTL_ADD, fromParent, &event);
    for (int connected = 0; connected < count;) {
        char go = 0;
        if (::read(fromParent, &go, 1) != 1)
            _exit(1);
        for (const int end = std::min(count, connected + Batch); connected < end; ++connected) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (fd < 0 || !Loopback::connectFromSpreadSource(fd, port, connected, SourceAddresses))
                _exit(2);
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
    }
    static char buffer[256 * 1024];
    epoll_event ready[256];
    for (;;) {
        const int n = epoll_wait(epoll, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            if (ready[i].data.fd == fromParent)
                _exit(0);
            while (::recv(ready[i].data.fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
}

class Rig {
public:
    explicit Rig(int clients)
    {
        server = std::make_unique<ChatServer>(records, 0, SocketControl::Kind());
        QObject::connect(server.get(), &ChatServer::ClientLeft, server.get(),
                         [this] { ++departures; });
        if (!server->Listen())
            qFatal("cannot listen: %s", qPrintable(server->ListenError()));
        int toChild[2];
        if (::pipe(toChild) != 0)
            qFatal("pipe failed");
        m_child = ::fork();
        if (m_child == 0) {
            ::close(toChild[1]);
            runClients(server->ListeningPort(), clients, toChild[0]);
        }
        ::close(toChild[0]);
        m_toChild = toChild[1];
        for (int batchEnd = 0; batchEnd < clients;) {
            batchEnd = std::min(clients, batchEnd + Batch);
            if (::write(m_toChild, "g", 1) != 1)
                qFatal("the client process is gone");
            const QDeadlineTimer deadline(30000);
            while (records.slotCount < batchEnd && !deadline.hasExpired())
                runEvents();
            if (records.slotCount < batchEnd)
                qFatal("only %d of %d clients were accepted", records.slotCount, batchEnd);
        }
    }

    ~Rig()
    {
        ::close(m_toChild);
        ::waitpid(m_child, nullptr, 0);
        server.reset();
        const QDeadlineTimer deadline(10000);
        while (!deadline.hasExpired() && handleCount() > 1)
            runEvents();
    }

    OwnRecords records;
    std::unique_ptr<ChatServer> server;
    int departures = 0;

private:
    static int handleCount()
    {
        int count = 0;
        uv_walk(
            UvLoop::instance().loop(),
            [](uv_handle_t*, void* argument) { ++*static_cast<int*>(argument); }, &count);
        return count;
    }

    pid_t m_child = -1;
    int m_toChild = -1;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    raiseOpenFileLimit();
    const rlimit limit = Kit::descriptorLimit();
    const int mostReal =
        std::min<int>(ChatServer::DefaultSlotCapacity, int(limit.rlim_cur) - DescriptorReserve);
    std::vector<int> sizes =
        Kit::BenchRun().sizes({1, 1'000, 10'000, ChatServer::DefaultSlotCapacity});
    std::printf("real loopback connections; the clients' ends in a child process\n");
    std::printf("open-files limit %llu (hard %llu), so at most %d slots here\n",
                static_cast<unsigned long long>(limit.rlim_cur),
                static_cast<unsigned long long>(limit.rlim_max), mostReal);
    for (int& size : sizes) {
        if (size > mostReal) {
            std::printf("%d slots do not fit: measuring %d real ones instead (the double has "
                        "them all: bench_broadcast_next_double)\n",
                        size, mostReal);
            size = mostReal;
        }
    }
    BroadcastNextRounds::printHeader();
    std::map<int, BroadcastNextRounds::Result> results;
    for (const int size : sizes) {
        Rig rig(size);
        // libuv writes out what the system did not take at once; the child reads meanwhile.
        results[size] = BroadcastNextRounds::measure(*rig.server, rig.records, [] {
            runEvents();
            runEvents();
        });
        BroadcastNextRounds::printRow(size, results[size]);
        if (rig.departures != 0)
            std::printf("  %d clients were dropped as not reading: the figures are not sound\n",
                        rig.departures);
    }
    BroadcastNextRounds::printRatio(results, *std::max_element(sizes.begin(), sizes.end()));
    std::printf("with one new entry per tick, each client's turn carries an entry for every "
                "tick since its last, about one per slot\n");
    return 0;
}
