#pragma once

// What the BroadcastNext benchmarks share: ticks timed one by one over whole rounds, with
// nothing new or one new entry per tick, and their median and p99.

#include "chat/chat_server.h"
#include "support/own_records.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <vector>

namespace BroadcastNextRounds {

// Short, so that a client's turn at 32,767 slots, which carries an entry for every tick since
// its last turn, stays a few hundred kilobytes.
inline const QString Entry = QStringLiteral("ann:: hi");
constexpr int MinimumTimedTicks = 3000;

struct Figures {
    double medianUs = 0;
    double p99Us = 0;
    std::size_t ticks = 0;
};

struct Result {
    Figures nothingNew;
    Figures oneNew;
};

inline Figures summarise(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    Figures figures;
    figures.ticks = samples.size();
    figures.medianUs = samples[samples.size() / 2];
    figures.p99Us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    return figures;
}

// Rounds of ticks on a server whose slots are all connected, each tick timed alone; with
// addEntry one entry goes in before each tick. betweenTicks runs untimed after each.
inline std::vector<double> timeRounds(ChatServer& server, OwnRecords& records, int rounds,
                                      bool addEntry, const std::function<void()>& betweenTicks)
{
    std::vector<double> samples;
    const int ticksPerRound = records.slotCount + 1;
    samples.reserve(std::size_t(rounds) * std::size_t(ticksPerRound));
    for (int round = 0; round < rounds; ++round) {
        for (int tick = 0; tick < ticksPerRound; ++tick) {
            if (addEntry)
                records.transcript.add(Entry);
            const auto start = std::chrono::steady_clock::now();
            server.BroadcastNext();
            const auto end = std::chrono::steady_clock::now();
            samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            if (betweenTicks)
                betweenTicks();
        }
    }
    return samples;
}

// A round untimed first, so that the timed ones start where a round starts; the first round
// with new entries hands each client only what came since the round began, so it is untimed
// too: from the second on, each client is handed a whole round's worth, as it stays. records
// are the server's.
inline Result measure(ChatServer& server, OwnRecords& records,
                      const std::function<void()>& betweenTicks)
{
    const int ticksPerRound = records.slotCount + 1;
    const int rounds = std::max(1, (MinimumTimedTicks + ticksPerRound - 1) / ticksPerRound);
    Result result;
    timeRounds(server, records, 1, false, {});
    result.nothingNew = summarise(timeRounds(server, records, rounds, false, {}));
    timeRounds(server, records, 1, true, betweenTicks);
    result.oneNew = summarise(timeRounds(server, records, rounds, true, betweenTicks));
    return result;
}

inline void printHeader()
{
    std::printf("%8s  %30s  %30s\n", "slots", "nothing new: median / p99",
                "one new entry: median / p99");
}

inline void printRow(int slotCount, const Result& result)
{
    std::printf("%8d  %13.2f / %10.2f us  %13.2f / %10.2f us   (%zu ticks each)\n", slotCount,
                result.nothingNew.medianUs, result.nothingNew.p99Us, result.oneNew.medianUs,
                result.oneNew.p99Us, result.nothingNew.ticks);
    std::fflush(stdout);
}

// The median tick at large slots against the one at 1,000, beside the goal of at most 2x.
inline void printRatio(const std::map<int, Result>& results, int large)
{
    const auto small = results.find(1'000);
    const auto big = results.find(large);
    if (small == results.end() || big == results.end() || large == 1'000)
        return;
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    const double nothingNew =
        ratio(big->second.nothingNew.medianUs, small->second.nothingNew.medianUs);
    const double oneNew = ratio(big->second.oneNew.medianUs, small->second.oneNew.medianUs);
    std::printf("median tick, %d slots against 1,000: nothing new %.1fx, one new entry %.1fx "
                "(goal at 32,767: at most 2x) -> %s\n",
                large, nothingNew, oneNew,
                nothingNew <= 2.0 && oneNew <= 2.0 ? "within" : "not within");
}

} // namespace BroadcastNextRounds
