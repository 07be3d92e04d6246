#include "chat/chat_server.h"

#include "chat/message_intake.h"
#include "chat/protocol_texts.h"

#include <utility>

ChatServer::ChatServer(ServerRecords records, quint16 port, SocketKind sockets, int slotCapacity,
                       QObject* parent)
    : QObject(parent), m_records(records), m_port(port),
      m_slots(m_records.slotCount, std::move(sockets.make), m_events, slotCapacity),
      m_round(m_slots, m_records.transcript),
      m_intake(m_slots, m_round, m_clock, sockets.readAheadBytes, DefaultIntakeRate,
               DefaultIntakeBurst, DefaultRoundIntake),
      m_release(m_records.transcript, m_slots)
{
    m_clock.start();
    m_round.setQueuedOutputLimit(DefaultQueuedOutputLimit);
    connect(&m_round, &DeliveryRound::NotReading, this, &ChatServer::dropNotReading);
    connect(&m_intake, &IntakeGovernor::Throttled, this, &ChatServer::IntakeThrottled);
    m_slots.listener().RefusalWhenShort = Protocol::ServerFull + Protocol::LineEnd;
}

ChatServer::~ChatServer() = default;

void ChatServer::Log(const QString& entry)
{
    m_records.log.add(entry);
    emit ServerLogAdded(entry);
}

bool ChatServer::Listen(const QStringList& addresses)
{
    Socket& listener = m_slots.listener();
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
    return m_slots.listener().LocalPort;
}

QString ChatServer::ListenError() const
{
    return m_slots.listener().LastError().description;
}

bool ChatServer::ListenTls(quint16 port, SocketKind tlsSockets, const QStringList& addresses)
{
    m_makeTlsSocket = std::move(tlsSockets.make);
    std::unique_ptr<Socket> listener = m_makeTlsSocket(0);
    listener->LocalPort = port;
    listener->LocalAddresses = addresses;
    // Heard only once listening: the error a failed Listen raises is the caller's to report.
    if (!listener->Listen()) {
        m_tlsListenError = listener->LastError().description;
        return false;
    }
    listener->SetEventHandler(&m_tlsEvents);
    m_tlsListenError.clear();
    m_tlsListener = std::move(listener);
    return true;
}

quint16 ChatServer::TlsListeningPort() const
{
    return m_tlsListener ? m_tlsListener->LocalPort : 0;
}

QString ChatServer::PeerAddress(int slot) const
{
    const Socket* socket = m_slots.sktConnection(slot);
    return socket ? socket->PeerAddress() : QString();
}

void ChatServer::CloseAll()
{
    m_slots.listener().Close();
    if (m_tlsListener)
        m_tlsListener->Close();
    for (int slot = 1; slot <= slotCount(); ++slot) {
        if (Socket* socket = m_slots.sktConnection(slot))
            socket->Close();
        slotClosed(slot);
    }
}

void ChatServer::slotClosed(int slot)
{
    m_intake.slotClosed(slot);
    m_round.slotClosed(slot);
    m_slots.close(slot);
}

void ChatServer::sktConnection_Error(int index, const QString& description)
{
    Log(QStringLiteral("Socket error on #") + QString::number(index) + QLatin1Char(' ') +
        description);
    // A client's connection that fails (timed out, unreachable) is gone as surely as one the
    // peer closed; left in its error state the slot would never be taken again.
    if (index != 0 && SlotState(index) != SocketState::Closed) {
        depart(index, Departure::Failed, description);
        m_slots.sktConnection(index)->Close();
        slotClosed(index);
    }
}

void ChatServer::sktConnection_ConnectionRequest(int index, quint64 requestID)
{
    if (index != 0)
        return;
    admit(m_slots.listener(), requestID, {});
}

void ChatServer::tlsConnectionRequest(quint64 requestID)
{
    admit(*m_tlsListener, requestID, m_makeTlsSocket);
}

void ChatServer::admit(Socket& listener, quint64 requestID, const SocketMaker& makeSocket)
{
    const PeerHost host = listener.RequestHost(requestID);
    // A host's connections still shaking hands on the TLS port count as its own already, so
    // that half-open ones cannot get round the limit.
    const int handshaking = m_tlsListener ? m_tlsListener->HandshakesFrom(host) : 0;
    if (!m_slots.perAddress().admits(host, handshaking)) {
        refuseOverLimit(listener, requestID, host);
        return;
    }
    int chosen = m_slots.takeClosedSlot();
    if (chosen == 0) {
        if (m_slots.full()) {
            Log(QStringLiteral("Connection refused: all %1 connection slots are in use")
                    .arg(m_slots.capacity()));
            listener.Refuse(requestID, Protocol::ServerFull + Protocol::LineEnd);
            return;
        }
        chosen = m_slots.addSlot();
        emit SlotAdded(slotCount());
    }
    Socket& socket =
        makeSocket ? m_slots.open(chosen, host, makeSocket) : m_slots.open(chosen, host);
    SlotRecord& record = m_slots[chosen];
    record.overTls = bool(makeSocket);
    record.lastSent = m_records.transcript.length();
    record.intake = m_intake.fullBudget();
    record.addedSincePause = 0;
    m_round.slotOpened(chosen);

    socket.LocalPort = 0;
    socket.Accept(requestID);
    socket.SendData(Protocol::WelcomeText);
    emit ClientConnected(chosen);
}

// The connection takes no slot and leaves no entry; a host that keeps knocking is logged once a
// while rather than each time.
void ChatServer::refuseOverLimit(Socket& listener, quint64 requestID, const PeerHost& host)
{
    listener.Refuse(requestID, Protocol::TooManyFromAddress + Protocol::LineEnd);
    if (m_slots.perAddress().logRefusal(host, m_clock.nsecsElapsed()))
        Log(QStringLiteral("Connection refused: %1 already has %2 connections, the most one "
                           "address may have; further refusals are logged once a minute")
                .arg(host.toString())
                .arg(m_slots.perAddress().limit()));
}

void ChatServer::depart(int slot, Departure cause, const QString& detail)
{
    const QString& handle = m_slots.Handles(slot);
    m_records.transcript.add(handle + Protocol::JustLeft);
    emit ClientLeft(slot, handle, cause, detail);
}

// Dropping a client that has not read for a while frees what is queued for it, and the others
// hear it left as if it had closed.
void ChatServer::dropNotReading(int slot)
{
    depart(slot, Departure::NotReading);
    m_slots.sktConnection(slot)->Drop();
    slotClosed(slot);
}

void ChatServer::sktConnection_PeerClosed(int index)
{
    Socket& socket = *m_slots.sktConnection(index);
    depart(index, socket.PeerWasReset() ? Departure::Reset : Departure::Closed);
    socket.Close();
    slotClosed(index);
}

void ChatServer::sktConnection_DataArrival(int index)
{
    QString text;
    m_slots.sktConnection(index)->GetData(text);
    const bool registering = m_slots.Handles(index) == Protocol::UnknownHandle;
    MessageIntake intake = TakeMessage(m_slots.Handles(index), std::exchange(text, {}));
    m_slots.Handles(index) = std::move(intake.handle);
    const qint64 storedBefore = m_records.transcript.storedBytes();
    m_records.transcript.add(intake.entry);
    intake.entry.clear();
    // What the transcript holds is what counts, a long handle's every copy included: one byte
    // under a thousand "€" is an entry of 3 KB.
    m_intake.Take(index, m_records.transcript.storedBytes() - storedBefore);
    m_round.LineArrived();
    const QString& handle = m_slots.Handles(index);
    if (intake.handleCut)
        Log(QStringLiteral("Handle on #%1 cut to %2 characters").arg(index).arg(handle.size()));
    if (registering && handle != Protocol::UnknownHandle)
        emit HandleRegistered(index, handle);
}

void ChatServer::BroadcastNext()
{
    // Once a second, let go of what nobody needs any more; finding that out looks at every slot.
    m_release.Tick();
    m_round.Tick();
}
