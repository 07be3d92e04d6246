#pragma once

#include "chat/slot_bits.h"

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <vector>

class NewestFirstText;
class SlotTable;

// Who is sent what, tick by tick: each turn sends one client, in ascending slot order, the
// transcript it has not had yet. A round sweeps the slots once: a client that takes a slot the
// sweep has passed waits for the next round, so the round ends however fast others come and go.
// At its own pace a tick serves one turn and a round ends with a tick of its own; paced, a tick
// serves as many turns as it takes for a round to end within the longest round allowed.
class DeliveryRound : public QObject {
    Q_OBJECT
public:
    // How often whoever runs the server ticks; a round is counted in these.
    static constexpr int TickMs = 100;

    DeliveryRound(SlotTable& table, const NewestFirstText& transcript, QObject* parent = nullptr);

    // One tick's turns.
    void Tick();
    // A line has come in: while the tick so far has sent nothing, its turns are brought forward
    // to the event loop's next turn, so that a paced room need not wait for the tick.
    void LineArrived();
    // 0, the default, is one turn a tick.
    void setMaxRoundMs(int milliseconds) { m_maxRoundMs = milliseconds; }
    int MaxRoundMs() const { return m_maxRoundMs; }
    // The timer whose timeouts tick, set here to the tick's rhythm. A tick served early
    // restarts it, so that the next comes a whole TickMs later and no more than a tick's worth
    // goes out in any TickMs.
    void setTickTimer(QTimer* timer);
    // A client whose turn finds more than this still queued for it is dropped as not reading.
    void setQueuedOutputLimit(qint64 bytes) { m_queuedOutputLimit = bytes; }

    // A newcomer waits for its turn in this round unless the sweep has passed it.
    void slotOpened(int slot) { m_waiting.insert(slot); }
    void slotClosed(int slot) { m_waiting.erase(slot); }

    int turnsThisTick() const;
    // How long a round takes with every open slot connected.
    qint64 roundNs() const;

signals:
    // The slot's turn found its client not reading; whoever owns the slot closes it.
    void NotReading(int slot);

private:
    void serveTurns(int most);
    void serveTickEarly();
    int nextWaitingSlot();
    void serve(int slot);
    void endRound();

    SlotTable& m_slots;
    const NewestFirstText& m_transcript;
    // Whether a slot has had its turn this round is kept as the two sets a tick looks at, so that
    // its cost does not grow with the number of slots: the slots still to be served this round,
    // and the ones served so far.
    SlotBits m_waiting;
    std::vector<int> m_servedThisRound;
    int m_sweepFrom = 1; // the slot after the one served last this round
    int m_maxRoundMs = 0;
    QPointer<QTimer> m_tickTimer;
    int m_sentThisTick = 0; // turns served since the tick began that had something to send
    bool m_earlyTickQueued = false;
    qint64 m_queuedOutputLimit;
};
