#include "chat/transcript_release.h"

#include "chat/newest_first_text.h"
#include "chat/slot_table.h"
#include "chat/text_block.h"

#include <malloc.h>
#include <utility>

TranscriptRelease::TranscriptRelease(NewestFirstText& transcript, const SlotTable& table)
    : m_transcript(transcript), m_slots(table)
{
}

void TranscriptRelease::Tick()
{
    if (++m_ticksSinceRelease < TicksBetweenReleases)
        return;
    m_ticksSinceRelease = 0;
    releaseTranscript();
    settleWhenQuiet();
}

// Once nothing has been said for a while, what the busy time left in the process goes back to the
// system: the blocks kept for a transcript that grows fast, and the heap's free pages, which the
// heap keeps for itself after large texts have passed through.
void TranscriptRelease::settleWhenQuiet()
{
    const qint64 stored = m_transcript.storedBytes();
    const bool quiet = stored == m_storedAtLastLook;
    m_storedAtLastLook = stored;
    if (!quiet) {
        m_settled = false;
        return;
    }
    if (std::exchange(m_settled, true))
        return;
    TextBlock::releaseSpares();
    malloc_trim(0);
}

void TranscriptRelease::releaseTranscript()
{
    const qsizetype length = m_transcript.length();
    qsizetype floor = m_newestKept >= length ? 0 : length - m_newestKept;
    // Most ticks nothing could go, and the slots need not be looked at.
    if (floor < m_transcript.oldestBlockEnd())
        return;
    for (int slot = 1; slot <= m_slots.count() && floor > 0; ++slot)
        if (m_slots.state(slot) == SocketState::Connected)
            floor = qMin(floor, m_slots.LastSent(slot));
    // Text already queued for a client stays held by its write until the client has taken it.
    const qsizetype kept = m_transcript.keptLength();
    m_transcript.releaseBefore(floor);
    // The blocks go back to the system as they are let go; what a flood passed through on its way
    // in (read buffers, entries as they were made) stays in the heap's free lists unless given
    // back.
    if (m_transcript.keptLength() != kept)
        malloc_trim(0);
}
