#pragma once

#include <QByteArray>
#include <map>
#include <optional>
#include <set>
#include <tuple>

// The order in which services seen are resolved, when only a few resolves may be open at once:
// the services of this machine first, then those that answered before, then the rest, and among
// these one of each name in turn (a name and its " #2", " #3"... are one name), so that a host
// that announces thousands of services delays another's by one turn of each, not by thousands.
// Those set aside for a crowded address come last.
class ResolveQueue {
public:
    enum class Tier { Local, Known, Other, Crowded };

    // Queued again where it already waits: moved to its new place.
    void Push(const QByteArray& name, Tier tier);
    void Remove(const QByteArray& name);
    std::optional<QByteArray> Pop();
    qsizetype Size() const { return qsizetype(m_places.size()); }

    // The name without the " #N" that Avahi adds to a name taken already.
    static QByteArray NameGroup(const QByteArray& name);

private:
    struct Place {
        Tier tier;
        qint64 turn;     // how many of its group were queued before it in this tier
        qint64 sequence; // unique: it alone orders two of one turn
        QByteArray name;
        bool operator<(const Place& other) const
        {
            return std::tie(tier, turn, sequence) <
                   std::tie(other.tier, other.turn, other.sequence);
        }
    };

    std::set<Place> m_order;
    std::map<QByteArray, Place> m_places;
    // The next turn of each group in each tier; a group that comes late starts at the turn
    // being served, not ahead of the groups that waited.
    std::map<std::pair<Tier, QByteArray>, qint64> m_nextTurn;
    std::map<Tier, qint64> m_turnServed;
    qint64 m_sequence = 0;
};
