#pragma once

#include "chat/intake_budget.h"

#include <QtGlobal>

// What all clients together may add to the transcript. The transcript is held until every
// connected client has had its turn, so it holds what came in over about the last round; a
// bound per round bounds that however many connections make a round long. It is a budget of so
// many bytes a round, refilled over the round's length, at most a round's worth at once. Every
// client that talks takes from it; once it runs low, each is paused when it has added its share
// since the last resume, and the paused ones are read again in turn as it refills, so that the
// talkers share it, and a client that says a line now and then is not held back.
class RoomIntake {
public:
    // 0 bytes a round means no limit.
    explicit RoomIntake(qint64 bytesPerRound);

    bool unlimited() const { return m_perRound <= 0; }
    // The budget's rule while a round takes roundNs.
    IntakeBudget budget(qint64 roundNs) const;
    // Counts bytes added to the transcript; whether the client may still be read: only while a
    // paused one would be read again, so that none goes on while others wait their turn.
    bool take(qint64 bytes, qint64 nowNs, qint64 roundNs);
    // How long until paused clients may be read again; 0 when they may now.
    qint64 nsUntilReadable(qint64 nowNs, qint64 roundNs) const;
    // What the budget holds by nowNs, and how long it takes to gain bytes.
    double level(qint64 nowNs, qint64 roundNs) const;
    qint64 nsToGain(qint64 bytes, qint64 roundNs) const;

private:
    static double readableLevel(const IntakeBudget& rule);

    qint64 m_perRound;
    IntakeBudget::Bucket m_bucket;
};
