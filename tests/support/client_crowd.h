#pragma once

// The core of the benchmarks' client processes: many chat clients on one epoll loop, so that the
// server's process holds only the server, steered by commands read line by line on stdin and
// answering on stdout. It connects the clients from spread source addresses, matches the welcome
// text, queues what they send for when the socket takes it and reads what arrives; a program
// names its commands and what its clients do with what they get. A client may speak TLS: it
// shakes hands once connected, and what it sends and gets is sealed and opened on the way, so
// that a program sees plain text either way.

#include "chat/protocol_texts.h"
#include "net/tls_session.h"
#include "support/loopback.h"
#include "support/steering_commands.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Kit {

using CrowdClock = std::chrono::steady_clock;

// Milliseconds from since to now.
inline double msSince(CrowdClock::time_point since, CrowdClock::time_point now = CrowdClock::now())
{
    return std::chrono::duration<double, std::milli>(now - since).count();
}

// What the crowd keeps of each client; a program's client type derives from it.
struct CrowdClient {
    int fd = -1;
    bool connecting = true;
    bool expectsWelcome = true; // false: welcomed once connected, whatever the server sends
    bool welcomed = false;
    size_t welcomeMatched = 0;
    bool reading = true;
    std::string pending; // written when the socket takes it
    bool wantsWrite = false;
    bool tls = false;
    std::unique_ptr<TlsSession> session; // once connected, when tls
    bool shaken = false;                 // the handshake is done
    std::string beforeHandshake;         // plain text sent before it was, sealed once it is
};

template <typename Client> class ClientCrowd {
public:
    // capacity: clients held without moving them; readBytes: the most one read takes.
    ClientCrowd(int sourceAddresses, size_t capacity, size_t readBytes)
        : m_sourceAddresses(sourceAddresses), m_buffer(readBytes)
    {
        m_clients.reserve(capacity);
    }
    virtual ~ClientCrowd()
    {
        if (m_epoll >= 0)
            ::close(m_epoll);
    }
    ClientCrowd(const ClientCrowd&) = delete;
    ClientCrowd& operator=(const ClientCrowd&) = delete;

    // Until stdin ends (the benchmark's process went away) or a command says to stop.
    int run()
    {
        m_epoll = epoll_create1(EPOLL_CLOEXEC);
        fcntl(STDIN_FILENO, F_SETFL, fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
        epoll_event stdinEvent{};
        stdinEvent.events = EPOLLIN;
        stdinEvent.data.u64 = StdinTag;
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &stdinEvent);
        CommandLines commands;
        std::vector<epoll_event> events(1024);
        for (;;) {
            const int ready = epoll_wait(m_epoll, events.data(), int(events.size()), waitMs());
            const auto woke = CrowdClock::now();
            for (int e = 0; e < ready; ++e) {
                const uint64_t tag = events[size_t(e)].data.u64;
                if (tag == StdinTag) {
                    if (!commands.readFrom(STDIN_FILENO,
                                           [this](const std::string& line) { return steer(line); }))
                        return 0;
                    continue;
                }
                const int index = int(tag);
                if (m_clients[size_t(index)].fd < 0)
                    continue;
                if (events[size_t(e)].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    onReadable(index);
                if (m_clients[size_t(index)].fd >= 0 && (events[size_t(e)].events & EPOLLOUT))
                    onWritable(index);
            }
            turn(woke);
        }
    }

protected:
    // One line from stdin besides "quit", which ends the process, as its first word and the
    // words after it; whether it was a command.
    virtual bool command(const std::string& verb, std::istringstream& words) = 0;
    // The client has its welcome (or, not expecting one, is connected).
    virtual void welcomed(int) {}
    // What arrived after the welcome.
    virtual void received(int, const char*, size_t) {}
    // How much the client reads now, of room; 0 stops its reading until it is watched again.
    virtual size_t readRoom(int, size_t room) { return room; }
    virtual void wasRead(int, size_t) {}
    // Whether the client wants to hear that its socket takes more, besides what is queued.
    virtual bool wantsToWrite(const Client&) const { return false; }
    // The socket took everything queued and may take more.
    virtual void writable(int) {}
    virtual void closed(int, bool /*byServer*/) {}
    // How long the loop may sleep with nothing arriving (-1: for ever), and what it does after.
    virtual int waitMs() const { return -1; }
    virtual void turn(CrowdClock::time_point /*woke*/) {}

    std::vector<Client>& clients() { return m_clients; }
    Client& client(int index) { return m_clients[size_t(index)]; }
    int welcomedCount() const { return m_welcomed; }

    // count more clients of port, each set up by setUp before it connects; a few at a time, in
    // turn from each call, so that a server listening on several ports is reached on all at once.
    void connect(int port, int count, std::function<void(Client&)> setUp = {})
    {
        if (count > 0)
            m_toConnect.push_back({port, count, std::move(setUp)});
        connectMore();
    }

    void send(int index, const std::string& text)
    {
        Client& c = client(index);
        if (c.tls && !c.shaken) {
            c.beforeHandshake += text;
            return;
        }
        if (c.tls) {
            c.session->send(text.data(), qsizetype(text.size()));
            const QByteArray sealed = c.session->takeOutput();
            c.pending.append(sealed.constData(), size_t(sealed.size()));
        } else {
            c.pending += text;
        }
        flush(index);
    }

    // Whether everything queued went out; what the socket did not take waits for EPOLLOUT.
    bool flush(int index)
    {
        Client& c = client(index);
        while (!c.pending.empty()) {
            const ssize_t n = ::send(c.fd, c.pending.data(), c.pending.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno != EAGAIN)
                    close(index, true);
                break;
            }
            c.pending.erase(0, size_t(n));
        }
        const bool wanted = c.wantsWrite;
        c.wantsWrite = c.fd >= 0 && !c.pending.empty();
        if (c.fd >= 0 && wanted != c.wantsWrite)
            watch(index);
        return c.fd >= 0 && c.pending.empty();
    }

    void watch(int index)
    {
        Client& c = client(index);
        const bool writing = c.connecting || c.wantsWrite || wantsToWrite(c);
        epoll_event event{};
        event.events = (c.reading ? EPOLLIN : 0u) | (writing ? EPOLLOUT : 0u);
        event.data.u64 = uint64_t(index);
        epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &event);
    }

    void close(int index, bool byServer)
    {
        Client& c = client(index);
        if (c.fd < 0)
            return;
        if (!c.welcomed)
            --m_connecting;
        ::close(c.fd);
        c.fd = -1;
        closed(index, byServer);
    }

    void closeAll()
    {
        for (size_t i = 0; i < m_clients.size(); ++i)
            close(int(i), false);
        m_clients.clear();
        m_toConnect.clear();
        m_welcomed = m_connecting = 0;
    }

private:
    bool steer(const std::string& line)
    {
        if (line == "quit")
            return false;
        std::istringstream words(line);
        std::string verb;
        words >> verb;
        if (!command(verb, words))
            answer("error command " + line);
        return true;
    }

    static constexpr int ConnectWindow = 256; // clients connecting but not yet welcomed
    static constexpr uint64_t StdinTag = ~uint64_t(0);

    struct Group {
        int port = 0;
        int count = 0;
        std::function<void(Client&)> setUp;
    };

    void connectMore()
    {
        while (!m_toConnect.empty() && m_connecting < ConnectWindow) {
            Group next = std::move(m_toConnect.front());
            m_toConnect.pop_front();
            startConnect(next);
            if (--next.count > 0)
                m_toConnect.push_back(std::move(next));
        }
    }

    void startConnect(const Group& group)
    {
        const int index = int(m_clients.size());
        m_clients.emplace_back();
        Client& c = m_clients.back();
        if (group.setUp)
            group.setUp(c);
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c.fd < 0 ||
            !Loopback::connectFromSpreadSource(c.fd, group.port, index, m_sourceAddresses)) {
            answer("error connect " + std::to_string(index) + ' ' + std::strerror(errno));
            if (c.fd >= 0)
                ::close(c.fd);
            c.fd = -1;
            return;
        }
        ++m_connecting;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLOUT;
        event.data.u64 = uint64_t(index);
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, c.fd, &event);
    }

    void markWelcomed(int index)
    {
        client(index).welcomed = true;
        --m_connecting;
        ++m_welcomed;
        welcomed(index);
        connectMore();
    }

    void onReadable(int index)
    {
        for (;;) {
            const size_t room = readRoom(index, m_buffer.size());
            if (room == 0) {
                client(index).reading = false;
                watch(index);
                return;
            }
            const ssize_t n = ::read(client(index).fd, m_buffer.data(), room);
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                close(index, true);
                return;
            }
            if (n < 0)
                return;
            wasRead(index, size_t(n));
            if (client(index).tls)
                openSealed(index, QByteArrayView(m_buffer.data(), n));
            else
                takePlain(index, m_buffer.data(), size_t(n));
            if (client(index).fd < 0)
                return;
        }
    }

    void takePlain(int index, const char* bytes, size_t length)
    {
        size_t offset = 0;
        while (!client(index).welcomed && client(index).expectsWelcome && offset < length) {
            Client& c = client(index);
            if (bytes[offset] != m_welcome[c.welcomeMatched]) {
                answer("error welcome " + std::to_string(index));
                close(index, false);
                return;
            }
            ++offset;
            if (++c.welcomeMatched == m_welcome.size())
                markWelcomed(index);
        }
        if (offset < length && client(index).fd >= 0)
            received(index, bytes + offset, length - offset);
    }

    void startHandshake(int index)
    {
        Client& c = client(index);
        c.session = TlsSession::client();
        c.session->handshake({});
        sendSealed(index);
    }

    // Writes what the session has to say on the stream as it is.
    void sendSealed(int index)
    {
        Client& c = client(index);
        const QByteArray out = c.session->takeOutput();
        c.pending.append(out.constData(), size_t(out.size()));
        flush(index);
    }

    void openSealed(int index, QByteArrayView incoming)
    {
        Client& c = client(index);
        TlsSession& session = *c.session;
        if (!c.shaken) {
            const TlsSession::Progress progress = session.handshake(incoming);
            sendSealed(index);
            if (progress == TlsSession::Progress::Failed) {
                answer("error tls " + std::to_string(index) + ' ' +
                       session.errorText().toStdString());
                close(index, false);
                return;
            }
            if (progress == TlsSession::Progress::Again || client(index).fd < 0)
                return;
            c.shaken = true;
            if (!c.beforeHandshake.empty())
                send(index, std::exchange(c.beforeHandshake, {}));
            if (!c.expectsWelcome)
                markWelcomed(index);
            if (client(index).fd < 0 || !session.hasKeptBytes())
                return;
            incoming = {};
        }
        const TlsSession::Progress progress =
            session.receive(incoming, [this, index](const char* bytes, qsizetype length) {
                if (client(index).fd >= 0)
                    takePlain(index, bytes, size_t(length));
            });
        if (client(index).fd >= 0 && progress != TlsSession::Progress::Again)
            close(index, true);
    }

    void onWritable(int index)
    {
        Client& c = client(index);
        if (c.connecting) {
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                answer("error connect " + std::to_string(index) + ' ' + std::strerror(error));
                close(index, false);
                connectMore();
                return;
            }
            c.connecting = false;
            watch(index);
            if (c.tls)
                startHandshake(index);
            else if (!c.expectsWelcome)
                markWelcomed(index);
            return;
        }
        if (flush(index))
            writable(index);
    }

    const std::string m_welcome{Protocol::WelcomeText.data(), size_t(Protocol::WelcomeText.size())};
    const int m_sourceAddresses;
    std::vector<char> m_buffer;
    int m_epoll = -1;
    std::vector<Client> m_clients;
    std::deque<Group> m_toConnect;
    int m_connecting = 0;
    int m_welcomed = 0;
};

} // namespace Kit
