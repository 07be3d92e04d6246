// The clients for bench_round_pace, in a process of their own on one epoll loop: chat clients of
// this server or IRC clients in one channel, the first of them the writer. Steered line by line
// on stdin, answers on stdout:
//
//   connect PORT COUNT chat|irc [tls] [idle]
//                                COUNT more clients of PORT, over TLS when told. A chat client
//                                sends its handle "p<i>" once welcomed; an IRC client registers
//                                as "p<i>" and joins #pace, unless idle: then it stays
//                                registered and in no channel. Answers "joined N" once all N
//                                clients so far are welcomed (IRC: in the channel, or
//                                registered when idle).
//   quiet MS LIMIT-MS            answers "quiet" once nothing has arrived for MS ms, or
//                                "busy" after LIMIT-MS
//   send TIMEOUT-MS              the writer sends a line with a new mark; answers "reached MS
//                                FIRST-MS", the time from the send until the last of the others
//                                had the mark and until the first had it, or "missed GOT OF MS"
//                                when not all had it in time
//   quit
//
// Usage: bench_round_pace_clients; the descriptor limit is the one its parent set.

#include "support/client_crowd.h"

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

namespace {

using Clock = Kit::CrowdClock;
using Kit::answer;
using Kit::msSince;

constexpr const char* Channel = "#pace";

struct Client : Kit::CrowdClient {
    bool irc = false;
    bool stayOut = false; // IRC: registered, in no channel
    bool joined = false;
    std::string partialLine; // IRC: the start of a line not yet ended
    std::string tail;        // the last bytes before this read, for a mark split across reads
    bool hasMark = false;
};

class PaceClients : public Kit::ClientCrowd<Client> {
public:
    PaceClients() : ClientCrowd(SourceAddresses, 20000, 256 * 1024) {}

private:
    static constexpr int SourceAddresses = 250;

    void welcomed(int index) override
    {
        Client& c = client(index);
        const std::string name = 'p' + std::to_string(index);
        if (c.irc) {
            send(index, "NICK " + name + "\r\nUSER " + name + " 0 * :" + name + "\r\n");
        } else {
            send(index, name);
            joinedOne();
        }
    }

    void joinedOne()
    {
        if (++m_joined == m_joinTarget)
            answer("joined " + std::to_string(m_joined));
    }

    void received(int index, const char* bytes, size_t length) override
    {
        const auto now = Clock::now();
        m_lastArrival = now;
        Client& c = client(index);
        if (m_measuring && index != Writer && !c.hasMark && holdsMark(c, {bytes, length})) {
            c.hasMark = true;
            if (m_marked == 0)
                m_firstMark = now;
            m_lastMark = now;
            if (++m_marked == m_readers)
                reached();
        }
        keepTail(c, {bytes, length});
        if (c.irc)
            readIrc(index, bytes, length);
    }

    bool holdsMark(const Client& c, std::string_view chunk) const
    {
        if (chunk.find(m_mark) != std::string_view::npos)
            return true;
        const std::string seam = c.tail + std::string(chunk.substr(0, m_mark.size()));
        return seam.find(m_mark) != std::string::npos;
    }

    // Longer than any mark.
    static constexpr size_t TailBytes = 32;

    static void keepTail(Client& c, std::string_view chunk)
    {
        if (chunk.size() >= TailBytes) {
            c.tail.assign(chunk.substr(chunk.size() - TailBytes));
            return;
        }
        c.tail.append(chunk);
        if (c.tail.size() > TailBytes)
            c.tail.erase(0, c.tail.size() - TailBytes);
    }

    void readIrc(int index, const char* bytes, size_t length)
    {
        Client& c = client(index);
        c.partialLine.append(bytes, length);
        size_t start = 0;
        for (size_t end; (end = c.partialLine.find('\n', start)) != std::string::npos;
             start = end + 1) {
            const std::string_view line(c.partialLine.data() + start, end - start);
            if (line.substr(0, 5) == "PING ") {
                send(index, "PONG " + std::string(line.substr(5)) + '\n');
            } else if (!c.joined) {
                const size_t code = line.find(' ');
                const std::string_view numeric = line.substr(code + 1, 4);
                if (numeric == "001 " && c.stayOut) {
                    c.joined = true;
                    joinedOne();
                } else if (numeric == "001 ") {
                    send(index, std::string("JOIN ") + Channel + "\r\n");
                } else if (numeric == "366 ") {
                    c.joined = true;
                    joinedOne();
                } else if (line.substr(0, 6) == "ERROR " || numeric == "433 ") {
                    answer("error irc " + std::to_string(index) + ' ' + std::string(line));
                }
            }
            if (client(index).fd < 0)
                return;
        }
        c.partialLine.erase(0, start);
    }

    void closed(int index, bool byServer) override
    {
        if (byServer)
            answer("error closed " + std::to_string(index));
    }

    void sendMark(double timeoutMs)
    {
        m_mark = "<<pace-" + std::to_string(++m_sends) + ">>";
        m_readers = m_marked = 0;
        for (size_t i = 0; i < clients().size(); ++i) {
            Client& c = clients()[i];
            c.hasMark = false;
            if (int(i) != Writer && c.fd >= 0)
                ++m_readers;
        }
        const Client& writer = client(Writer);
        const std::string line =
            writer.irc ? std::string("PRIVMSG ") + Channel + " :" + m_mark : m_mark;
        m_measuring = true;
        m_sentAt = m_firstMark = m_lastMark = Clock::now();
        m_deadline = m_sentAt + std::chrono::microseconds(static_cast<long long>(timeoutMs * 1e3));
        send(Writer, line + "\r\n");
        if (m_readers == 0)
            reached();
    }

    void reached()
    {
        m_measuring = false;
        char line[64];
        std::snprintf(line, sizeof line, "reached %.3f %.3f", msSince(m_sentAt, m_lastMark),
                      msSince(m_sentAt, m_firstMark));
        answer(line);
    }

    int waitMs() const override { return m_measuring || m_awaitingQuiet ? 5 : 100; }

    void turn(Clock::time_point woke) override
    {
        if (m_measuring && woke >= m_deadline) {
            m_measuring = false;
            answer("missed " + std::to_string(m_marked) + ' ' + std::to_string(m_readers) + ' ' +
                   std::to_string(msSince(m_sentAt, woke)));
        }
        if (m_awaitingQuiet) {
            const auto now = Clock::now();
            if (msSince(m_lastArrival, now) >= m_quietMs) {
                m_awaitingQuiet = false;
                answer("quiet");
            } else if (now >= m_quietLimit) {
                m_awaitingQuiet = false;
                answer("busy");
            }
        }
    }

    bool command(const std::string& verb, std::istringstream& words) override
    {
        if (verb == "connect") {
            int port = 0, count = 0;
            std::string kind;
            words >> port >> count >> kind;
            const bool irc = kind == "irc";
            bool tls = false;
            bool idle = false;
            for (std::string word; words >> word;) {
                tls = tls || word == "tls";
                idle = idle || word == "idle";
            }
            m_joinTarget += count;
            connect(port, count, [irc, tls, idle](Client& c) {
                c.irc = irc;
                c.expectsWelcome = !irc;
                c.tls = tls;
                c.stayOut = idle;
            });
        } else if (verb == "quiet") {
            int limitMs = 0;
            words >> m_quietMs >> limitMs;
            m_quietLimit = Clock::now() + std::chrono::milliseconds(limitMs);
            m_awaitingQuiet = true;
        } else if (verb == "send") {
            double timeoutMs = 0;
            words >> timeoutMs;
            if (clients().empty() || client(Writer).fd < 0)
                answer("error no writer");
            else
                sendMark(timeoutMs);
        } else {
            return false;
        }
        return true;
    }

    static constexpr int Writer = 0;
    int m_joinTarget = 0;
    int m_joined = 0;
    std::string m_mark = "<<pace-0>>";
    int m_sends = 0;
    bool m_measuring = false;
    int m_readers = 0;
    int m_marked = 0;
    Clock::time_point m_sentAt{};
    Clock::time_point m_firstMark{};
    Clock::time_point m_lastMark{};
    Clock::time_point m_deadline{};
    Clock::time_point m_lastArrival = Clock::now();
    bool m_awaitingQuiet = false;
    double m_quietMs = 0;
    Clock::time_point m_quietLimit{};
};

} // namespace

int main()
{
    PaceClients crowd;
    return crowd.run();
}
