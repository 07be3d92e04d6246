#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The lines sent on one connection whose echo has not come back from the server yet: what may
// not have arrived if the connection fails. The server shows every line back in the blocks it
// sends, the first as "<handle> just joined" and the others as "<handle>:: <line>", in the
// order it took them; but it frames nothing, so one message it took may hold two lines sent
// close together, or a piece of a long one. Echoes are therefore matched as text against the
// front of what was sent, never line by line. Only whole entries count: one cut short, by a
// read or by the connection ending, waits for its line end, so that a piece of an echo never
// passes for more of it.
class SentLines {
public:
    // A line handed to the connection; an empty one never reaches the wire and is not kept.
    void sent(const QString& line);
    // A block as it came from the server, newest entry first, each ending in CR LF. Returns
    // its entries that are not echoes of ours, newest first.
    QStringList arrived(const QString& block);
    // Everything not yet echoed, as it went on the wire; forgets it.
    QString takeUnechoed();
    bool isEmpty() const { return m_unechoed.isEmpty(); }
    void clear();

private:
    bool takeEcho(const QString& entry);
    void forget(qsizetype characters);
    QString wholeEntries(const QString& block);

    QString m_unechoed;
    QList<qsizetype> m_lineEnds; // where each line ends in m_unechoed
    QString m_handle;            // as the server knows us; empty until our join is seen
    // Entries not matched yet, oldest first. A block the network split may be shown as two,
    // newer part first, so an echo can come before the one it follows.
    QStringList m_unmatched;
    QString m_unfinished; // the start of an entry whose line end has not come yet
    // An unfinished entry grown longer than any echo of ours could be: the rest of it, up to its
    // line end, is skipped rather than kept.
    bool m_skippingEntry = false;
};
