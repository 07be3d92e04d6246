#pragma once

#include "net/shared_slice.h"

#include <QString>
#include <deque>
#include <memory>
#include <vector>

class TextBlock;

// A text that grows only at its front: each entry is put, followed by CR LF, in front of what
// is already there. It is held once, as it goes on the wire (UTF-8), in blocks that read newest
// first and never move, so the newest k characters are a few slices of those blocks that any
// number of connections can be sent at once without a copy. Lengths and offsets count UTF-16
// characters, as QString does. Old text can be let go: the length and every offset stay as they
// are, only what is older than the kept part can no longer be read.
class NewestFirstText {
public:
    NewestFirstText();
    ~NewestFirstText();
    // Blocks are filled in place, so two texts must never share one.
    NewestFirstText(const NewestFirstText&) = delete;
    NewestFirstText& operator=(const NewestFirstText&) = delete;
    NewestFirstText(NewestFirstText&&) noexcept;
    NewestFirstText& operator=(NewestFirstText&&) noexcept;

    void add(const QString& entry);
    // Starts again empty, as a new text would, keeping only the room of its list of blocks.
    void clear();

    qsizetype length() const { return m_length; }
    bool isEmpty() const { return m_length == 0; }
    qsizetype entryCount() const { return m_entryCount; }
    // Bytes the entries took as they are held, line ends included, since the text began: what
    // an entry cost is how much this grew by its add().
    qint64 storedBytes() const { return m_storedBytes; }
    // How many of the newest characters can still be read; the rest has been let go.
    qsizetype keptLength() const { return m_length - releasedLength(); }
    // The offset below which text has been let go (0 while nothing has been).
    qsizetype releasedLength() const;

    // The leading (newest) k characters of the text; k is clamped to the kept length.
    QString leading(qsizetype k) const;
    // The whole text still kept, newest entry first. Costs its whole length: use leading() where
    // it will do.
    QString text() const { return leading(keptLength()); }
    // leading(k) as UTF-8, newest first, in slices of the blocks that hold it. A cut inside a
    // character that takes two UTF-16 characters leaves that character out.
    SharedSlices leadingSlices(qsizetype k) const;

    // Lets go of the text older than offset (an offset as length() gave it once), in whole
    // blocks: text just older than offset may stay. The newest block always stays.
    void releaseBefore(qsizetype offset);
    // Where the oldest block kept ends: releaseBefore(offset) lets go of something only once
    // offset has reached it.
    qsizetype oldestBlockEnd() const;

private:
    struct Entry {
        qsizetype start;    // the text's length before the entry was put in
        quint32 byteOffset; // where it begins in its block
    };
    struct Chunk {
        std::shared_ptr<TextBlock> block;
        std::vector<Entry> entries; // oldest first, so from the block's end towards its start
    };

    qsizetype chunkEnd(size_t chunk) const;
    // Bytes, from the start of entry `entry` of chunk `chunk`, taking its first `characters`.
    // With `whole`, a character of which only the first half is wanted is taken; without, left.
    qsizetype prefixBytes(size_t chunk, size_t entry, qsizetype characters, bool whole) const;
    template <typename Take> void forLeading(qsizetype k, bool whole, Take take) const;

    std::deque<Chunk> m_chunks; // oldest first
    qsizetype m_length = 0;
    qsizetype m_entryCount = 0;
    qint64 m_storedBytes = 0;
};
