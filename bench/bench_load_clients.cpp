// The crowd for bench_server_load and bench_join: many chat clients in one process on one epoll
// loop, so that the server's process holds only the server. Steered line by line on stdin,
// answers on stdout:
//
//   join N                    connect N more clients; each sends its handle "u<i>" once welcomed
//   chat FIRST COUNT MS TIMES clients FIRST.. each send "u<i>#<n>" every MS ms, TIMES times
//   flood FIRST COUNT MS      clients FIRST.. send as fast as the server takes it, for MS ms;
//                             answers "flooded MESSAGES BYTES MS-TAKEN"
//   dump DIR                  write what each client received after the welcome to DIR/<i>
//   quit
//
// Usage: bench_load_clients PORT [record]; without "record" received text is counted, not kept.

#include "support/client_crowd.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using Clock = Kit::CrowdClock;
using Kit::answer;

struct Client : Kit::CrowdClient {
    std::string received; // after the welcome, when recording
    int sent = 0;
    int chatsLeft = 0;
    std::chrono::milliseconds chatEvery{0};
    Clock::time_point nextChat;
    bool flooding = false;
};

class LoadClients : public Kit::ClientCrowd<Client> {
public:
    LoadClients(int port, bool record)
        : ClientCrowd(SourceAddresses, 32768, 64 * 1024), m_port(port), m_record(record)
    {
    }

private:
    static constexpr int SourceAddresses = 16; // 127.0.0.2 ... so ephemeral ports never run short

    void welcomed(int index) override
    {
        send(index, 'u' + std::to_string(index));
        if (welcomedCount() == m_joinTarget)
            answer("joined " + std::to_string(welcomedCount()));
    }

    void received(int index, const char* bytes, size_t length) override
    {
        if (m_record)
            client(index).received.append(bytes, length);
    }

    bool wantsToWrite(const Client& c) const override { return c.flooding; }

    void writable(int index) override
    {
        Client& c = client(index);
        if (!c.flooding)
            return;
        // As fast as the server takes it: one message per send, as a chat client sends a line,
        // until the socket pushes back.
        for (int n = 1; c.fd >= 0 && c.pending.empty(); ++n) {
            if (n % 64 == 0 && Clock::now() >= m_floodEnd)
                return;
            c.pending = 'u' + std::to_string(index) + '#' + std::to_string(++c.sent) + ' ';
            ++m_floodMessages;
            m_floodBytes += c.pending.size(); // what the socket does not take now goes out later
            flush(index);
        }
    }

    int waitMs() const override { return m_chatting || !m_floodReported ? 5 : -1; }

    void turn(Clock::time_point) override
    {
        if (m_chatting)
            chat();
        if (!m_floodReported && Clock::now() >= m_floodEnd) {
            stopFlood();
            m_floodReported = true;
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_floodStart);
            answer("flooded " + std::to_string(m_floodMessages) + ' ' +
                   std::to_string(m_floodBytes) + ' ' + std::to_string(took.count()));
        }
    }

    void chat()
    {
        const auto at = Clock::now();
        bool left = false;
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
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
            m_chatting = false;
            answer("chatted");
        }
    }

    void stopFlood()
    {
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
            if (c.flooding) {
                c.flooding = false;
                if (c.fd >= 0)
                    watch(int(i));
            }
        }
    }

    void dump(const std::string& directory)
    {
        for (size_t i = 0; i < clients().size(); ++i) {
            std::ofstream out(directory + '/' + std::to_string(i), std::ios::binary);
            out << (clients()[i].welcomed ? "" : "!") << clients()[i].received;
        }
        answer("dumped " + std::to_string(clients().size()));
    }

    bool command(const std::string& verb, std::istringstream& words) override
    {
        if (verb == "join") {
            int count = 0;
            words >> count;
            m_joinTarget = welcomedCount() + count;
            connect(m_port, count);
        } else if (verb == "chat" || verb == "flood") {
            int first = 0, count = 0, ms = 0, times = 0;
            words >> first >> count >> ms >> times;
            const auto now = Clock::now();
            for (int i = first; i < first + count && i < int(clients().size()); ++i) {
                Client& c = client(i);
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
                m_chatting = true;
            } else {
                m_floodStart = now;
                m_floodEnd = now + std::chrono::milliseconds(ms);
                m_floodReported = false;
                m_floodMessages = 0;
                m_floodBytes = 0;
            }
        } else if (verb == "dump") {
            std::string directory;
            words >> directory;
            dump(directory);
        } else {
            return false;
        }
        return true;
    }

    const int m_port;
    const bool m_record;
    int m_joinTarget = 0;
    bool m_chatting = false;
    Clock::time_point m_floodStart;
    Clock::time_point m_floodEnd;
    bool m_floodReported = true;
    uint64_t m_floodMessages = 0;
    uint64_t m_floodBytes = 0;
};

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2)
        return 2;
    LoadClients crowd(std::atoi(argv[1]), argc > 2 && std::strcmp(argv[2], "record") == 0);
    return crowd.run();
}
