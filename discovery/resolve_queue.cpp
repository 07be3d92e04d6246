/*
 * Queues names in tiers, giving names that differ only in a trailing " #number" successive turns,
 * with m_order and m_places always changed together.
 */
#include "discovery/resolve_queue.h"

#include <algorithm>

QByteArray ResolveQueue::NameGroup(const QByteArray& name)
{
    // "Den #2" gives "Den"; "Den #" and "Den #2b" stay whole.
    const qsizetype mark = name.lastIndexOf(" #");
    if (mark < 0 || mark + 2 == name.size())
        return name;
    const bool digits = std::all_of(name.begin() + mark + 2, name.end(),
                                    [](char c) { return c >= '0' && c <= '9'; });
    return digits ? name.left(mark) : name;
}

void ResolveQueue::Push(const QByteArray& name, Tier tier)
{
    // A name waits at most once: pushing it again drops its old place and takes a new turn.
    Remove(name);
    qint64& next = m_nextTurn[{tier, NameGroup(name)}];
    // A group starts no earlier than the turn last served in its tier: after turn 4, a new group
    // gets 4, not 0, while one whose next is 6 gets 6.
    const qint64 turn = std::max(next, m_turnServed[tier]);
    next = turn + 1;
    const Place place{tier, turn, m_sequence++, name};
    m_order.insert(place);
    m_places.emplace(name, place);
}

void ResolveQueue::Remove(const QByteArray& name)
{
    const auto found = m_places.find(name);
    if (found == m_places.end())
        return;
    m_order.erase(found->second);
    m_places.erase(found);
}

std::optional<QByteArray> ResolveQueue::Pop()
{
    if (m_order.empty())
        return std::nullopt;
    const Place first = *m_order.begin();
    m_order.erase(m_order.begin());
    m_places.erase(first.name);
    m_turnServed[first.tier] = first.turn;
    // Nothing waits: the turns start again, so the counts stay as small as the queue.
    if (m_order.empty()) {
        m_nextTurn.clear();
        m_turnServed.clear();
    }
    return first.name;
}
