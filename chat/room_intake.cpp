#include "chat/room_intake.h"

#include <algorithm>
#include <cmath>
#include <limits>

RoomIntake::RoomIntake(qint64 bytesPerRound)
    : m_perRound(std::max<qint64>(bytesPerRound, 0)), m_bucket{double(m_perRound), 0}
{
}

IntakeBudget RoomIntake::budget(qint64 roundNs) const
{
    if (unlimited())
        return IntakeBudget(0, 1);
    // At least a byte a second: a rate of 0 would mean no limit.
    const double perSecond = double(m_perRound) * 1e9 / double(std::max<qint64>(roundNs, 1));
    return IntakeBudget(std::max<qint64>(qint64(perSecond), 1), m_perRound);
}

// A quarter second's worth, or a quarter of a round's worth when a round is shorter: paused
// clients are read again a few times a second, and never only once the budget is full.
double RoomIntake::readableLevel(const IntakeBudget& rule)
{
    return double(std::min(rule.rate(), rule.burst())) / 4;
}

bool RoomIntake::take(qint64 bytes, qint64 nowNs, qint64 roundNs)
{
    if (unlimited())
        return true;
    const IntakeBudget rule = budget(roundNs);
    m_bucket = {rule.level(m_bucket, nowNs) - double(bytes), nowNs};
    return m_bucket.bytes >= readableLevel(rule);
}

qint64 RoomIntake::nsUntilReadable(qint64 nowNs, qint64 roundNs) const
{
    if (unlimited())
        return 0;
    const IntakeBudget rule = budget(roundNs);
    const double missing = readableLevel(rule) - rule.level(m_bucket, nowNs);
    return missing <= 0 ? 0 : qint64(std::ceil(missing / double(rule.rate()) * 1e9));
}

double RoomIntake::level(qint64 nowNs, qint64 roundNs) const
{
    return unlimited() ? std::numeric_limits<double>::infinity()
                       : budget(roundNs).level(m_bucket, nowNs);
}

qint64 RoomIntake::nsToGain(qint64 bytes, qint64 roundNs) const
{
    return unlimited() ? 0
                       : qint64(std::ceil(double(bytes) / double(budget(roundNs).rate()) * 1e9));
}
