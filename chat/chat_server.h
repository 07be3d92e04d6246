#pragma once

#include "chat/connections_per_host.h"
#include "chat/delivery_round.h"
#include "chat/intake_governor.h"
#include "chat/server_records.h"
#include "chat/slot_table.h"
#include "chat/transcript_release.h"
#include "net/socket.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <memory>

// The chat server without a window: listens on slot 0, and on a second port for TLS when asked
// to, takes clients from either onto the same numbered slots, turns what they send into
// transcript entries and, each time BroadcastNext is called (every tick), serves the next
// client's turn, sending it the text it has not had; paced, a tick serves as many turns as keep
// a round within its longest. A window or a headless runner drives the tick
// and shows what the signals report. The work is done by its parts: the slot table, the intake
// governor, the delivery round and the transcript's release.
class ChatServer : public QObject {
    Q_OBJECT
public:
    static constexpr int DefaultSlotCapacity = 32767;
    // How often whoever runs the server calls BroadcastNext; a round is counted in these.
    static constexpr int TickMs = DeliveryRound::TickMs;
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
    static constexpr int DefaultMaxPerAddress = ConnectionsPerHost::DefaultLimit;
    // What all clients together may add to the transcript over one round, the round being as
    // long as it takes every connected client to have its turn. The transcript holds about a
    // round's worth, so this bounds it whatever the number of connections: with 10 clients the
    // room may take 58 MiB/s, with 100 some 6 MiB/s and with 1,000 some 650 KiB/s, shared among
    // those that talk.
    static constexpr qint64 DefaultRoundIntake = 64 * 1024 * 1024;

    // Why a client slot's connection ended, for whoever watches the server.
    enum class Departure { Closed, Reset, NotReading, Failed };

    // The server adds to and counts in records, starting its slot count over, and listens on
    // port (0: one the system picks), on sockets of the kind given, one made for each slot.
    ChatServer(ServerRecords records, quint16 port, SocketKind sockets,
               int slotCapacity = DefaultSlotCapacity, QObject* parent = nullptr);
    ~ChatServer() override;

    // Slot 0 listens on the server's port, on the addresses given or on every address, and the
    // server log says so. On failure the log gets the socket error instead, and ListenError()
    // tells why.
    bool Listen(const QStringList& addresses = {});
    // The port the listener got; differs from the one asked for only when that was 0.
    quint16 ListeningPort() const;
    QString ListenError() const;
    // A second listener, on sockets of the TLS kind given, whose connections take slots as the
    // plain listener's do: the same capacity, limit per address, intake and rounds, each slot's
    // socket made by that kind so that it takes over the session the listener set up. Once per
    // server: the kind's maker is kept until the server goes, as its sockets may need what it
    // holds. Logs nothing: on failure, TlsListenError() tells why and no TLS listener is left.
    bool ListenTls(quint16 port, SocketKind tlsSockets, const QStringList& addresses = {});
    // The port the TLS listener got; 0 while there is none.
    quint16 TlsListeningPort() const;
    QString TlsListenError() const { return m_tlsListenError; }
    // Whether the slot's client came in over TLS.
    bool SlotIsTls(int slot) const { return m_slots[slot].overTls; }

    // One tick: the next client in ascending slot order has its turn. A round sweeps the slots
    // once: a client that takes a slot the sweep has passed waits for the next round, so the
    // round ends however fast others come and go.
    void BroadcastNext();
    // Big rooms: each tick serves as many turns as it takes for a round to end within this
    // many milliseconds (at least one tick). 0, the default, is one turn a tick. Paced, a line
    // that comes when the tick so far has sent nothing does not wait for the next: that tick's
    // turns are served at once, on the event loop's next turn, and the ticks go on from there.
    void setMaxRoundMs(int milliseconds) { m_round.setMaxRoundMs(milliseconds); }
    int MaxRoundMs() const { return m_round.MaxRoundMs(); }
    // The timer whose timeouts call BroadcastNext, set here to the tick's rhythm. A tick served
    // early restarts it, so that the next comes a whole TickMs later and no more than a tick's
    // worth goes out in any TickMs.
    void setTickTimer(QTimer* timer) { m_round.setTickTimer(timer); }
    // Closes the listener and every client slot, letting queued text out first.
    void CloseAll();

    void setQueuedOutputLimit(qint64 bytes) { m_round.setQueuedOutputLimit(bytes); }
    // 0 lifts the limit.
    void setMaxPerAddress(int connections) { m_slots.perAddress().setLimit(connections); }
    int MaxPerAddress() const { return m_slots.perAddress().limit(); }
    // Bytes per second and burst each client may add to the transcript; a rate of 0 lifts the
    // limit. Every client starts over with a full budget.
    void setIntakeBudget(qint64 bytesPerSecond, qint64 burstBytes)
    {
        m_intake.setBudget(bytesPerSecond, burstBytes);
    }
    // Bytes all clients together may add over a round; 0 lifts the limit.
    void setRoundIntake(qint64 bytesPerRound) { m_intake.setRoundIntake(bytesPerRound); }
    // Whether the slot's socket is left unread until its budget refills.
    bool IntakePaused(int slot) const { return m_intake.Paused(slot); }
    // Characters of the newest transcript kept whatever the clients have been sent: what a
    // window's boxes may read back. Older text that every connected client has been sent is let
    // go, so the transcript holds only what someone still needs.
    static constexpr qsizetype KeepWholeTranscript = TranscriptRelease::KeepWholeTranscript;
    void setNewestKept(qsizetype characters) { m_release.setNewestKept(characters); }
    int SlotCapacity() const { return m_slots.capacity(); }
    // What the server was handed to add to and count in.
    const ServerRecords& Records() const { return m_records; }
    // What the slot's socket is doing, the peer it serves and the handle that peer registered
    // (empty once the slot is closed).
    SocketState SlotState(int slot) const { return m_slots.state(slot); }
    QString PeerAddress(int slot) const;
    const QString& Handle(int slot) const { return m_slots.Handles(slot); }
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
    // Hears every slot's socket, through one receiver rather than a connection per slot, and
    // hands each event to its handler.
    class SlotEvents final : public SocketEvents {
    public:
        explicit SlotEvents(ChatServer& server) : m_server(server) {}
        void ConnectionRequest(int index, quint64 requestID) override
        {
            m_server.sktConnection_ConnectionRequest(index, requestID);
        }
        void DataArrival(int index) override { m_server.sktConnection_DataArrival(index); }
        void PeerClosed(int index) override { m_server.sktConnection_PeerClosed(index); }
        void Error(int index, const SocketError& error) override
        {
            m_server.sktConnection_Error(index, error.description);
        }

    private:
        ChatServer& m_server;
    };
    // Hears the TLS listener, whose index means nothing to the slots.
    class TlsListenerEvents final : public SocketEvents {
    public:
        explicit TlsListenerEvents(ChatServer& server) : m_server(server) {}
        void ConnectionRequest(int, quint64 requestID) override
        {
            m_server.tlsConnectionRequest(requestID);
        }
        void DataArrival(int) override {}
        void PeerClosed(int) override {}
        void Error(int, const SocketError& error) override
        {
            m_server.Log(QStringLiteral("Socket error on the TLS port: ") + error.description);
        }

    private:
        ChatServer& m_server;
    };

    void sktConnection_ConnectionRequest(int index, quint64 requestID);
    void sktConnection_DataArrival(int index);
    void sktConnection_PeerClosed(int index);
    void sktConnection_Error(int index, const QString& description);
    void tlsConnectionRequest(quint64 requestID);
    // Gives the listener's request a slot, its socket made by makeSocket, or turns it away.
    void admit(Socket& listener, quint64 requestID, const SocketMaker& makeSocket);
    void refuseOverLimit(Socket& listener, quint64 requestID, const PeerHost& host);
    int slotCount() const { return m_records.slotCount; }
    void depart(int slot, Departure cause, const QString& detail = {});
    void dropNotReading(int slot);
    void slotClosed(int slot);

    ServerRecords m_records;
    const quint16 m_port;
    QElapsedTimer m_clock;
    SlotEvents m_events{*this};
    TlsListenerEvents m_tlsEvents{*this};
    // Made before the slots and the TLS listener and let go after them: what it makes may hold
    // on to what the maker keeps alive, such as the key.
    SocketMaker m_makeTlsSocket;
    SlotTable m_slots;
    std::unique_ptr<Socket> m_tlsListener;
    QString m_tlsListenError;
    DeliveryRound m_round;
    IntakeGovernor m_intake;
    TranscriptRelease m_release;
};
