// The crowd for bench_server_load: many chat clients in one process on one epoll loop, so that
// the server's process holds only the server. Steered line by line on stdin, answers on stdout:
//
//   join N                    connect N more clients; each sends its handle "u<i>" once welcomed
//   chat FIRST COUNT MS TIMES clients FIRST.. each send "u<i>#<n>" every MS ms, TIMES times
//   flood FIRST COUNT MS      clients FIRST.. send as fast as the server takes it, for MS ms;
//                             answers "flooded MESSAGES BYTES MS-TAKEN"
//   dump DIR                  write what each client received after the welcome to DIR/<i>
//   quit
//
// Usage: bench_load_clients PORT [record]; without "record" received text is counted, not kept.

#include "bench_support.h"
#include "chat/protocol_texts.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int ConnectWindow = 256;  // clients connecting but not yet welcomed
constexpr int SourceAddresses = 16; // 127.0.0.2 ... so ephemeral ports never run short
constexpr uint64_t StdinTag = ~uint64_t(0);
const std::string Welcome(Protocol::WelcomeText.data(), size_t(Protocol::WelcomeText.size()));

struct Client {
    int fd = -1;
    bool connecting = true;
    size_t welcomeMatched = 0;
    bool joined = false;
    std::string received; // after the welcome, when recording
    std::string pending;  // written when the socket takes it
    bool wantsWrite = false;
    int sent = 0;
    int chatsLeft = 0;
    std::chrono::milliseconds chatEvery{0};
    Clock::time_point nextChat;
    bool flooding = false;
};

int port = 0;
bool record = false;
int epollFd = -1;
std::vector<Client> clients;
int joinTarget = 0;
int joinedCount = 0;
int toConnect = 0; // asked for by join, not yet connecting
int connectingCount = 0;
bool chatting = false;
Clock::time_point floodStart;
Clock::time_point floodEnd;
bool floodReported = true;
uint64_t floodMessages = 0;
uint64_t floodBytes = 0;
std::string stdinLine;

void say(const std::string& line)
{
    std::fputs((line + '\n').c_str(), stdout);
    std::fflush(stdout);
}

void watch(int index)
{
    Client& c = clients[size_t(index)];
    epoll_event event{};
    event.events = EPOLLIN | ((c.connecting || c.wantsWrite || c.flooding) ? EPOLLOUT : 0u);
    event.data.u64 = uint64_t(index);
    epoll_ctl(epollFd, EPOLL_CTL_MOD, c.fd, &event);
}

void closeClient(Client& c)
{
    if (c.fd < 0)
        return;
    if (c.connecting || (c.welcomeMatched < Welcome.size() && !c.joined))
        --connectingCount;
    ::close(c.fd);
    c.fd = -1;
}

void startConnect()
{
    const int index = int(clients.size());
    clients.emplace_back();
    Client& c = clients.back();
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (!Bench::connectFromSpreadSource(c.fd, port, index, SourceAddresses)) {
        say("error connect " + std::to_string(index) + ' ' + std::strerror(errno));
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
    while (toConnect > 0 && connectingCount < ConnectWindow) {
        --toConnect;
        startConnect();
    }
}

// Whether everything queued went out; what the socket did not take waits for EPOLLOUT.
bool flush(int index)
{
    Client& c = clients[size_t(index)];
    while (!c.pending.empty()) {
        const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno != EAGAIN)
                closeClient(c);
            break;
        }
        c.pending.erase(0, size_t(n));
    }
    const bool wanted = c.wantsWrite;
    c.wantsWrite = c.fd >= 0 && !c.pending.empty();
    if (c.fd >= 0 && wanted != c.wantsWrite)
        watch(index);
    return !c.wantsWrite;
}

void send(int index, const std::string& text)
{
    clients[size_t(index)].pending += text;
    flush(index);
}

void onReadable(int index)
{
    static char buffer[64 * 1024];
    Client& c = clients[size_t(index)];
    for (;;) {
        const ssize_t n = ::read(c.fd, buffer, sizeof buffer);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            closeClient(c);
            return;
        }
        if (n < 0)
            return;
        size_t offset = 0;
        while (c.welcomeMatched < Welcome.size() && offset < size_t(n)) {
            if (buffer[offset] != Welcome[c.welcomeMatched]) {
                say("error welcome " + std::to_string(index));
                closeClient(c);
                return;
            }
            ++offset;
            if (++c.welcomeMatched == Welcome.size()) {
                c.joined = true;
                --connectingCount;
                ++joinedCount;
                send(index, 'u' + std::to_string(index));
                connectMore();
                if (joinedCount == joinTarget)
                    say("joined " + std::to_string(joinedCount));
            }
        }
        if (record)
            c.received.append(buffer + offset, size_t(n) - offset);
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
            closeClient(c);
            connectMore();
            return;
        }
        c.connecting = false;
        watch(index);
        return;
    }
    if (!flush(index) || !c.flooding)
        return;
    // As fast as the server takes it: one message per send, as a chat client sends a line,
    // until the socket pushes back.
    for (int n = 1; c.fd >= 0 && c.pending.empty(); ++n) {
        if (n % 64 == 0 && Clock::now() >= floodEnd)
            return;
        c.pending = 'u' + std::to_string(index) + '#' + std::to_string(++c.sent) + ' ';
        ++floodMessages;
        floodBytes += c.pending.size(); // what the socket does not take now goes out later
        flush(index);
    }
}

void stopFlood()
{
    for (size_t i = 0; i < clients.size(); ++i) {
        if (clients[i].flooding) {
            clients[i].flooding = false;
            if (clients[i].fd >= 0)
                watch(int(i));
        }
    }
}

void dump(const std::string& directory)
{
    for (size_t i = 0; i < clients.size(); ++i) {
        std::ofstream out(directory + '/' + std::to_string(i), std::ios::binary);
        out << (clients[i].welcomeMatched == Welcome.size() ? "" : "!") << clients[i].received;
    }
    say("dumped " + std::to_string(clients.size()));
}

bool command(const std::string& line)
{
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "join") {
        int count = 0;
        words >> count;
        joinTarget = joinedCount + count;
        toConnect += count;
        connectMore();
    } else if (verb == "chat" || verb == "flood") {
        int first = 0, count = 0, ms = 0, times = 0;
        words >> first >> count >> ms >> times;
        const auto now = Clock::now();
        for (int i = first; i < first + count && i < int(clients.size()); ++i) {
            Client& c = clients[size_t(i)];
            if (c.fd < 0)
                continue;
            if (verb == "chat") {
                c.chatsLeft = times;
                c.chatEvery = std::chrono::milliseconds(ms);
                // Spread over the interval, so the senders do not all speak in the same tick.
                c.nextChat = now + std::chrono::milliseconds(ms * (i - first) / count);
            } else {
                c.flooding = true;
                watch(i);
            }
        }
        if (verb == "chat") {
            chatting = true;
        } else {
            floodStart = now;
            floodEnd = now + std::chrono::milliseconds(ms);
            floodReported = false;
            floodMessages = 0;
            floodBytes = 0;
        }
    } else if (verb == "dump") {
        std::string directory;
        words >> directory;
        dump(directory);
    } else if (verb == "quit") {
        return false;
    } else {
        say("error command " + line);
    }
    return true;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    port = std::atoi(argv[1]);
    record = argc > 2 && std::strcmp(argv[2], "record") == 0;
    epollFd = epoll_create1(EPOLL_CLOEXEC);
    fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
    epoll_event stdinEvent{};
    stdinEvent.events = EPOLLIN;
    stdinEvent.data.u64 = StdinTag;
    epoll_ctl(epollFd, EPOLL_CTL_ADD, STDIN_FILENO, &stdinEvent);
    clients.reserve(32768);

    std::vector<epoll_event> events(1024);
    for (;;) {
        const int timeoutMs = chatting || !floodReported ? 5 : -1;
        const int ready = epoll_wait(epollFd, events.data(), int(events.size()), timeoutMs);
        for (int e = 0; e < ready; ++e) {
            const uint64_t tag = events[size_t(e)].data.u64;
            if (tag == StdinTag) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0)
                    stdinLine.append(buffer, size_t(n));
                if (n == 0)
                    return 0; // the server's process went away
                size_t end;
                while ((end = stdinLine.find('\n')) != std::string::npos) {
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
        if (chatting) {
            const auto at = Clock::now();
            bool left = false;
            for (size_t i = 0; i < clients.size(); ++i) {
                Client& c = clients[i];
                if (c.chatsLeft <= 0 || c.fd < 0)
                    continue;
                left = true;
                if (at < c.nextChat)
                    continue;
                --c.chatsLeft;
                c.nextChat += c.chatEvery;
                send(int(i), 'u' + std::to_string(i) + '#' + std::to_string(++c.sent));
            }
            if (!left) {
                chatting = false;
                say("chatted");
            }
        }
        if (!floodReported && Clock::now() >= floodEnd) {
            stopFlood();
            floodReported = true;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - floodStart);
            say("flooded " + std::to_string(floodMessages) + ' ' + std::to_string(floodBytes) +
                ' ' + std::to_string(took.count()));
        }
    }
}
