#include "chat/intake_governor.h"

#include "chat/delivery_round.h"
#include "chat/message_intake.h"
#include "chat/slot_table.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

IntakeGovernor::IntakeGovernor(SlotTable& table, const DeliveryRound& round,
                               const QElapsedTimer& clock, qint64 readAheadBytes,
                               qint64 bytesPerSecond, qint64 burstBytes, qint64 bytesPerRound,
                               QObject* parent)
    : QObject(parent), m_slots(table), m_round(round), m_clock(clock), m_roomShare(readAheadBytes),
      m_mostAddedPerResume(m_roomShare + readAheadBytes + 64 * 1024 + 3 * MaxHandleLength + 8),
      m_budget(bytesPerSecond, burstBytes), m_roomIntake(bytesPerRound)
{
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &IntakeGovernor::resume);
}

IntakeBudget::Bucket IntakeGovernor::fullBudget() const
{
    return m_budget.full(m_clock.nsecsElapsed());
}

void IntakeGovernor::Take(int slot, qint64 cost)
{
    SlotRecord& record = m_slots[slot];
    const qint64 now = m_clock.nsecsElapsed();
    const bool ownLeft = m_budget.take(record.intake, cost, now);
    // While the room is low each talker still adds its share before it waits, so that one whose
    // sender had less ready at the last resume is not held back after a short arrival, and one
    // that says a line now and then is not held back at all.
    record.addedSincePause += cost;
    const bool roomLeft =
        m_roomIntake.take(cost, now, m_round.roundNs()) || record.addedSincePause < m_roomShare;
    if (!ownLeft || !roomLeft)
        pause(slot);
}

void IntakeGovernor::setBudget(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_budget = IntakeBudget(bytesPerSecond, burstBytes);
    const IntakeBudget::Bucket full = fullBudget();
    for (SlotRecord& record : m_slots.records())
        record.intake = full;
    for (const int slot : std::exchange(m_pausedSlots, {}))
        m_slots.sktConnection(slot)->ResumeReading();
    m_resumeTimer.stop();
}

void IntakeGovernor::setRoundIntake(qint64 bytesPerRound)
{
    m_roomIntake = RoomIntake(bytesPerRound);
    resume();
}

void IntakeGovernor::pause(int slot)
{
    if (!m_slots.sktConnection(slot)->PauseReading())
        return;
    if (m_pausedSlots.insert(slot).second)
        emit Throttled(slot);
    scheduleResume(nsUntilReadable(slot, m_clock.nsecsElapsed()));
}

qint64 IntakeGovernor::nsUntilReadable(int slot, qint64 nowNs) const
{
    return std::max(m_budget.nsUntilReadable(m_slots[slot].intake, nowNs),
                    m_roomIntake.nsUntilReadable(nowNs, m_round.roundNs()));
}

void IntakeGovernor::scheduleResume(qint64 waitNs)
{
    const int waitMs = int(std::min<qint64>((waitNs + 999'999) / 1'000'000, 60'000));
    if (!m_resumeTimer.isActive() || m_resumeTimer.remainingTime() > waitMs)
        m_resumeTimer.start(std::max(waitMs, 1));
}

void IntakeGovernor::resume()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 round = m_round.roundNs();
    // No more slots are read again at once than the room has room for, in turn from where the
    // last resume stopped: a thousand paused talkers cannot overdraw it a thousandfold.
    qint64 affordable = std::numeric_limits<qint64>::max();
    if (!m_roomIntake.unlimited())
        affordable =
            std::max<qint64>(1, qint64(m_roomIntake.level(now, round)) / m_mostAddedPerResume);
    qint64 nextWait = -1;
    const auto waitAtMost = [&](qint64 ns) {
        nextWait = nextWait < 0 ? ns : std::min(nextWait, ns);
    };
    std::vector<int> inTurn(m_pausedSlots.upper_bound(m_lastResumed), m_pausedSlots.end());
    inTurn.insert(inTurn.end(), m_pausedSlots.begin(), m_pausedSlots.upper_bound(m_lastResumed));
    bool resumed = false;
    for (const int slot : inTurn) {
        if (const qint64 wait = nsUntilReadable(slot, now); wait > 0) {
            waitAtMost(wait);
            continue;
        }
        if (affordable == 0) {
            waitAtMost(m_roomIntake.nsToGain(m_mostAddedPerResume, round));
            continue;
        }
        --affordable;
        m_slots.sktConnection(slot)->ResumeReading();
        m_pausedSlots.erase(slot);
        m_lastResumed = slot;
        resumed = true;
    }
    // Every talker's share starts over.
    if (resumed)
        for (SlotRecord& record : m_slots.records())
            record.addedSincePause = 0;
    if (nextWait >= 0)
        scheduleResume(nextWait);
}
