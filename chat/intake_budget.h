#pragma once

#include <QtGlobal>

// How much a client may add to the transcript: a token bucket per client, refilled at a steady
// rate up to a burst. What is counted is what each arrival costs the transcript as it is held
// (handle, separator, text and line end, in UTF-8), not the bytes read: under a long handle one
// byte read is kilobytes held. The rule is shared; each client slot keeps only its Bucket. Times
// are nanoseconds on a monotonic clock, passed in so that the rule never reads a clock itself.
class IntakeBudget {
public:
    struct Bucket {
        double bytes = 0; // below zero for bytes taken in before the slot could be paused
        qint64 atNs = 0;  // when bytes was last brought up to date
    };

    // A rate of 0 means no limit.
    explicit IntakeBudget(qint64 bytesPerSecond, qint64 burstBytes);

    bool unlimited() const { return m_rate <= 0; }
    qint64 rate() const { return m_rate; }
    qint64 burst() const { return m_burst; }

    // What a client starts with: the whole burst.
    Bucket full(qint64 nowNs) const;
    // What the bucket holds by nowNs, refilled since it was last brought up to date.
    double level(const Bucket& bucket, qint64 nowNs) const;
    // Counts bytes added to the transcript; whether the client may still be read.
    bool take(Bucket& bucket, qint64 bytes, qint64 nowNs) const;
    // How long until a paused client may be read again; 0 when it may now.
    qint64 nsUntilReadable(const Bucket& bucket, qint64 nowNs) const;

private:
    double resumeLevel() const;

    qint64 m_rate;
    qint64 m_burst;
};
