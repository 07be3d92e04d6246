#include "chat/intake_budget.h"

#include <algorithm>
#include <cmath>

IntakeBudget::IntakeBudget(qint64 bytesPerSecond, qint64 burstBytes)
    : m_rate(std::max<qint64>(bytesPerSecond, 0)), m_burst(std::max<qint64>(burstBytes, 1))
{
}

IntakeBudget::Bucket IntakeBudget::full(qint64 nowNs) const
{
    return {double(m_burst), nowNs};
}

double IntakeBudget::level(const Bucket& bucket, qint64 nowNs) const
{
    const double seconds = double(std::max<qint64>(nowNs - bucket.atNs, 0)) / 1e9;
    return std::min(double(m_burst), bucket.bytes + seconds * double(m_rate));
}

// A paused client waits until a quarter second's worth has come back, so that it is paused and
// resumed a few times a second, not once for every read.
double IntakeBudget::resumeLevel() const
{
    return std::min(double(m_burst), double(m_rate) / 4);
}

bool IntakeBudget::take(Bucket& bucket, qint64 bytes, qint64 nowNs) const
{
    if (unlimited())
        return true;
    bucket.bytes = level(bucket, nowNs) - double(bytes);
    bucket.atNs = nowNs;
    return bucket.bytes > 0;
}

qint64 IntakeBudget::nsUntilReadable(const Bucket& bucket, qint64 nowNs) const
{
    if (unlimited())
        return 0;
    const double missing = resumeLevel() - level(bucket, nowNs);
    return missing <= 0 ? 0 : qint64(std::ceil(missing / double(m_rate) * 1e9));
}
