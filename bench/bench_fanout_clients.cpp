// The clients for bench_fanout, in a process of their own on one epoll loop, so that the server's
// process holds only the server. Steered line by line on stdin, answers on stdout:
//
//   connect PORT ROLE COUNT [RATE]  COUNT more clients of ROLE: "reader" reads all it gets,
//                                   "slow" reads at most RATE bytes a second, "flooder" and
//                                   "talker" read all and send when told, "stalled" stops
//                                   reading once welcomed; all of these send their handle once
//                                   welcomed. "idle" only connects and reads whatever comes, of
//                                   any server. Answers "connected N" once all N clients so far
//                                   are welcomed (idle ones: connected).
//   flood bytes|lines MS            the flooders send as fast as the server takes it, with no
//                                   line ends or in lines; answers "flooded BYTES"
//   talk MS SECONDS                 each talker sends a line every MS ms, spread over the MS
//   stats                           "stat INDEX ROLE BYTES ENTRIES TURNS GAP-MEDIAN-MS GAP-MAX-MS
//                                   CLOSED-MS" for each client (CLOSED-MS -1 while open, counted
//                                   from the latest flood or talk), then "end"
//   close                           closes every client
//   quit
//
// Usage: bench_fanout_clients; raises its own descriptor limit as far as the system allows.

#include "bench_support.h"
#include "chat/protocol_texts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ConnectWindow = 256;
constexpr int SourceAddresses = 250;
constexpr uint64_t StdinTag = ~uint64_t(0);
// Silence that ends one turn's block, well under a tick.
constexpr double TurnSilenceMs = 40;
const std::string Welcome(Protocol::WelcomeText.data(), size_t(Protocol::WelcomeText.size()));

enum class Role { Reader, Slow, Flooder, Talker, Stalled, Idle };

struct Client {
    int fd = -1;
    Role role = Role::Reader;
    bool connecting = true;
    bool welcomed = false;
    size_t welcomeMatched = 0;
    double rate = 0; // bytes a second, for a slow reader
    double allowance = 0;
    bool reading = true;
    long long bytes = 0;
    long long entries = 0;
    bool lastWasCr = false;
    Clock::time_point lastArrival{};
    std::vector<double> gaps;
    Clock::time_point turnStart{};
    double closedMs = -1;
    std::string pending;
    bool wantsWrite = false;
    Clock::time_point nextTalk{};
    int talked = 0;
};

int epollFd = -1;
std::vector<Client> clients;
struct Pending {
    int port = 0;
    Role role = Role::Reader;
    double rate = 0;
    int count = 0;
};
std::deque<Pending> toConnect;
int connectingCount = 0;
int welcomedCount = 0;
int welcomeTarget = 0;
bool flooding = false;
bool floodLines = false;
Clock::time_point eventStart = Clock::now();
Clock::time_point floodEnd{};
unsigned long long floodBytes = 0;
bool talking = false;
std::chrono::milliseconds talkEvery{1000};
Clock::time_point talkEnd{};
Clock::time_point lastRefill = Clock::now();
std::string floodChunk;

double msSince(Clock::time_point since, Clock::time_point now = Clock::now())
{
    return std::chrono::duration<double, std::milli>(now - since).count();
}

void say(const std::string& line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

void watch(int index)
{
    Client& c = clients[size_t(index)];
    const bool writing = c.connecting || c.wantsWrite || (flooding && c.role == Role::Flooder);
    epoll_event event{};
    event.events = (c.reading ? EPOLLIN : 0u) | (writing ? EPOLLOUT : 0u);
    event.data.u64 = uint64_t(index);
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &event);
}

void closeClient(Client& c, bool byServer)
{
    if (c.fd < 0)
        return;
    if (!c.welcomed)
        --connectingCount;
    ::close(c.fd);
    c.fd = -1;
    if (byServer)
        c.closedMs = msSince(eventStart);
}

void startConnect(const Pending& pending)
{
    const int index = int(clients.size());
    clients.emplace_back();
    Client& c = clients.back();
    c.role = pending.role;
    c.rate = pending.rate;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0 || !Bench::connectFromSpreadSource(c.fd, pending.port, index, SourceAddresses)) {
        say("error connect " + std::to_string(index) + ' ' + std::strerror(errno));
        if (c.fd >= 0)
            ::close(c.fd);
        c.fd = -1;
        return;
    }
    ++connectingCount;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT;
    event.data.u64 = uint64_t(index);
    epoll_ctl(epollFd, EPOLL_CTL_ADD, c.fd, &event);
}

void connectMore()
{
    // In turn from each group asked for, so that a server listening on several ports is
    // reached on all of them at once.
    while (!toConnect.empty() && connectingCount < ConnectWindow) {
        Pending next = toConnect.front();
        toConnect.pop_front();
        startConnect(next);
        if (--next.count > 0)
            toConnect.push_back(next);
    }
}

void flush(int index)
{
    Client& c = clients[size_t(index)];
    while (!c.pending.empty()) {
        const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN)
                closeClient(c, true);
            break;
        }
        c.pending.erase(0, size_t(n));
    }
    const bool wanted = c.wantsWrite;
    c.wantsWrite = c.fd >= 0 && !c.pending.empty();
    if (c.fd >= 0 && wanted != c.wantsWrite)
        watch(index);
}

void received(Client& c, const char* bytes, size_t length, Clock::time_point now)
{
    size_t offset = 0;
    while (!c.welcomed && c.role != Role::Idle && offset < length) {
        if (bytes[offset] != Welcome[c.welcomeMatched]) {
            say("error welcome");
            closeClient(c, false);
            return;
        }
        ++offset;
        if (++c.welcomeMatched == Welcome.size()) {
            c.welcomed = true;
            --connectingCount;
            ++welcomedCount;
            const int index = int(&c - clients.data());
            c.pending += (c.role == Role::Flooder ? 'f' : 'r') + std::to_string(index);
            flush(index);
            if (c.role == Role::Stalled) {
                c.reading = false;
                watch(index);
            }
            connectMore();
            if (welcomedCount == welcomeTarget)
                say("connected " + std::to_string(welcomedCount));
        }
    }
    if (offset == length)
        return;
    if (c.lastArrival == Clock::time_point{} || msSince(c.lastArrival, now) > TurnSilenceMs) {
        if (c.turnStart != Clock::time_point{})
            c.gaps.push_back(msSince(c.turnStart, now));
        c.turnStart = now;
    }
    c.lastArrival = now;
    c.bytes += static_cast<long long>(length - offset);
    for (size_t i = offset; i < length; ++i)
        if (bytes[i] == '\n' && (i > offset ? bytes[i - 1] == '\r' : c.lastWasCr))
            ++c.entries;
    c.lastWasCr = bytes[length - 1] == '\r';
}

void onReadable(int index)
{
    static char buffer[256 * 1024];
    Client& c = clients[size_t(index)];
    for (;;) {
        size_t room = sizeof buffer;
        if (c.role == Role::Slow && c.welcomed) {
            if (c.allowance < 1) {
                c.reading = false;
                watch(index);
                return;
            }
            room = std::min(room, size_t(c.allowance));
        }
        const ssize_t n = ::read(c.fd, buffer, room);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            closeClient(c, true);
            return;
        }
        if (n < 0)
            return;
        if (c.role == Role::Slow && c.welcomed)
            c.allowance -= double(n);
        received(c, buffer, size_t(n), Clock::now());
        if (c.fd < 0)
            return;
    }
}

void onWritable(int index)
{
    Client& c = clients[size_t(index)];
    if (c.connecting) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
            say("error connect " + std::to_string(index) + ' ' + std::strerror(error));
            closeClient(c, false);
            connectMore();
            return;
        }
        c.connecting = false;
        watch(index);
        if (c.role == Role::Idle) {
            c.welcomed = true;
            --connectingCount;
            ++welcomedCount;
            connectMore();
            if (welcomedCount == welcomeTarget)
                say("connected " + std::to_string(welcomedCount));
        }
        return;
    }
    flush(index);
    if (!flooding || c.role != Role::Flooder || c.fd < 0 || !c.pending.empty())
        return;
    for (int n = 0; n < 64; ++n) {
        const ssize_t sent =
            ::send(c.fd, floodChunk.data(), floodChunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno != EAGAIN)
                closeClient(c, true);
            return;
        }
        floodBytes += size_t(sent);
        if (size_t(sent) < floodChunk.size()) {
            c.pending.assign(floodChunk, size_t(sent));
            floodBytes += c.pending.size();
            flush(index);
            return;
        }
    }
}

void refill()
{
    const auto now = Clock::now();
    const double seconds = msSince(lastRefill, now) / 1e3;
    if (seconds < 0.005)
        return;
    lastRefill = now;
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.role != Role::Slow || c.fd < 0)
            continue;
        // Unread allowance does not pile up: a slow reader stays slow after a quiet spell.
        c.allowance = std::min(c.allowance + c.rate * seconds, c.rate / 10);
        if (!c.reading && c.allowance >= 1) {
            c.reading = true;
            watch(int(i));
        }
    }
}

void talk()
{
    const auto now = Clock::now();
    if (now >= talkEnd) {
        talking = false;
        say("talked");
        return;
    }
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.role != Role::Talker || c.fd < 0 || now < c.nextTalk)
            continue;
        c.nextTalk += talkEvery;
        c.pending += 't' + std::to_string(i) + " says line " + std::to_string(++c.talked);
        flush(int(i));
    }
}

void stopFlood()
{
    flooding = false;
    for (size_t i = 0; i < clients.size(); ++i)
        if (clients[i].role == Role::Flooder && clients[i].fd >= 0)
            watch(int(i));
    say("flooded " + std::to_string(floodBytes));
}

Role roleNamed(const std::string& name)
{
    if (name == "slow")
        return Role::Slow;
    if (name == "flooder")
        return Role::Flooder;
    if (name == "talker")
        return Role::Talker;
    if (name == "stalled")
        return Role::Stalled;
    if (name == "idle")
        return Role::Idle;
    return Role::Reader;
}

const char* roleName(Role role)
{
    switch (role) {
    case Role::Reader:
        return "reader";
    case Role::Slow:
        return "slow";
    case Role::Flooder:
        return "flooder";
    case Role::Talker:
        return "talker";
    case Role::Stalled:
        return "stalled";
    case Role::Idle:
        return "idle";
    }
    return "?";
}

void stats()
{
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        std::vector<double> gaps = c.gaps;
        std::sort(gaps.begin(), gaps.end());
        const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
        const double max = gaps.empty() ? 0 : gaps.back();
        char line[200];
        std::snprintf(line, sizeof line, "stat %zu %s %lld %lld %zu %.1f %.1f %.0f", i,
                      roleName(c.role), c.bytes, c.entries, gaps.size() + (c.bytes > 0 ? 1 : 0),
                      median, max, c.closedMs);
        say(line);
    }
    say("end");
}

bool command(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "connect") {
        std::string role;
        Pending pending;
        words >> pending.port >> role >> pending.count >> pending.rate;
        pending.role = roleNamed(role);
        welcomeTarget += pending.count;
        if (pending.count > 0)
            toConnect.push_back(pending);
        connectMore();
    } else if (verb == "flood") {
        std::string kind;
        int ms = 0;
        words >> kind >> ms;
        floodLines = kind == "lines";
        floodChunk.clear();
        while (floodChunk.size() < 64 * 1024)
            floodChunk += floodLines ? "the quick brown fox jumps over the lazy dog, again\r\n"
                                     : "the quick brown fox jumps over the lazy dog, again ";
        flooding = true;
        floodBytes = 0;
        eventStart = Clock::now();
        floodEnd = eventStart + std::chrono::milliseconds(ms);
        for (size_t i = 0; i < clients.size(); ++i)
            if (clients[i].role == Role::Flooder && clients[i].fd >= 0)
                watch(int(i));
    } else if (verb == "talk") {
        int ms = 0, seconds = 0;
        words >> ms >> seconds;
        talkEvery = std::chrono::milliseconds(ms);
        eventStart = Clock::now();
        talkEnd = eventStart + std::chrono::seconds(seconds);
        int talkers = 0;
        for (const Client& c : clients)
            talkers += c.role == Role::Talker ? 1 : 0;
        int n = 0;
        for (Client& c : clients)
            if (c.role == Role::Talker)
                c.nextTalk =
                    eventStart + std::chrono::milliseconds(ms * n++ / std::max(1, talkers));
        talking = true;
    } else if (verb == "stats") {
        stats();
    } else if (verb == "close") {
        for (Client& c : clients)
            closeClient(c, false);
        clients.clear();
        welcomedCount = welcomeTarget = connectingCount = 0;
        toConnect.clear();
        say("closed");
    } else if (verb == "quit") {
        return false;
    } else {
        say("error command " + line);
    }
    return true;
}

void raiseDescriptorLimit()
{
    long open = 1 << 20;
    if (std::FILE* nrOpen = std::fopen("/proc/sys/fs/nr_open", "r")) {
        if (std::fscanf(nrOpen, "%ld", &open) != 1)
            open = 1 << 20;
        std::fclose(nrOpen);
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    rlimit wanted{rlim_t(std::min<long>(open, 100'000)), rlim_t(std::min<long>(open, 100'000))};
    if (wanted.rlim_max < limit.rlim_max || setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main()
{
    raiseDescriptorLimit();
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    epoll_event stdinEvent{};
    stdinEvent.events = EPOLLIN;
    stdinEvent.data.u64 = StdinTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, STDIN_FILENO, &stdinEvent);
    clients.reserve(40000);
    std::string stdinLine;

    std::vector<epoll_event> events(1024);
    for (;;) {
        const int ready = epoll_wait(epollFd, events.data(), int(events.size()), 2);
        const auto now = Clock::now();
        for (int e = 0; e < ready; ++e) {
            const uint64_t tag = events[size_t(e)].data.u64;
            if (tag == StdinTag) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
                    stdinLine.append(buffer, size_t(n));
                if (n == 0)
                    return 0;
                for (size_t end; (end = stdinLine.find('\n')) != std::string::npos;) {
                    const std::string line = stdinLine.substr(0, end);
                    stdinLine.erase(0, end + 1);
                    if (!command(line))
                        return 0;
                }
                continue;
            }
            const int index = int(tag);
            if (clients[size_t(index)].fd < 0)
                continue;
            if (events[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                onReadable(index);
            if (clients[size_t(index)].fd >= 0 && (events[size_t(e)].events & EPOLLOUT))
                onWritable(index);
        }
        refill();
        if (talking)
            talk();
        if (flooding && now >= floodEnd)
            stopFlood();
    }
}
