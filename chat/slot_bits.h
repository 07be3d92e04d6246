#pragma once

#include <QtGlobal>
#include <algorithm>
#include <bit>
#include <vector>

// A set of slot numbers, a bit each. The lowest member at or above a slot is found a word of 64
// slots at a time, from the lowest word that may hold one: members are taken out lowest first,
// round after round, so the search passes each empty word once, not once a call.
class SlotBits {
public:
    void insert(int slot)
    {
        const size_t word = size_t(slot) / 64;
        if (word >= m_words.size())
            m_words.resize(word + 1, 0);
        if ((m_words[word] & bit(slot)) == 0)
            ++m_size;
        m_words[word] |= bit(slot);
        m_firstWord = std::min(m_firstWord, word);
    }
    void erase(int slot)
    {
        const size_t word = size_t(slot) / 64;
        if (word < m_words.size() && (m_words[word] & bit(slot)) != 0) {
            m_words[word] &= ~bit(slot);
            --m_size;
        }
    }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    bool contains(int slot) const
    {
        const size_t word = size_t(slot) / 64;
        return word < m_words.size() && (m_words[word] & bit(slot)) != 0;
    }
    // The lowest member that is at least from, or -1 when there is none.
    int lowestFrom(int from)
    {
        size_t word = size_t(from) / 64;
        quint64 mask = ~quint64(0) << (from % 64);
        if (word < m_firstWord) {
            word = m_firstWord;
            mask = ~quint64(0);
        }
        for (; word < m_words.size(); ++word, mask = ~quint64(0)) {
            if (const quint64 bits = m_words[word] & mask)
                return int(word * 64) + std::countr_zero(bits);
            if (word == m_firstWord && m_words[word] == 0)
                ++m_firstWord;
        }
        return -1;
    }

private:
    static quint64 bit(int slot) { return quint64(1) << (slot % 64); }

    std::vector<quint64> m_words;
    size_t m_firstWord = 0; // no member below this word
    size_t m_size = 0;
};
