#pragma once

#include <QPlainTextEdit>

class NewestFirstText;

// A multi-line box whose text grows at its front. Putting text in costs the new text only; a
// reader at the top sees the newest lines, a reader scrolled down keeps the lines in view; the
// box keeps at most Capacity characters, older lines leave at the bottom. However much text
// comes, putting it in lays out only a few short blocks, so a flood cannot stall the caller.
// The user reads and selects in it but cannot type into it.
class NewestFirstBox : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr qsizetype Capacity = 4 * 1024 * 1024;
    // Once over Capacity the box drops its oldest lines down to about this much below it.
    static constexpr qsizetype TrimSlice = Capacity / 16;
    // Laying out a block costs more than its length, and a line without blanks far more. A line
    // longer than this goes on in further blocks of at most this many characters each, which
    // read as a line break in it.
    static constexpr qsizetype LineLimit = 2048;
    // The most that mirror() puts in at once.
    static constexpr qsizetype FloodSlice = Capacity / 16;

    explicit NewestFirstBox(QWidget* parent = nullptr);

    void prepend(const QString& text);
    // Makes the box show the newest text of source, putting in only what is new since the last
    // call; any other change made to the box since then is replaced.
    void mirror(const NewestFirstText& source);

private:
    void insertAtFront(QTextCursor& cursor, const QString& text);
    void trimToCapacity(QTextCursor& cursor);

    qsizetype m_mirroredLength = 0;
    bool m_needsRebuild = true; // at first, and after the text was changed otherwise
    bool m_changing = false;
};
