#pragma once

#include "net/peer_host.h"

#include <QByteArray>
#include <QHash>
#include <QList>

// How many client slots each remote host holds, against a limit per host, so that one host
// cannot take every slot. This machine itself is not limited: it is its own user's.
class ConnectionsPerHost {
public:
    // So that one host cannot take every slot, while a room of a few hundred from one subnet
    // still fits.
    static constexpr int DefaultLimit = 256;
    // A refused host is logged the first time, then at most once in this long.
    static constexpr qint64 RefusalLogIntervalNs = 60'000'000'000;

    // 0 lifts the limit; the count goes on either way.
    explicit ConnectionsPerHost(int limit) : m_limit(limit) {}
    void setLimit(int connections) { m_limit = connections; }
    int limit() const { return m_limit; }

    // Whether the host may have one more slot, with its connections not yet on a slot (still
    // shaking hands) counted as held.
    bool admits(const PeerHost& host, int notYetOnSlot = 0) const;
    // The slot is the host's until it is released.
    void taken(int slot, const PeerHost& host);
    // Releasing a slot no host holds changes nothing.
    void released(int slot);
    // Whether a refusal of the host now is to be logged: not when one was in the last interval.
    bool logRefusal(const PeerHost& host, qint64 nowNs);

private:
    int m_limit;
    QHash<QByteArray, int> m_held;
    QList<QByteArray> m_slotHost; // by slot; empty for a slot no counted host holds
    QHash<QByteArray, qint64> m_refusalLogged;
    qint64 m_lastForgetNs = 0;
};
