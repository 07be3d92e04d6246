#include "chat/chat_server.h"

#include "chat/global_vars.h"
#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "net/socket_control.h"

#include <malloc.h>

ChatServer::ChatServer(int slotCapacity, QObject* parent)
    : QObject(parent), m_slotCapacity(slotCapacity)
{
    // The slot count indexes this server's tables, so it starts from this server's one slot.
    gConnectionCount = 0;
    Handles.append(QString());
    LastSent.append(0);
    Served.append(false);
    loadSocket(0);
}

ChatServer::~ChatServer() = default;

void ChatServer::loadSocket(int index)
{
    auto socket = std::make_unique<SocketControl>(index);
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

void ChatServer::Error(int index, const QString& description)
{
    sktConnection_Error(index, description);
}

void ChatServer::log(const QString& entry)
{
    AddServerLog(entry);
    emit ServerLogAdded(entry);
}

bool ChatServer::Listen()
{
    SocketControl& listener = *sktConnection[0];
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
    return sktConnection[0]->LastError();
}

int ChatServer::SlotState(int slot) const
{
    return sktConnection[slot]->State();
}

QString ChatServer::PeerAddress(int slot) const
{
    return sktConnection[slot]->PeerAddress();
}

void ChatServer::CloseAll()
{
    for (int slot = 0; slot <= gConnectionCount; ++slot)
        sktConnection[slot]->Close();
}

void ChatServer::sktConnection_Error(int index, const QString& description)
{
    log(QStringLiteral("Socket error on #") + QString::number(index) + QLatin1Char(' ') +
        description);
    // A client's connection that fails (timed out, unreachable) is gone as surely as one the
    // peer closed; left in its error state the slot would never be taken again.
    if (index != 0 && sktConnection[index]->State() != SocketControl::StateClosed)
        depart(index, Departure::Failed, description);
}

void ChatServer::sktConnection_ConnectionRequest(int index, quint64 requestID)
{
    if (index != 0)
        return;
    int chosen = 0;
    for (int slot = 1; slot <= gConnectionCount; ++slot) {
        if (sktConnection[slot]->State() == SocketControl::StateClosed) {
            chosen = slot;
            break;
        }
    }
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
        emit SlotAdded(gConnectionCount);
    }
    LastSent[chosen] = gTotalIncoming.length();
    Handles[chosen] = Protocol::UnknownHandle;
    Served[chosen] = false;

    SocketControl& socket = *sktConnection[chosen];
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
    SocketControl& socket = *sktConnection[index];
    depart(index, socket.PeerWasReset() ? Departure::Reset : Departure::Closed);
    socket.Close();
}

void ChatServer::sktConnection_DataArrival(int index, qint64)
{
    QString text;
    sktConnection[index]->GetData(text);
    const bool registering = Handles[index] == Protocol::UnknownHandle;
    MessageIntake intake = TakeMessage(Handles[index], text);
    Handles[index] = std::move(intake.handle);
    AddIncoming(intake.entry);
    if (registering && Handles[index] != Protocol::UnknownHandle)
        emit HandleRegistered(index, Handles[index]);
}

void ChatServer::BroadcastNext()
{
    trimHeap();
    qint16 chosen = -1;
    SharedSlices pending;
    for (int slot = 1; slot <= gConnectionCount; ++slot) {
        if (sktConnection[slot]->State() == SocketControl::StateConnected && !Served[slot]) {
            pending = gTotalIncoming.leadingSlices(gTotalIncoming.length() - LastSent[slot]);
            LastSent[slot] = gTotalIncoming.length();
            chosen = qint16(slot);
            break;
        }
    }
    if (chosen == -1) {
        for (int slot = 1; slot <= gConnectionCount; ++slot)
            Served[slot] = false;
        releaseTranscript();
        return;
    }
    SocketControl& socket = *sktConnection[chosen];
    if (socket.State() == SocketControl::StateConnected) {
        if (socket.QueuedBytes() > m_queuedOutputLimit) {
            // It has not read for a while: dropping it frees what is queued for it, and the
            // others hear it left as if it had closed.
            depart(chosen, Departure::NotReading);
            socket.Drop();
            return;
        }
        // Slices of the transcript itself: every client is sent the same bytes, held once.
        socket.SendData(std::move(pending));
        Served[chosen] = true;
    }
    releaseTranscript();
}

void ChatServer::releaseTranscript()
{
    const qsizetype length = gTotalIncoming.length();
    qsizetype floor = m_newestKept >= length ? 0 : length - m_newestKept;
    // Most ticks nothing could go, and the slots need not be looked at.
    if (floor < gTotalIncoming.oldestBlockEnd())
        return;
    for (int slot = 1; slot <= gConnectionCount && floor > 0; ++slot)
        if (sktConnection[slot]->State() == SocketControl::StateConnected)
            floor = qMin(floor, LastSent[slot]);
    // Text already queued for a client stays held by its write until the client has taken it.
    const qsizetype kept = gTotalIncoming.keptLength();
    gTotalIncoming.releaseBefore(floor);
    m_trimOwed = m_trimOwed || gTotalIncoming.keptLength() != kept;
}

void ChatServer::trimHeap()
{
    // The blocks go back to the system as they are let go; what a flood passed through on its way
    // in (read buffers, entries as they were made) stays in the heap's free lists unless given
    // back. Once a second at most, as walking the heap costs.
    if (!m_trimOwed || ++m_ticksSinceTrim < TicksBetweenTrims)
        return;
    m_trimOwed = false;
    m_ticksSinceTrim = 0;
    malloc_trim(0);
}
