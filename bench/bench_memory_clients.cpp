// The clients for bench_memory_bound, in a process of their own on one epoll loop, so that the
// server's process holds only the server. Every client reads all it is sent. Steered line by
// line on stdin, answers on stdout:
//
//   join PORT KIND COUNT   COUNT more clients of KIND; each sends its handle once welcomed:
//                          "drip" 1,024 characters of "€", the others KIND and their number.
//                          Answers "joined N" once all N clients so far are welcomed.
//   drip MS SECONDS        each drip client sends one byte every MS ms; answers "dripped BYTES"
//   paste BYTES            each paste client sends BYTES at once; answers "pasted" once the
//                          system has taken all of it
//   talk MS SECONDS        each talk client sends a line of 100 characters every MS ms, each
//                          type client one line a second; answers "talked LINES"
//   stats                  "stats LINES ECHOED LATE MEDIAN-MS MAX-MS LEAST-RECEIVED": of the
//                          talk and type clients' own lines, how many came back, how many later
//                          than a round of the connections there are plus a tick, and how long
//                          they took; the fewest bytes any paste client has received
//   close                  closes every client; answers "closed"
//   quit
//
// Usage: bench_memory_clients; raises its own descriptor limit as far as the system allows.

#include "net/descriptor_limit.h"
#include "support/client_crowd.h"
#include "support/process_figures.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = Kit::CrowdClock;
using Kit::answer;
using Kit::msSince;

enum class Kind { Idle, Drip, Paste, Talk, Type };

struct Client : Kit::CrowdClient {
    Kind kind = Kind::Idle;
    std::string handle;
    long long received = 0;
    std::string partial;                       // the unfinished line, for talk and type clients
    std::map<int, Clock::time_point> outgoing; // own lines not yet seen back
    int said = 0;
    Clock::time_point nextSend{};
};

class MemoryClients : public Kit::ClientCrowd<Client> {
public:
    MemoryClients() : ClientCrowd(SourceAddresses, 32768, 64 * 1024) {}

private:
    static constexpr int SourceAddresses = 16;
    static constexpr int TickMs = 100;

    void welcomed(int index) override
    {
        send(index, client(index).handle);
        if (welcomedCount() == m_joinTarget)
            answer("joined " + std::to_string(welcomedCount()));
    }

    void received(int index, const char* bytes, size_t length) override
    {
        Client& c = client(index);
        c.received += qint64(length);
        if (c.kind != Kind::Talk && c.kind != Kind::Type)
            return;
        c.partial.append(bytes, length);
        const auto now = Clock::now();
        size_t start = 0;
        for (size_t end; (end = c.partial.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            ownLines(c, std::string_view(c.partial).substr(start, end - start), now);
        c.partial.erase(0, start);
    }

    // An entry of this client's own: its handle, ":: ", then one or more of its lines run
    // together, each "<handle>#<n>." and padding.
    void ownLines(Client& c, std::string_view entry, Clock::time_point now)
    {
        const std::string prefix = c.handle + ":: ";
        if (entry.substr(0, prefix.size()) != prefix)
            return;
        const std::string mark = c.handle + '#';
        for (size_t at = entry.find(mark); at != std::string_view::npos;
             at = entry.find(mark, at + 1)) {
            const int n = std::atoi(std::string(entry.substr(at + mark.size(), 12)).c_str());
            const auto sent = c.outgoing.find(n);
            if (sent == c.outgoing.end())
                continue;
            const double ms = msSince(sent->second, now);
            m_latencies.push_back(ms);
            if (ms > double((welcomedCount() + 2) * TickMs))
                ++m_late;
            c.outgoing.erase(sent);
        }
    }

    int waitMs() const override { return m_sending ? 1 : -1; }

    void turn(Clock::time_point now) override
    {
        if (!m_sending)
            return;
        if (now >= m_sendEnd) {
            m_sending = false;
            answer(m_dripping ? "dripped " + std::to_string(m_dripped)
                              : "talked " + std::to_string(m_lines));
            return;
        }
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
            if (c.fd < 0 || !c.welcomed || now < c.nextSend)
                continue;
            if (m_dripping && c.kind == Kind::Drip) {
                c.nextSend += m_every;
                send(int(i), "x");
                ++m_dripped;
            } else if (!m_dripping && (c.kind == Kind::Talk || c.kind == Kind::Type)) {
                c.nextSend += c.kind == Kind::Talk ? m_every : std::chrono::milliseconds(1000);
                std::string line = c.handle + '#' + std::to_string(++c.said) + '.';
                line.resize(100, '-');
                c.outgoing[c.said] = now;
                send(int(i), line);
                ++m_lines;
            }
        }
    }

    void writable(int) override { checkPasted(); }

    void checkPasted()
    {
        if (m_pasting && std::all_of(clients().begin(), clients().end(), [](const Client& c) {
                return c.kind != Kind::Paste || c.fd < 0 || c.pending.empty();
            })) {
            m_pasting = false;
            answer("pasted");
        }
    }

    bool wantsToWrite(const Client& c) const override { return m_pasting && c.kind == Kind::Paste; }

    void stats()
    {
        long long lines = 0;
        long long leastPasteReceived = std::numeric_limits<long long>::max();
        for (const Client& c : clients()) {
            lines += c.said;
            if (c.kind == Kind::Paste)
                leastPasteReceived = std::min(leastPasteReceived, c.received);
        }
        if (leastPasteReceived == std::numeric_limits<long long>::max())
            leastPasteReceived = 0;
        std::ostringstream out;
        out << "stats " << lines << ' ' << m_latencies.size() << ' ' << m_late << ' '
            << Kit::percentile(m_latencies, 0.5) << ' ' << Kit::percentile(m_latencies, 1.0) << ' '
            << leastPasteReceived;
        answer(out.str());
    }

    void start(bool dripping, int ms, int seconds)
    {
        const auto now = Clock::now();
        m_dripping = dripping;
        m_every = std::chrono::milliseconds(ms);
        m_sendEnd = now + std::chrono::seconds(seconds);
        m_sending = true;
        int n = 0;
        // Spread over the interval, so that the senders do not all send at once.
        for (Client& c : clients())
            c.nextSend = now + std::chrono::microseconds(1000LL * ms * (n++ % 16) / 16);
    }

    bool command(const std::string& verb, std::istringstream& words) override
    {
        if (verb == "join") {
            int port = 0, count = 0;
            std::string kind;
            words >> port >> kind >> count;
            m_joinTarget = welcomedCount() + count;
            const Kind k = kind == "drip"    ? Kind::Drip
                           : kind == "paste" ? Kind::Paste
                           : kind == "talk"  ? Kind::Talk
                           : kind == "type"  ? Kind::Type
                                             : Kind::Idle;
            connect(port, count, [this, k, kind](Client& c) {
                c.kind = k;
                if (k == Kind::Drip) {
                    for (int i = 0; i < 1024; ++i)
                        c.handle += "\xE2\x82\xAC";
                } else {
                    c.handle = kind + std::to_string(m_named++);
                }
            });
        } else if (verb == "drip" || verb == "talk") {
            int ms = 0, seconds = 0;
            words >> ms >> seconds;
            start(verb == "drip", ms, seconds);
        } else if (verb == "paste") {
            size_t bytes = 0;
            words >> bytes;
            m_pasting = true;
            for (size_t i = 0; i < clients().size(); ++i)
                if (clients()[i].kind == Kind::Paste && clients()[i].fd >= 0)
                    send(int(i), std::string(bytes, 'p'));
            checkPasted();
        } else if (verb == "stats") {
            stats();
        } else if (verb == "close") {
            closeAll();
            m_latencies.clear();
            m_late = 0;
            m_lines = m_dripped = 0;
            answer("closed");
        } else {
            return false;
        }
        return true;
    }

    int m_joinTarget = 0;
    int m_named = 0;
    bool m_sending = false;
    bool m_dripping = false;
    bool m_pasting = false;
    std::chrono::milliseconds m_every{0};
    Clock::time_point m_sendEnd{};
    long long m_dripped = 0;
    long long m_lines = 0;
    std::vector<double> m_latencies;
    long long m_late = 0;
};

} // namespace

int main()
{
    raiseOpenFileLimit();
    MemoryClients crowd;
    return crowd.run();
}
