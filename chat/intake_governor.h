#pragma once

#include "chat/intake_budget.h"
#include "chat/room_intake.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <set>

class DeliveryRound;
class SlotTable;

// How fast the clients may add to the transcript: each by its own budget, all together by the
// room's. A slot over either is paused (its socket left unread, so TCP slows the sender) and
// read again once both have refilled, the paused ones in turn, by one timer for them all.
class IntakeGovernor : public QObject {
    Q_OBJECT
public:
    // Times are read on clock. The room's budget refills over a round as round counts it. One
    // arrival brings at most readAheadBytes and a read more.
    IntakeGovernor(SlotTable& table, const DeliveryRound& round, const QElapsedTimer& clock,
                   qint64 readAheadBytes, qint64 bytesPerSecond, qint64 burstBytes,
                   qint64 bytesPerRound, QObject* parent = nullptr);

    // What a newcomer starts with: the whole burst.
    IntakeBudget::Bucket fullBudget() const;
    // The slot has added cost to the transcript; it is paused when that leaves too little.
    void Take(int slot, qint64 cost);
    // Every client starts over with a full budget, and none stays paused.
    void setBudget(qint64 bytesPerSecond, qint64 burstBytes);
    void setRoundIntake(qint64 bytesPerRound);
    bool Paused(int slot) const { return m_pausedSlots.count(slot) != 0; }
    void slotClosed(int slot) { m_pausedSlots.erase(slot); }

signals:
    // The slot has used its budget: its socket is not read until the budget refills.
    void Throttled(int slot);

private:
    void pause(int slot);
    void resume();
    void scheduleResume(qint64 waitNs);
    qint64 nsUntilReadable(int slot, qint64 nowNs) const;

    SlotTable& m_slots;
    const DeliveryRound& m_round;
    const QElapsedTimer& m_clock;
    // A talker's share of the room, once it runs low, between two resumes: a full read.
    const qint64 m_roomShare;
    // The most a slot read again adds before it is paused once more: its share, then the arrival
    // that passes it, which holds the read-ahead, one more read of 64 KiB and the handle.
    const qint64 m_mostAddedPerResume;
    IntakeBudget m_budget;
    RoomIntake m_roomIntake;
    int m_lastResumed = 0;
    std::set<int> m_pausedSlots;
    QTimer m_resumeTimer; // one for every paused slot: there may be thousands
};
