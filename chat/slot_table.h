#pragma once

#include "chat/connections_per_host.h"
#include "chat/intake_budget.h"
#include "chat/slot_bits.h"
#include "net/socket.h"

#include <QObject>
#include <QString>
#include <memory>
#include <vector>

// All the server keeps for one slot, in one place, so that a slot's state is opened, closed and
// grown as one. What every turn reads comes first, together on one cache line.
struct SlotRecord {
    std::unique_ptr<Socket> socket; // none for a closed slot
    qsizetype lastSent = 0;         // the transcript's length when the slot last had its turn
    QString handle;
    IntakeBudget::Bucket intake;
    qint64 addedSincePause = 0; // what the slot added since paused slots were last resumed
    bool overTls = false;       // the client came in through the TLS listener
};

// The server's slots and their sockets: slot 0 listens, each of the others holds one client.
// A newcomer takes the lowest closed slot, or a new one while there is room; a host holding its
// share of slots is turned away. The sockets' events go to the handler given.
class SlotTable : public QObject {
    Q_OBJECT
public:
    // The table counts its slots in slotCount, starting over from the listener's one slot.
    SlotTable(qint32& slotCount, SocketMaker makeSocket, SocketEvents& events, int capacity);
    ~SlotTable() override;

    Socket& listener() const { return *m_slots[0].socket; }
    // The slot's socket, none while it is closed.
    Socket* sktConnection(int slot) const { return m_slots[size_t(slot)].socket.get(); }
    const QString& Handles(int slot) const { return m_slots[size_t(slot)].handle; }
    QString& Handles(int slot) { return m_slots[size_t(slot)].handle; }
    qsizetype LastSent(int slot) const { return m_slots[size_t(slot)].lastSent; }
    SlotRecord& operator[](int slot) { return m_slots[size_t(slot)]; }
    const SlotRecord& operator[](int slot) const { return m_slots[size_t(slot)]; }
    // Every slot's record, the listener's first.
    std::vector<SlotRecord>& records() { return m_slots; }
    SocketState state(int slot) const
    {
        const Socket* socket = sktConnection(slot);
        return socket ? socket->State() : SocketState::Closed;
    }

    // The highest client slot opened so far, and the ones not closed among them.
    int count() const { return m_slotCount; }
    int openCount() const { return m_slotCount - int(m_closed.size()); }
    int capacity() const { return m_capacity; }
    ConnectionsPerHost& perAddress() { return m_perAddress; }
    const ConnectionsPerHost& perAddress() const { return m_perAddress; }

    // The lowest closed slot, taken out of the closed ones; 0 when none is closed.
    int takeClosedSlot();
    bool full() const { return m_slotCount >= m_capacity; }
    // One slot more, its record empty.
    int addSlot();
    // A new socket on the slot, counted as the host's, with no handle registered; made by the
    // table's maker, or by the one given for a connection that came through another listener.
    Socket& open(int slot, const PeerHost& host);
    Socket& open(int slot, const PeerHost& host, const SocketMaker& makeSocket);
    // The slot is closed: its host's count goes down and its socket and handle are let go.
    void close(int slot);

private:
    Socket& loadSocket(int slot, const SocketMaker& makeSocket);
    void retireSocket(int slot);

    qint32& m_slotCount;
    SocketMaker m_makeSocket;
    SocketEvents& m_events;
    const int m_capacity;
    std::vector<SlotRecord> m_slots;
    std::vector<std::unique_ptr<Socket>> m_retired; // closed, let go once the event is over
    // Closed client slots: a new client takes the lowest. A bit each, so that a thousand slots
    // closed at once leave no small allocations scattered over the heap they were freed from.
    SlotBits m_closed;
    ConnectionsPerHost m_perAddress;
};
