#pragma once

#include "chat/connections_per_host.h"
#include "chat/intake_budget.h"
#include "chat/room_intake.h"
#include "chat/server_records.h"
#include "chat/slot_bits.h"
#include "net/socket.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <limits>
#include <memory>
#include <set>
#include <vector>

// The chat server without a window: listens on slot 0, takes clients onto numbered slots, turns
// what they send into transcript entries and, each time BroadcastNext is called (every tick),
// sends one client the text it has not had. A window or a headless runner drives the
// tick and shows what the signals report.
class ChatServer : public QObject, private SocketEvents {
    Q_OBJECT
public:
    static constexpr int DefaultSlotCapacity = 32767;
    // How often whoever runs the server calls BroadcastNext; a round is counted in these.
    static constexpr int TickMs = 100;
    // Output a client may leave untaken by its next turn before it is dropped as gone. Every
    // client that stops reading holds a copy of all the transcript added since (the system's
    // buffers, some 4 MiB, fill first); a reader, even a slow one, has taken its block long
    // before its next turn.
    static constexpr qint64 DefaultQueuedOutputLimit = 8 * 1024 * 1024;
    // What a client may add to the transcript before it is read more slowly (nothing is cut: its
    // socket is simply not read until the budget refills, and TCP slows the sender). Typing comes
    // nowhere near it; a paste of up to 4 MiB goes through at once and a bigger one at 256 KiB/s,
    // some 25 s for 10 MiB. The burst stays well under the output limit, so that one whole paste
    // never gets a reader dropped, and a flooding client grows the transcript by at most
    // 256 KiB/s.
    static constexpr qint64 DefaultIntakeRate = 256 * 1024;
    static constexpr qint64 DefaultIntakeBurst = 4 * 1024 * 1024;
    // Client slots one remote address may hold at a time (an IPv6 /64 counting as one address),
    // so that one host cannot take them all; connections from this machine are not counted.
    static constexpr int DefaultMaxPerAddress = 256;
    // What all clients together may add to the transcript over one round, the round being as
    // long as it takes every connected client to have its turn. The transcript holds about a
    // round's worth, so this bounds it whatever the number of connections: with 10 clients the
    // room may take 58 MiB/s, with 100 some 6 MiB/s and with 1,000 some 650 KiB/s, shared among
    // those that talk.
    static constexpr qint64 DefaultRoundIntake = 64 * 1024 * 1024;

    // Why a client slot's connection ended, for whoever watches the server.
    enum class Departure { Closed, Reset, NotReading, Failed };

    // The server adds to and counts in records, starting its slot count over, and listens on
    // port (0: one the system picks).
    ChatServer(ServerRecords records, quint16 port, int slotCapacity = DefaultSlotCapacity,
               QObject* parent = nullptr);
    // The same on sockets of another kind, made by makeSocket for each slot.
    ChatServer(ServerRecords records, quint16 port, SocketMaker makeSocket,
               int slotCapacity = DefaultSlotCapacity, QObject* parent = nullptr);
    ~ChatServer() override;

    // Slot 0 listens on the server's port, on the addresses given or on every address, and the
    // server log says so. On failure the log gets the socket error instead, and ListenError()
    // tells why.
    bool Listen(const QStringList& addresses = {});
    // The port the listener got; differs from the one asked for only when that was 0.
    quint16 ListeningPort() const;
    QString ListenError() const;

    // One tick: the next client in ascending slot order has its turn. A round sweeps the slots
    // once: a client that takes a slot the sweep has passed waits for the next round, so the
    // round ends however fast others come and go.
    void BroadcastNext();
    // Big rooms: each tick serves as many turns as it takes for a round to end within this
    // many milliseconds (at least one tick). 0, the default, is one turn a tick. Paced, a line
    // that comes when the tick so far has sent nothing does not wait for the next: that tick's
    // turns are served at once, on the event loop's next turn, and the ticks go on from there.
    void setMaxRoundMs(int milliseconds) { m_maxRoundMs = milliseconds; }
    int MaxRoundMs() const { return m_maxRoundMs; }
    // The timer whose timeouts call BroadcastNext, set here to the tick's rhythm. A tick served
    // early restarts it, so that the next comes a whole TickMs later and no more than a tick's
    // worth goes out in any TickMs.
    void setTickTimer(QTimer* timer);
    // Closes the listener and every client slot, letting queued text out first.
    void CloseAll();

    void setQueuedOutputLimit(qint64 bytes) { m_queuedOutputLimit = bytes; }
    // 0 lifts the limit.
    void setMaxPerAddress(int connections) { m_perAddress.setLimit(connections); }
    int MaxPerAddress() const { return m_perAddress.limit(); }
    // Bytes per second and burst each client may add to the transcript; a rate of 0 lifts the
    // limit. Every client starts over with a full budget.
    void setIntakeBudget(qint64 bytesPerSecond, qint64 burstBytes);
    // Bytes all clients together may add over a round; 0 lifts the limit.
    void setRoundIntake(qint64 bytesPerRound);
    // Whether the slot's socket is left unread until its budget refills.
    bool IntakePaused(int slot) const { return m_pausedSlots.count(slot) != 0; }
    // Characters of the newest transcript kept whatever the clients have been sent: what a
    // window's boxes may read back. Older text that every connected client has been sent is let
    // go, so the transcript holds only what someone still needs.
    static constexpr qsizetype KeepWholeTranscript = std::numeric_limits<qsizetype>::max();
    void setNewestKept(qsizetype characters) { m_newestKept = characters; }
    int SlotCapacity() const { return m_slotCapacity; }
    // What the server was handed to add to and count in.
    const ServerRecords& Records() const { return m_records; }
    // What the slot's socket is doing, the peer it serves and the handle that peer registered
    // (empty once the slot is closed).
    SocketState SlotState(int slot) const;
    QString PeerAddress(int slot) const;
    const QString& Handle(int slot) const { return Handles[slot]; }
    // Adds a line to the server log, as the server's own lines are added: whoever runs the server
    // logs through here, so that every line reaches every view.
    void Log(const QString& entry);

signals:
    void ServerLogAdded(const QString& entry);
    void SlotAdded(int slotCount);
    void ClientConnected(int slot);
    void HandleRegistered(int slot, const QString& handle);
    void ClientLeft(int slot, const QString& handle, ChatServer::Departure cause,
                    const QString& detail);
    // The slot has used its intake budget: its socket is not read until the budget refills.
    void IntakeThrottled(int slot);

private:
    // Every slot's events, through one handler rather than a connection per slot.
    void ConnectionRequest(int index, quint64 requestID) override;
    void DataArrival(int index) override;
    void PeerClosed(int index) override;
    void Error(int index, const SocketError& error) override;

    void sktConnection_ConnectionRequest(int index, quint64 requestID);
    void sktConnection_DataArrival(int index);
    void sktConnection_PeerClosed(int index);
    void sktConnection_Error(int index, const QString& description);
    void loadSocket(int index);
    void retireSocket(int slot);
    void refuseOverLimit(quint64 requestID, const PeerHost& host);
    int slotCount() const { return m_records.slotCount; }
    void depart(int slot, Departure cause, const QString& detail = {});
    void slotClosed(int slot);
    int takeClosedSlot();
    int turnsThisTick() const;
    void serveTurns(int most);
    void serveTickEarly();
    int nextWaitingSlot();
    void serve(int slot);
    void endRound();
    void pauseIntake(int slot);
    void resumeIntake();
    void scheduleResume(qint64 waitNs);
    qint64 nsUntilReadable(int slot, qint64 nowNs) const;
    qint64 roundNs() const;
    void releaseTranscript();
    void settleWhenQuiet();

    ServerRecords m_records;
    const quint16 m_port;
    SocketMaker m_makeSocket;
    std::vector<std::unique_ptr<Socket>> sktConnection; // none for a closed slot
    std::vector<std::unique_ptr<Socket>> m_retired;     // closed, let go once the event is over
    QList<QString> Handles;
    QList<qsizetype> LastSent; // the transcript's length when the slot last had its turn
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
    const int m_slotCapacity;
    qint64 m_queuedOutputLimit = DefaultQueuedOutputLimit;
    // Closed client slots: a new client takes the lowest. A bit each, so that a thousand slots
    // closed at once leave no small allocations scattered over the heap they were freed from.
    SlotBits m_closedSlots;
    ConnectionsPerHost m_perAddress{DefaultMaxPerAddress};
    IntakeBudget m_intakeBudget{DefaultIntakeRate, DefaultIntakeBurst};
    QList<IntakeBudget::Bucket> m_intake;
    RoomIntake m_roomIntake{DefaultRoundIntake};
    QList<qint64> m_addedSincePause; // what the slot added since paused slots were last resumed
    int m_lastResumed = 0;
    std::set<int> m_pausedSlots;
    QTimer m_resumeTimer; // one for every paused slot: there may be thousands
    QElapsedTimer m_clock;
    qsizetype m_newestKept = 0;
    static constexpr int TicksBetweenReleases = 10;
    int m_ticksSinceRelease = 0;
    qint64 m_storedAtLastLook = 0;
    bool m_settled = true;
};
