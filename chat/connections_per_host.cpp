/*
 * Keeps two tables in step, a count by host key and the host key by slot, so that a release needs
 * only the slot number.
 */
#include "chat/connections_per_host.h"

namespace {
bool counted(const PeerHost& host)
{
    return host.isKnown() && !host.isLoopback();
}
} // namespace

bool ConnectionsPerHost::admits(const PeerHost& host, int notYetOnSlot) const
{
    // At a limit of 256, a host with 255 slots and one connection pending is refused, as 256 is
    // not below 256.
    return m_limit <= 0 || !counted(host) || m_held.value(host.key()) + notYetOnSlot < m_limit;
}

void ConnectionsPerHost::taken(int slot, const PeerHost& host)
{
    // Comes before the check below, so that a slot passing to an uncounted host still gives its
    // old count back.
    released(slot);
    if (!counted(host))
        return;
    if (slot >= m_slotHost.size())
        m_slotHost.resize(slot + 1);
    m_slotHost[slot] = host.key();
    ++m_held[host.key()];
}

void ConnectionsPerHost::released(int slot)
{
    if (slot >= m_slotHost.size() || m_slotHost[slot].isEmpty())
        return;
    const auto held = m_held.find(m_slotHost[slot]);
    if (--*held == 0)
        m_held.erase(held);
    m_slotHost[slot].clear();
}

bool ConnectionsPerHost::logRefusal(const PeerHost& host, qint64 nowNs)
{
    // Hosts refused long ago are forgotten, so that the table holds only the last interval's.
    if (nowNs - m_lastForgetNs >= RefusalLogIntervalNs) {
        m_lastForgetNs = nowNs;
        m_refusalLogged.removeIf(
            [nowNs](const auto& logged) { return nowNs - logged.value() >= RefusalLogIntervalNs; });
    }
    // Forgetting runs only once an interval, so an entry found here may have expired and its age
    // is checked again.
    const auto logged = m_refusalLogged.constFind(host.key());
    if (logged != m_refusalLogged.cend() && nowNs - *logged < RefusalLogIntervalNs)
        return false;
    m_refusalLogged.insert(host.key(), nowNs);
    return true;
}
