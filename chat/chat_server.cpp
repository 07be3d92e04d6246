#include "chat/chat_server.h"

#include "chat/global_vars.h"
#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "net/socket_control.h"

#include <algorithm>
#include <malloc.h>
#include <utility>

ChatServer::ChatServer(int slotCapacity, QObject* parent)
    : ChatServer(&SocketControl::Make, slotCapacity, parent)
{
}

ChatServer::ChatServer(SocketMaker makeSocket, int slotCapacity, QObject* parent)
    : QObject(parent), m_makeSocket(std::move(makeSocket)), m_slotCapacity(slotCapacity)
{
    // The slot count indexes this server's tables, so it starts from this server's one slot.
    gConnectionCount = 0;
    Handles.append(QString());
    LastSent.append(0);
    Served.append(false);
    m_clock.start();
    m_intake.append(m_intakeBudget.full(0));
    m_resumeTimer.setSingleShot(true);
    connect(&m_resumeTimer, &QTimer::timeout, this, &ChatServer::resumeIntake);
    loadSocket(0);
}

ChatServer::~ChatServer() = default;

void ChatServer::loadSocket(int index)
{
    std::unique_ptr<Socket> socket = m_makeSocket(index);
    socket->SetEventHandler(this);
    sktConnection.push_back(std::move(socket));
}

void ChatServer::ConnectionRequest(int index, quint64 requestID)
{
    sktConnection_ConnectionRequest(index, requestID);
}

void ChatServer::DataArrival(int index, qint64 bytesTotal)
{
    sktConnection_DataArrival(index, bytesTotal);
}

void ChatServer::PeerClosed(int index)
{
    sktConnection_PeerClosed(index);
}

void ChatServer::Error(int index, const SocketError& error)
{
    sktConnection_Error(index, error.description);
}

void ChatServer::log(const QString& entry)
{
    AddServerLog(entry);
    emit ServerLogAdded(entry);
}

bool ChatServer::Listen()
{
    Socket& listener = *sktConnection[0];
    listener.Close();
    listener.LocalPort = gPort;
    // A failed Listen raises Error, which puts the reason in the server log instead. The port
    // logged is the one in use, which differs from gPort only when gPort lets the system choose.
    if (!listener.Listen())
        return false;
    log(QStringLiteral("Server is Listening on port ") + QString::number(listener.LocalPort));
    return true;
}

int ChatServer::ListeningPort() const
{
    return sktConnection[0]->LocalPort;
}

QString ChatServer::ListenError() const
{
    return sktConnection[0]->LastError().description;
}

SocketState ChatServer::SlotState(int slot) const
{
    return sktConnection[slot]->State();
}

QString ChatServer::PeerAddress(int slot) const
{
    return sktConnection[slot]->PeerAddress();
}

void ChatServer::CloseAll()
{
    sktConnection[0]->Close();
    for (int slot = 1; slot <= gConnectionCount; ++slot) {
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

void ChatServer::slotClosed(int slot)
{
    m_pausedSlots.erase(slot);
    m_waiting.erase(slot);
    m_closedSlots.insert(slot);
}

int ChatServer::takeClosedSlot()
{
    while (!m_closedSlots.empty()) {
        const int slot = *m_closedSlots.begin();
        m_closedSlots.erase(m_closedSlots.begin());
        // Every path that closes a slot puts it here and only a new client takes it out, so
        // this holds; a slot found in use anyway is left to whoever has it.
        if (sktConnection[slot]->State() == SocketState::Closed)
            return slot;
    }
    return 0;
}

void ChatServer::sktConnection_Error(int index, const QString& description)
{
    log(QStringLiteral("Socket error on #") + QString::number(index) + QLatin1Char(' ') +
        description);
    // A client's connection that fails (timed out, unreachable) is gone as surely as one the
    // peer closed; left in its error state the slot would never be taken again.
    if (index != 0 && sktConnection[index]->State() != SocketState::Closed) {
        depart(index, Departure::Failed, description);
        sktConnection[index]->Close();
        slotClosed(index);
    }
}

void ChatServer::sktConnection_ConnectionRequest(int index, quint64 requestID)
{
    if (index != 0)
        return;
    int chosen = takeClosedSlot();
    if (chosen == 0) {
        if (gConnectionCount >= m_slotCapacity) {
            // Not accepting the request makes the socket layer close it at once.
            log(QStringLiteral("Connection refused: all %1 connection slots are in use")
                    .arg(m_slotCapacity));
            return;
        }
        chosen = ++gConnectionCount;
        loadSocket(chosen);
        Handles.resize(chosen + 1);
        LastSent.resize(chosen + 1);
        Served.resize(chosen + 1);
        m_intake.resize(chosen + 1);
        emit SlotAdded(gConnectionCount);
    }
    LastSent[chosen] = gTotalIncoming.length();
    // One shared copy of the placeholder for every slot that has no handle yet.
    static const QString unknownHandle = Protocol::UnknownHandle;
    Handles[chosen] = unknownHandle;
    Served[chosen] = false;
    m_waiting.insert(chosen);
    m_intake[chosen] = m_intakeBudget.full(m_clock.nsecsElapsed());

    Socket& socket = *sktConnection[chosen];
    socket.LocalPort = 0;
    socket.Accept(requestID);
    socket.SendData(Protocol::WelcomeText);
    emit ClientConnected(chosen);
}

void ChatServer::depart(int slot, Departure cause, const QString& detail)
{
    AddIncoming(Handles[slot] + Protocol::JustLeft);
    emit ClientLeft(slot, Handles[slot], cause, detail);
}

void ChatServer::sktConnection_PeerClosed(int index)
{
    Socket& socket = *sktConnection[index];
    depart(index, socket.PeerWasReset() ? Departure::Reset : Departure::Closed);
    socket.Close();
    slotClosed(index);
}

void ChatServer::sktConnection_DataArrival(int index, qint64 bytesTotal)
{
    QString text;
    sktConnection[index]->GetData(text);
    if (!m_intakeBudget.take(m_intake[index], bytesTotal, m_clock.nsecsElapsed()))
        pauseIntake(index);
    const bool registering = Handles[index] == Protocol::UnknownHandle;
    MessageIntake intake = TakeMessage(Handles[index], text);
    Handles[index] = std::move(intake.handle);
    AddIncoming(intake.entry);
    if (intake.handleCut)
        log(QStringLiteral("Handle on #%1 cut to %2 characters")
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
    scheduleResume(m_intakeBudget.nsUntilReadable(m_intake[slot], m_clock.nsecsElapsed()));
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
    qint64 nextWait = -1;
    for (auto at = m_pausedSlots.begin(); at != m_pausedSlots.end();) {
        const qint64 wait = m_intakeBudget.nsUntilReadable(m_intake[*at], now);
        if (wait > 0) {
            nextWait = nextWait < 0 ? wait : std::min(nextWait, wait);
            ++at;
            continue;
        }
        sktConnection[*at]->ResumeReading();
        at = m_pausedSlots.erase(at);
    }
    if (nextWait >= 0)
        scheduleResume(nextWait);
}

void ChatServer::BroadcastNext()
{
    // Once a second, let go of what nobody needs any more; finding that out looks at every slot.
    if (++m_ticksSinceRelease >= TicksBetweenReleases) {
        m_ticksSinceRelease = 0;
        releaseTranscript();
    }
    qint16 chosen = -1;
    SharedSlices pending;
    // The waiting slots are the ones not served this round and not closed; a slot whose peer has
    // just gone stays among them until its departure closes it, and is passed over meanwhile.
    for (int slot = m_waiting.lowestFrom(1); slot != -1; slot = m_waiting.lowestFrom(slot + 1)) {
        if (sktConnection[slot]->State() == SocketState::Connected) {
            pending = gTotalIncoming.leadingSlices(gTotalIncoming.length() - LastSent[slot]);
            LastSent[slot] = gTotalIncoming.length();
            chosen = qint16(slot);
            break;
        }
    }
    if (chosen == -1) {
        // Only the slots served this round have a flag to clear.
        for (const int slot : std::exchange(m_servedThisRound, {})) {
            Served[slot] = false;
            if (sktConnection[slot]->State() != SocketState::Closed)
                m_waiting.insert(slot);
        }
        return;
    }
    Socket& socket = *sktConnection[chosen];
    if (socket.State() == SocketState::Connected) {
        if (socket.QueuedBytes() > m_queuedOutputLimit) {
            // It has not read for a while: dropping it frees what is queued for it, and the
            // others hear it left as if it had closed.
            depart(chosen, Departure::NotReading);
            socket.Drop();
            slotClosed(chosen);
            return;
        }
        // Slices of the transcript itself: every client is sent the same bytes, held once.
        socket.SendData(std::move(pending));
        Served[chosen] = true;
        m_waiting.erase(chosen);
        m_servedThisRound.push_back(chosen);
    }
}

void ChatServer::releaseTranscript()
{
    const qsizetype length = gTotalIncoming.length();
    qsizetype floor = m_newestKept >= length ? 0 : length - m_newestKept;
    // Most ticks nothing could go, and the slots need not be looked at.
    if (floor < gTotalIncoming.oldestBlockEnd())
        return;
    for (int slot = 1; slot <= gConnectionCount && floor > 0; ++slot)
        if (sktConnection[slot]->State() == SocketState::Connected)
            floor = qMin(floor, LastSent[slot]);
    // Text already queued for a client stays held by its write until the client has taken it.
    const qsizetype kept = gTotalIncoming.keptLength();
    gTotalIncoming.releaseBefore(floor);
    // The blocks go back to the system as they are let go; what a flood passed through on its way
    // in (read buffers, entries as they were made) stays in the heap's free lists unless given
    // back.
    if (gTotalIncoming.keptLength() != kept)
        malloc_trim(0);
}
