// The clients for bench_fanout, in a process of their own on one epoll loop, so that the server's
// process holds only the server. Steered line by line on stdin, answers on stdout:
//
//   connect PORT ROLE COUNT [RATE] [tls]
//                                   COUNT more clients of ROLE, over TLS when told (not
//                                   flooders, which write past the session): "reader" reads all
//                                   it gets, "slow" reads at most RATE bytes a second, "flooder"
//                                   and "talker" read all and send when told, "stalled" stops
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

#include "support/client_crowd.h"
#include "support/descriptor_limits.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/socket.h>

namespace {

using Clock = Kit::CrowdClock;
using Kit::answer;
using Kit::msSince;

// Silence that ends one turn's block, well under a tick.
constexpr double TurnSilenceMs = 40;

enum class Role { Reader, Slow, Flooder, Talker, Stalled, Idle };

struct Client : Kit::CrowdClient {
    Role role = Role::Reader;
    double rate = 0; // bytes a second, for a slow reader
    double allowance = 0;
    long long bytes = 0;
    long long entries = 0;
    bool lastWasCr = false;
    Clock::time_point lastArrival{};
    std::vector<double> gaps;
    Clock::time_point turnStart{};
    double closedMs = -1;
    Clock::time_point nextTalk{};
    int talked = 0;
};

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

class FanoutClients : public Kit::ClientCrowd<Client> {
public:
    FanoutClients() : ClientCrowd(SourceAddresses, 40000, 256 * 1024) {}

private:
    static constexpr int SourceAddresses = 250;

    void welcomed(int index) override
    {
        Client& c = client(index);
        if (c.role != Role::Idle) {
            send(index, (c.role == Role::Flooder ? 'f' : 'r') + std::to_string(index));
            if (c.role == Role::Stalled && c.fd >= 0) {
                c.reading = false;
                watch(index);
            }
        }
        if (welcomedCount() == m_welcomeTarget)
            answer("connected " + std::to_string(welcomedCount()));
    }

    size_t readRoom(int index, size_t room) override
    {
        const Client& c = client(index);
        if (c.role != Role::Slow || !c.welcomed)
            return room;
        return c.allowance < 1 ? 0 : std::min(room, size_t(c.allowance));
    }

    void wasRead(int index, size_t length) override
    {
        Client& c = client(index);
        if (c.role == Role::Slow && c.welcomed)
            c.allowance -= double(length);
    }

    void received(int index, const char* bytes, size_t length) override
    {
        Client& c = client(index);
        const auto now = Clock::now();
        if (c.lastArrival == Clock::time_point{} || msSince(c.lastArrival, now) > TurnSilenceMs) {
            if (c.turnStart != Clock::time_point{})
                c.gaps.push_back(msSince(c.turnStart, now));
            c.turnStart = now;
        }
        c.lastArrival = now;
        c.bytes += static_cast<long long>(length);
        for (size_t i = 0; i < length; ++i)
            if (bytes[i] == '\n' && (i > 0 ? bytes[i - 1] == '\r' : c.lastWasCr))
                ++c.entries;
        c.lastWasCr = bytes[length - 1] == '\r';
    }

    void closed(int index, bool byServer) override
    {
        if (byServer)
            client(index).closedMs = msSince(m_eventStart);
    }

    bool wantsToWrite(const Client& c) const override
    {
        return m_flooding && c.role == Role::Flooder;
    }

    void writable(int index) override
    {
        Client& c = client(index);
        if (!m_flooding || c.role != Role::Flooder)
            return;
        for (int n = 0; n < 64; ++n) {
            const ssize_t sent =
                ::send(c.fd, m_floodChunk.data(), m_floodChunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0) {
                if (errno != EAGAIN)
                    close(index, true);
                return;
            }
            m_floodBytes += size_t(sent);
            if (size_t(sent) < m_floodChunk.size()) {
                c.pending.assign(m_floodChunk, size_t(sent));
                m_floodBytes += c.pending.size();
                flush(index);
                return;
            }
        }
    }

    int waitMs() const override { return 2; }

    void turn(Clock::time_point woke) override
    {
        refill();
        if (m_talking)
            talk();
        if (m_flooding && woke >= m_floodEnd)
            stopFlood();
    }

    void refill()
    {
        const auto now = Clock::now();
        const double seconds = msSince(m_lastRefill, now) / 1e3;
        if (seconds < 0.005)
            return;
        m_lastRefill = now;
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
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
        if (now >= m_talkEnd) {
            m_talking = false;
            answer("talked");
            return;
        }
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
            if (c.role != Role::Talker || c.fd < 0 || now < c.nextTalk)
                continue;
            c.nextTalk += m_talkEvery;
            send(int(i), 't' + std::to_string(i) + " says line " + std::to_string(++c.talked));
        }
    }

    void watchFlooders()
    {
        for (size_t i = 0; i < clients().size(); ++i)
            if (clients()[i].role == Role::Flooder && clients()[i].fd >= 0)
                watch(int(i));
    }

    void stopFlood()
    {
        m_flooding = false;
        watchFlooders();
        answer("flooded " + std::to_string(m_floodBytes));
    }

    void stats()
    {
        for (size_t i = 0; i < clients().size(); ++i) {
            const Client& c = clients()[i];
            std::vector<double> gaps = c.gaps;
            std::sort(gaps.begin(), gaps.end());
            const double median = gaps.empty() ? 0 : gaps[gaps.size() / 2];
            const double max = gaps.empty() ? 0 : gaps.back();
            char line[200];
            std::snprintf(line, sizeof line, "stat %zu %s %lld %lld %zu %.1f %.1f %.0f", i,
                          roleName(c.role), c.bytes, c.entries, gaps.size() + (c.bytes > 0 ? 1 : 0),
                          median, max, c.closedMs);
            answer(line);
        }
        answer("end");
    }

    bool command(const std::string& verb, std::istringstream& words) override
    {
        if (verb == "connect") {
            std::string roleWord;
            int port = 0, count = 0;
            double rate = 0;
            bool tls = false;
            words >> port >> roleWord >> count;
            for (std::string word; words >> word;) {
                if (word == "tls")
                    tls = true;
                else
                    rate = std::stod(word);
            }
            const Role role = roleNamed(roleWord);
            if (tls && role == Role::Flooder)
                return false;
            m_welcomeTarget += count;
            connect(port, count, [role, rate, tls](Client& c) {
                c.role = role;
                c.rate = rate;
                c.tls = tls;
                c.expectsWelcome = role != Role::Idle;
            });
        } else if (verb == "flood") {
            std::string kind;
            int ms = 0;
            words >> kind >> ms;
            const bool lines = kind == "lines";
            m_floodChunk.clear();
            while (m_floodChunk.size() < 64 * 1024)
                m_floodChunk += lines ? "the quick brown fox jumps over the lazy dog, again\r\n"
                                      : "the quick brown fox jumps over the lazy dog, again ";
            m_flooding = true;
            m_floodBytes = 0;
            m_eventStart = Clock::now();
            m_floodEnd = m_eventStart + std::chrono::milliseconds(ms);
            watchFlooders();
        } else if (verb == "talk") {
            int ms = 0, seconds = 0;
            words >> ms >> seconds;
            m_talkEvery = std::chrono::milliseconds(ms);
            m_eventStart = Clock::now();
            m_talkEnd = m_eventStart + std::chrono::seconds(seconds);
            int talkers = 0;
            for (const Client& c : clients())
                talkers += c.role == Role::Talker ? 1 : 0;
            int n = 0;
            for (Client& c : clients())
                if (c.role == Role::Talker)
                    c.nextTalk =
                        m_eventStart + std::chrono::milliseconds(ms * n++ / std::max(1, talkers));
            m_talking = true;
        } else if (verb == "stats") {
            stats();
        } else if (verb == "close") {
            closeAll();
            m_welcomeTarget = 0;
            answer("closed");
        } else {
            return false;
        }
        return true;
    }

    int m_welcomeTarget = 0;
    bool m_flooding = false;
    Clock::time_point m_eventStart = Clock::now();
    Clock::time_point m_floodEnd{};
    unsigned long long m_floodBytes = 0;
    bool m_talking = false;
    std::chrono::milliseconds m_talkEvery{1000};
    Clock::time_point m_talkEnd{};
    Clock::time_point m_lastRefill = Clock::now();
    std::string m_floodChunk;
};

} // namespace

int main()
{
    Kit::raiseDescriptorLimit();
    FanoutClients crowd;
    return crowd.run();
}
