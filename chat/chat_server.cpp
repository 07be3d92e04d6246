#include "chat/chat_server.h"

#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "chat/text_block.h"
#include "net/socket_control.h"

#include <algorithm>
#include <limits>
#include <malloc.h>
#include <utility>

namespace {
// A talker's share of the room, once it runs low, between two resumes: a full read.
constexpr qint64 RoomShare = SocketControl::ReadAheadBytes;
// The most a slot read again adds before it is paused once more: its share, then the arrival
// that passes it, which holds the read-ahead, one more read of 64 KiB and the handle.
constexpr qint64 MostAddedPerResume =
    RoomShare + SocketControl::ReadAheadBytes + 64 * 1024 + 3 * MaxHandleLength + 8;
} // namespace

ChatServer::ChatServer(ServerRecords records, quint16 port, int slotCapacity, QObject* parent)
    : ChatServer(records, port, &SocketControl::Make, slotCapacity, parent)
{
}

ChatServer::ChatServer(ServerRecords records, quint16 port, SocketMaker makeSocket,
                       int slotCapacity, QObject* parent)
    : QObject(parent), m_records(records), m_port(port), m_makeSocket(std::move(makeSocket)),
      m_slotCapacity(slotCapacity)
{
    // The slot count indexes this server's tables, so it starts from this server's one slot.
    m_records.slotCount = 0;
    Handles.append(QString());
    LastSent.append(0);
    m_clock.start();
    m_intake.append(m_intakeBudget.full(0));
    m_addedSincePause.append(0);
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &ChatServer::resumeIntake);
    loadSocket(0);
    sktConnection[0]->RefusalWhenShort = Protocol::ServerFull + Protocol::LineEnd;
}

ChatServer::~ChatServer() = default;

void ChatServer::loadSocket(int index)
{
    std::unique_ptr<Socket> socket = m_makeSocket(index);
    socket->SetEventHandler(this);
    if (sktConnection.size() <= size_t(index))
        sktConnection.resize(size_t(index) + 1);
    sktConnection[index] = std::move(socket);
}

// A closed slot keeps no socket: a crowd that came and went would otherwise leave one behind for
// every slot it took, for as long as the server runs. A client that takes the slot again gets a
// new one. The socket is let go once the event that closed it is over, as that may be its own.
void ChatServer::retireSocket(int slot)
{
    if (!sktConnection[slot])
        return;
    if (m_retired.empty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_retired.clear();
                m_retired.shrink_to_fit();
            },
            Qt::QueuedConnection);
    m_retired.push_back(std::move(sktConnection[slot]));
}

void ChatServer::ConnectionRequest(int index, quint64 requestID)
{
    sktConnection_ConnectionRequest(index, requestID);
}

void ChatServer::DataArrival(int index)
{
    sktConnection_DataArrival(index);
}

void ChatServer::PeerClosed(int index)
{
    sktConnection_PeerClosed(index);
}

void ChatServer::Error(int index, const SocketError& error)
{
    sktConnection_Error(index, error.description);
}

void ChatServer::Log(const QString& entry)
{
    m_records.log.add(entry);
    emit ServerLogAdded(entry);
}

bool ChatServer::Listen(const QStringList& addresses)
{
    Socket& listener = *sktConnection[0];
    listener.Close();
    listener.LocalPort = m_port;
    listener.LocalAddresses = addresses;
    // A failed Listen raises Error, which puts the reason in the server log instead. The port
    // logged is the one in use, which differs from the one asked for when the system chose it.
    if (!listener.Listen())
        return false;
    Log(QStringLiteral("Server is Listening on port ") + QString::number(listener.LocalPort) +
        (addresses.isEmpty() ? QString() : QStringLiteral(" on ") + addresses.join(u", ")));
    return true;
}

quint16 ChatServer::ListeningPort() const
{
    return sktConnection[0]->LocalPort;
}

QString ChatServer::ListenError() const
{
    return sktConnection[0]->LastError().description;
}

SocketState ChatServer::SlotState(int slot) const
{
    return sktConnection[slot] ? sktConnection[slot]->State() : SocketState::Closed;
}

QString ChatServer::PeerAddress(int slot) const
{
    return sktConnection[slot] ? sktConnection[slot]->PeerAddress() : QString();
}

void ChatServer::CloseAll()
{
    sktConnection[0]->Close();
    for (int slot = 1; slot <= slotCount(); ++slot) {
        if (sktConnection[slot])
            sktConnection[slot]->Close();
        slotClosed(slot);
    }
}

void ChatServer::setIntakeBudget(qint64 bytesPerSecond, qint64 burstBytes)
{
    m_intakeBudget = IntakeBudget(bytesPerSecond, burstBytes);
    const qint64 now = m_clock.nsecsElapsed();
    std::fill(m_intake.begin(), m_intake.end(), m_intakeBudget.full(now));
    for (const int slot : std::exchange(m_pausedSlots, {}))
        sktConnection[slot]->ResumeReading();
    m_resumeTimer.stop();
}

void ChatServer::setRoundIntake(qint64 bytesPerRound)
{
    m_roomIntake = RoomIntake(bytesPerRound);
    resumeIntake();
}

void ChatServer::slotClosed(int slot)
{
    m_perAddress.released(slot);
    m_pausedSlots.erase(slot);
    m_waiting.erase(slot);
    m_closedSlots.insert(slot);
    retireSocket(slot);
    // Its departure has been told; kept, a crowd's handles would stay scattered over the heap
    // for as long as the server runs.
    Handles[slot] = QString();
}

int ChatServer::takeClosedSlot()
{
    while (!m_closedSlots.empty()) {
        const int slot = m_closedSlots.lowestFrom(1);
        m_closedSlots.erase(slot);
        // Every path that closes a slot puts it here and only a new client takes it out, so
        // this holds; a slot found in use anyway is left to whoever has it.
        if (SlotState(slot) == SocketState::Closed)
            return slot;
    }
    return 0;
}

void ChatServer::sktConnection_Error(int index, const QString& description)
{
    Log(QStringLiteral("Socket error on #") + QString::number(index) + QLatin1Char(' ') +
        description);
    // A client's connection that fails (timed out, unreachable) is gone as surely as one the
    // peer closed; left in its error state the slot would never be taken again.
    if (index != 0 && SlotState(index) != SocketState::Closed) {
        depart(index, Departure::Failed, description);
        sktConnection[index]->Close();
        slotClosed(index);
    }
}

void ChatServer::sktConnection_ConnectionRequest(int index, quint64 requestID)
{
    if (index != 0)
        return;
    Socket& listener = *sktConnection[0];
    const PeerHost host = listener.RequestHost(requestID);
    if (!m_perAddress.admits(host)) {
        refuseOverLimit(requestID, host);
        return;
    }
    int chosen = takeClosedSlot();
    if (chosen == 0) {
        if (slotCount() >= m_slotCapacity) {
            Log(QStringLiteral("Connection refused: all %1 connection slots are in use")
                    .arg(m_slotCapacity));
            listener.Refuse(requestID, Protocol::ServerFull + Protocol::LineEnd);
            return;
        }
        chosen = ++m_records.slotCount;
        Handles.resize(chosen + 1);
        LastSent.resize(chosen + 1);
        m_intake.resize(chosen + 1);
        m_addedSincePause.resize(chosen + 1);
        emit SlotAdded(slotCount());
    }
    loadSocket(chosen);
    LastSent[chosen] = m_records.transcript.length();
    // One shared copy of the placeholder for every slot that has no handle yet.
    static const QString unknownHandle = Protocol::UnknownHandle;
    Handles[chosen] = unknownHandle;
    m_waiting.insert(chosen);
    m_intake[chosen] = m_intakeBudget.full(m_clock.nsecsElapsed());
    m_perAddress.taken(chosen, host);
    m_addedSincePause[chosen] = 0;

    Socket& socket = *sktConnection[chosen];
    socket.LocalPort = 0;
    socket.Accept(requestID);
    socket.SendData(Protocol::WelcomeText);
    emit ClientConnected(chosen);
}

// The connection takes no slot and leaves no entry; a host that keeps knocking is logged once a
// while rather than each time.
void ChatServer::refuseOverLimit(quint64 requestID, const PeerHost& host)
{
    sktConnection[0]->Refuse(requestID, Protocol::TooManyFromAddress + Protocol::LineEnd);
    if (m_perAddress.logRefusal(host, m_clock.nsecsElapsed()))
        Log(QStringLiteral("Connection refused: %1 already has %2 connections, the most one "
                           "address may have; further refusals are logged once a minute")
                .arg(host.toString())
                .arg(m_perAddress.limit()));
}

void ChatServer::depart(int slot, Departure cause, const QString& detail)
{
    m_records.transcript.add(Handles[slot] + Protocol::JustLeft);
    emit ClientLeft(slot, Handles[slot], cause, detail);
}

void ChatServer::sktConnection_PeerClosed(int index)
{
    Socket& socket = *sktConnection[index];
    depart(index, socket.PeerWasReset() ? Departure::Reset : Departure::Closed);
    socket.Close();
    slotClosed(index);
}

void ChatServer::sktConnection_DataArrival(int index)
{
    QString text;
    sktConnection[index]->GetData(text);
    const bool registering = Handles[index] == Protocol::UnknownHandle;
    MessageIntake intake = TakeMessage(Handles[index], std::exchange(text, {}));
    Handles[index] = std::move(intake.handle);
    const qint64 storedBefore = m_records.transcript.storedBytes();
    m_records.transcript.add(intake.entry);
    intake.entry.clear();
    // What the transcript holds is what counts, a long handle's every copy included: one byte
    // under a thousand "€" is an entry of 3 KB.
    const qint64 cost = m_records.transcript.storedBytes() - storedBefore;
    const qint64 now = m_clock.nsecsElapsed();
    const bool ownLeft = m_intakeBudget.take(m_intake[index], cost, now);
    // While the room is low each talker still adds its share before it waits, so that one whose
    // sender had less ready at the last resume is not held back after a short arrival, and one
    // that says a line now and then is not held back at all.
    m_addedSincePause[index] += cost;
    const bool roomLeft =
        m_roomIntake.take(cost, now, roundNs()) || m_addedSincePause[index] < RoomShare;
    if (!ownLeft || !roomLeft)
        pauseIntake(index);
    // A quiet room need not wait for the tick: what arrives in this wake goes out together.
    if (m_maxRoundMs > 0 && m_sentThisTick == 0 && !std::exchange(m_earlyTickQueued, true))
        QMetaObject::invokeMethod(this, &ChatServer::serveTickEarly, Qt::QueuedConnection);
    if (intake.handleCut)
        Log(QStringLiteral("Handle on #%1 cut to %2 characters")
                .arg(index)
                .arg(Handles[index].size()));
    if (registering && Handles[index] != Protocol::UnknownHandle)
        emit HandleRegistered(index, Handles[index]);
}

void ChatServer::pauseIntake(int slot)
{
    if (!sktConnection[slot]->PauseReading())
        return;
    if (m_pausedSlots.insert(slot).second)
        emit IntakeThrottled(slot);
    scheduleResume(nsUntilReadable(slot, m_clock.nsecsElapsed()));
}

qint64 ChatServer::nsUntilReadable(int slot, qint64 nowNs) const
{
    return std::max(m_intakeBudget.nsUntilReadable(m_intake[slot], nowNs),
                    m_roomIntake.nsUntilReadable(nowNs, roundNs()));
}

// How long a round takes with every open slot connected: at its own pace a tick for each and
// one to end it; paced, as many ticks as its turns fill, the last of them ending it.
qint64 ChatServer::roundNs() const
{
    const qint64 open = slotCount() - qint64(m_closedSlots.size());
    const qint64 turns = turnsThisTick();
    const qint64 ticks =
        m_maxRoundMs > 0 ? std::max<qint64>(1, (open + turns - 1) / turns) : open + 1;
    return ticks * TickMs * 1'000'000;
}

void ChatServer::scheduleResume(qint64 waitNs)
{
    const int waitMs = int(std::min<qint64>((waitNs + 999'999) / 1'000'000, 60'000));
    if (!m_resumeTimer.isActive() || m_resumeTimer.remainingTime() > waitMs)
        m_resumeTimer.start(std::max(waitMs, 1));
}

void ChatServer::resumeIntake()
{
    const qint64 now = m_clock.nsecsElapsed();
    const qint64 round = roundNs();
    // No more slots are read again at once than the room has room for, in turn from where the
    // last resume stopped: a thousand paused talkers cannot overdraw it a thousandfold.
    qint64 affordable = std::numeric_limits<qint64>::max();
    if (!m_roomIntake.unlimited())
        affordable =
            std::max<qint64>(1, qint64(m_roomIntake.level(now, round)) / MostAddedPerResume);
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
            waitAtMost(m_roomIntake.nsToGain(MostAddedPerResume, round));
            continue;
        }
        --affordable;
        sktConnection[slot]->ResumeReading();
        m_pausedSlots.erase(slot);
        m_lastResumed = slot;
        resumed = true;
    }
    // Every talker's share starts over.
    if (resumed)
        std::fill(m_addedSincePause.begin(), m_addedSincePause.end(), 0);
    if (nextWait >= 0)
        scheduleResume(nextWait);
}

void ChatServer::BroadcastNext()
{
    // Once a second, let go of what nobody needs any more; finding that out looks at every slot.
    if (++m_ticksSinceRelease >= TicksBetweenReleases) {
        m_ticksSinceRelease = 0;
        releaseTranscript();
        settleWhenQuiet();
    }
    m_sentThisTick = 0;
    serveTurns(turnsThisTick());
}

void ChatServer::serveTurns(int most)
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
void ChatServer::serveTickEarly()
{
    m_earlyTickQueued = false;
    if (m_sentThisTick > 0)
        return;
    // From the start of this tick, as the timer counts its own.
    if (m_tickTimer && m_tickTimer->isActive())
        m_tickTimer->start();
    serveTurns(turnsThisTick());
}

void ChatServer::setTickTimer(QTimer* timer)
{
    // Rounds are counted in ticks, so the ticks must keep their rhythm.
    timer->setTimerType(Qt::PreciseTimer);
    timer->setInterval(TickMs);
    m_tickTimer = timer;
}

int ChatServer::turnsThisTick() const
{
    if (m_maxRoundMs <= 0)
        return 1;
    const int ticksPerRound = std::max(1, m_maxRoundMs / TickMs);
    const int clients = slotCount() - int(m_closedSlots.size());
    return std::max(1, (clients + ticksPerRound - 1) / ticksPerRound);
}

int ChatServer::nextWaitingSlot()
{
    // The waiting slots are the ones not served this round and not closed; a slot whose peer has
    // just gone stays among them until its departure closes it, and is passed over meanwhile.
    for (int slot = m_waiting.lowestFrom(m_sweepFrom); slot != -1;
         slot = m_waiting.lowestFrom(slot + 1)) {
        if (SlotState(slot) == SocketState::Connected)
            return slot;
    }
    return -1;
}

void ChatServer::serve(int slot)
{
    m_sweepFrom = slot + 1;
    SharedSlices pending =
        m_records.transcript.leadingSlices(m_records.transcript.length() - LastSent[slot]);
    LastSent[slot] = m_records.transcript.length();
    Socket& socket = *sktConnection[slot];
    if (socket.QueuedBytes() > m_queuedOutputLimit) {
        // It has not read for a while: dropping it frees what is queued for it, and the others
        // hear it left as if it had closed.
        depart(slot, Departure::NotReading);
        socket.Drop();
        slotClosed(slot);
        return;
    }
    if (!pending.empty())
        ++m_sentThisTick;
    // Slices of the transcript itself: every client is sent the same bytes, held once.
    socket.SendData(std::move(pending));
    m_waiting.erase(slot);
    m_servedThisRound.push_back(slot);
}

void ChatServer::endRound()
{
    m_sweepFrom = 1;
    // Only the slots served this round wait again; newcomers behind the sweep are waiting
    // already. The list keeps its room for the next round.
    for (const int slot : m_servedThisRound)
        if (SlotState(slot) != SocketState::Closed)
            m_waiting.insert(slot);
    m_servedThisRound.clear();
}

// Once nothing has been said for a while, what the busy time left in the process goes back to the
// system: the blocks kept for a transcript that grows fast, and the heap's free pages, which the
// heap keeps for itself after large texts have passed through.
void ChatServer::settleWhenQuiet()
{
    const qint64 stored = m_records.transcript.storedBytes();
    const bool quiet = stored == m_storedAtLastLook;
    m_storedAtLastLook = stored;
    if (!quiet) {
        m_settled = false;
        return;
    }
    if (std::exchange(m_settled, true))
        return;
    TextBlock::releaseSpares();
    malloc_trim(0);
}

void ChatServer::releaseTranscript()
{
    const qsizetype length = m_records.transcript.length();
    qsizetype floor = m_newestKept >= length ? 0 : length - m_newestKept;
    // Most ticks nothing could go, and the slots need not be looked at.
    if (floor < m_records.transcript.oldestBlockEnd())
        return;
    for (int slot = 1; slot <= slotCount() && floor > 0; ++slot)
        if (SlotState(slot) == SocketState::Connected)
            floor = qMin(floor, LastSent[slot]);
    // Text already queued for a client stays held by its write until the client has taken it.
    const qsizetype kept = m_records.transcript.keptLength();
    m_records.transcript.releaseBefore(floor);
    // The blocks go back to the system as they are let go; what a flood passed through on its way
    // in (read buffers, entries as they were made) stays in the heap's free lists unless given
    // back.
    if (m_records.transcript.keptLength() != kept)
        malloc_trim(0);
}
