#pragma once

#include <QtGlobal>
#include <limits>

class NewestFirstText;
class SlotTable;

// When the transcript lets go of old text, and when the process gives back to the system what a
// busy time left in it. Text every connected client has been sent goes, but for the newest part
// a window's boxes may still read back.
class TranscriptRelease {
public:
    // Ticks between two looks: finding out what nobody needs looks at every slot.
    static constexpr int TicksBetweenReleases = 10;
    static constexpr qsizetype KeepWholeTranscript = std::numeric_limits<qsizetype>::max();

    TranscriptRelease(NewestFirstText& transcript, const SlotTable& table);

    // Characters of the newest transcript kept whatever the clients have been sent.
    void setNewestKept(qsizetype characters) { m_newestKept = characters; }
    // One tick: every TicksBetweenReleases, what can go goes.
    void Tick();

private:
    void releaseTranscript();
    void settleWhenQuiet();

    NewestFirstText& m_transcript;
    const SlotTable& m_slots;
    qsizetype m_newestKept = 0;
    int m_ticksSinceRelease = 0;
    qint64 m_storedAtLastLook = 0;
    bool m_settled = true;
};
