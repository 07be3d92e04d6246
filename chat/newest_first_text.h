#pragma once

#include <QString>
#include <vector>

// A text that grows only at its front: each entry is put, followed by CR LF, in front of what
// is already there. Entries are kept in arrival order so that adding one costs only its own
// length, and the newest k characters can be read without touching the older text.
class NewestFirstText {
public:
    // Entries are stored in blocks of this many characters that are never reallocated, so an
    // add never copies earlier text, however long the transcript. A longer entry gets a block
    // of its own.
    static constexpr qsizetype ChunkCapacity = 16 * 1024;

    void add(const QString& entry);

    qsizetype length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    qsizetype entryCount() const { return m_entryCount; }

    // The leading (newest) k characters of the text; k is clamped to the length.
    QString leading(qsizetype k) const;
    // The whole text, newest entry first. Costs the whole length: use leading() where it will do.
    QString text() const { return leading(length()); }

private:
    struct Chunk {
        QString text;                // entries, oldest first, each followed by CR LF
        std::vector<quint32> starts; // where each entry begins in text
    };

    std::vector<Chunk> m_chunks; // oldest first
    qsizetype m_length = 0;
    qsizetype m_entryCount = 0;
};
