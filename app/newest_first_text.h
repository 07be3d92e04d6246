#pragma once

#include <QString>
#include <vector>

// A text that grows only at its front: each entry is put, followed by CR LF, in front of what
// is already there. Entries are kept in arrival order so that adding one costs only its own
// length, and the newest k characters can be read without touching the older text.
class NewestFirstText {
public:
    void add(const QString& entry);

    qsizetype length() const { return m_chronological.size(); }
    bool isEmpty() const { return m_chronological.isEmpty(); }
    qsizetype entryCount() const { return qsizetype(m_entryStarts.size()); }

    // The leading (newest) k characters of the text; k is clamped to the length.
    QString leading(qsizetype k) const;
    // The whole text, newest entry first. Costs the whole length: use leading() where it will do.
    QString text() const { return leading(length()); }

private:
    QString m_chronological;              // oldest entry first, each followed by CR LF
    std::vector<qsizetype> m_entryStarts; // where each entry begins in m_chronological
};
