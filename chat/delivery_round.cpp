#include "chat/delivery_round.h"

#include "chat/newest_first_text.h"
#include "chat/slot_table.h"

#include <algorithm>
#include <limits>
#include <utility>

DeliveryRound::DeliveryRound(SlotTable& table, const NewestFirstText& transcript, QObject* parent)
    : QObject(parent), m_slots(table), m_transcript(transcript),
      m_queuedOutputLimit(std::numeric_limits<qint64>::max())
{
}

void DeliveryRound::Tick()
{
    m_sentThisTick = 0;
    serveTurns(turnsThisTick());
}

void DeliveryRound::LineArrived()
{
    // A quiet room need not wait for the tick: what arrives in this wake goes out together.
    if (m_maxRoundMs > 0 && m_sentThisTick == 0 && !std::exchange(m_earlyTickQueued, true))
        QMetaObject::invokeMethod(this, &DeliveryRound::serveTickEarly, Qt::QueuedConnection);
}

void DeliveryRound::serveTurns(int most)
{
    for (int turn = 0; turn < most; ++turn) {
        const int slot = nextWaitingSlot();
        if (slot == -1) {
            endRound();
            return;
        }
        serve(slot);
    }
    // A paced round ends with its last turn, not with a tick of its own.
    if (m_maxRoundMs > 0 && nextWaitingSlot() == -1)
        endRound();
}

// The next tick, brought forward: only while this one has sent nothing, so that ticks that send
// stay a TickMs apart, and whole, so that a round takes no more ticks than it would.
void DeliveryRound::serveTickEarly()
{
    m_earlyTickQueued = false;
    if (m_sentThisTick > 0)
        return;
    // From the start of this tick, as the timer counts its own.
    if (m_tickTimer && m_tickTimer->isActive())
        m_tickTimer->start();
    serveTurns(turnsThisTick());
}

void DeliveryRound::setTickTimer(QTimer* timer)
{
    // Rounds are counted in ticks, so the ticks must keep their rhythm.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(TickMs);
    m_tickTimer = timer;
}

int DeliveryRound::turnsThisTick() const
{
    if (m_maxRoundMs <= 0)
        return 1;
    const int ticksPerRound = std::max(1, m_maxRoundMs / TickMs);
    return std::max(1, (m_slots.openCount() + ticksPerRound - 1) / ticksPerRound);
}

// At its own pace a tick for each slot and one to end the round; paced, as many ticks as its
// turns fill, the last of them ending it.
qint64 DeliveryRound::roundNs() const
{
    const qint64 open = m_slots.openCount();
    const qint64 turns = turnsThisTick();
    const qint64 ticks =
        m_maxRoundMs > 0 ? std::max<qint64>(1, (open + turns - 1) / turns) : open + 1;
    return ticks * TickMs * 1'000'000;
}

int DeliveryRound::nextWaitingSlot()
{
    // The waiting slots are the ones not served this round and not closed; a slot whose peer has
    // just gone stays among them until its departure closes it, and is passed over meanwhile.
    for (int slot = m_waiting.lowestFrom(m_sweepFrom); slot != -1;
         slot = m_waiting.lowestFrom(slot + 1)) {
        if (m_slots.state(slot) == SocketState::Connected)
            return slot;
    }
    return -1;
}

void DeliveryRound::serve(int slot)
{
    m_sweepFrom = slot + 1;
    SlotRecord& record = m_slots[slot];
    SharedSlices pending = m_transcript.leadingSlices(m_transcript.length() - record.lastSent);
    record.lastSent = m_transcript.length();
    Socket& socket = *record.socket;
    if (socket.QueuedBytes() > m_queuedOutputLimit) {
        // It has not read for a while: dropping it frees what is queued for it.
        emit NotReading(slot);
        return;
    }
    if (!pending.empty())
        ++m_sentThisTick;
    // Slices of the transcript itself: every client is sent the same bytes, held once.
    socket.SendData(std::move(pending));
    m_waiting.erase(slot);
    m_servedThisRound.push_back(slot);
}

void DeliveryRound::endRound()
{
    m_sweepFrom = 1;
    // Only the slots served this round wait again; newcomers behind the sweep are waiting
    // already. The list keeps its room for the next round.
    for (const int slot : m_servedThisRound)
        if (m_slots.state(slot) != SocketState::Closed)
            m_waiting.insert(slot);
    m_servedThisRound.clear();
}
