#pragma once

#include <QByteArrayView>
#include <memory>

// A fixed piece of memory that text is put into from its end towards its start, so that what it
// holds reads newest first and never moves: bytes once put in stay where they are, unchanged,
// while anyone still holds the block. Its memory goes back to the system when the last holder
// lets go, so a transcript that lets old blocks go shrinks again.
class TextBlock {
public:
    // The size of most blocks; a longer text gets a block of its own.
    static constexpr qsizetype StandardCapacity = 256 * 1024;

    static std::shared_ptr<TextBlock> create(qsizetype atLeast);
    // Gives the blocks kept for reuse back to the system, for when text has stopped coming.
    static void releaseSpares();
    ~TextBlock();
    TextBlock(const TextBlock&) = delete;
    TextBlock& operator=(const TextBlock&) = delete;

    qsizetype capacity() const { return m_capacity; }
    qsizetype room() const { return m_front; }
    // The bytes held, newest first, up to the block's end.
    const char* front() const { return m_memory + m_front; }
    const char* base() const { return m_memory; }
    // Puts bytes in front of those held; there must be room for them.
    void prepend(QByteArrayView bytes);

private:
    TextBlock(char* memory, qsizetype capacity);

    char* m_memory;
    qsizetype m_capacity;
    qsizetype m_front;
};
