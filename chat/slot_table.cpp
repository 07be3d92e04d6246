#include "chat/slot_table.h"

#include "chat/protocol_texts.h"

#include <utility>

SlotTable::SlotTable(qint32& slotCount, SocketMaker makeSocket, SocketEvents& events, int capacity)
    : m_slotCount(slotCount), m_makeSocket(std::move(makeSocket)), m_events(events),
      m_capacity(capacity), m_perAddress(ConnectionsPerHost::DefaultLimit)
{
    // The slot count indexes this table, so it starts from this table's one slot.
    m_slotCount = 0;
    m_slots.resize(1);
    loadSocket(0, m_makeSocket);
}

SlotTable::~SlotTable() = default;

Socket& SlotTable::loadSocket(int slot, const SocketMaker& makeSocket)
{
    std::unique_ptr<Socket> socket = makeSocket(slot);
    socket->SetEventHandler(&m_events);
    m_slots[size_t(slot)].socket = std::move(socket);
    return *m_slots[size_t(slot)].socket;
}

// A closed slot keeps no socket: a crowd that came and went would otherwise leave one behind for
// every slot it took, for as long as the server runs. A client that takes the slot again gets a
// new one. The socket is let go once the event that closed it is over, as that may be its own.
void SlotTable::retireSocket(int slot)
{
    SlotRecord& record = m_slots[size_t(slot)];
    if (!record.socket)
        return;
    if (m_retired.empty())
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_retired.clear();
                m_retired.shrink_to_fit();
            },
            Qt::QueuedConnection);
    m_retired.push_back(std::move(record.socket));
}

int SlotTable::takeClosedSlot()
{
    while (!m_closed.empty()) {
        const int slot = m_closed.lowestFrom(1);
        m_closed.erase(slot);
        // Every path that closes a slot puts it here and only a new client takes it out, so
        // this holds; a slot found in use anyway is left to whoever has it.
        if (state(slot) == SocketState::Closed)
            return slot;
    }
    return 0;
}

int SlotTable::addSlot()
{
    m_slots.resize(size_t(++m_slotCount) + 1);
    return m_slotCount;
}

Socket& SlotTable::open(int slot, const PeerHost& host)
{
    return open(slot, host, m_makeSocket);
}

Socket& SlotTable::open(int slot, const PeerHost& host, const SocketMaker& makeSocket)
{
    Socket& socket = loadSocket(slot, makeSocket);
    // One shared copy of the placeholder for every slot that has no handle yet.
    static const QString unknownHandle = Protocol::UnknownHandle;
    m_slots[size_t(slot)].handle = unknownHandle;
    m_perAddress.taken(slot, host);
    return socket;
}

void SlotTable::close(int slot)
{
    m_perAddress.released(slot);
    m_closed.insert(slot);
    retireSocket(slot);
    // Its departure has been told; kept, a crowd's handles would stay scattered over the heap
    // for as long as the server runs.
    m_slots[size_t(slot)].handle = QString();
    m_slots[size_t(slot)].overTls = false;
}
