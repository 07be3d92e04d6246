#include "ui/newest_first_box.h"

#include "chat/newest_first_text.h"

#include <QScrollBar>
#include <QTextBlock>
#include <vector>

namespace {
// Marks a block that goes on with the line of the block before it (see LineLimit).
constexpr int ContinuesLine = 1;

bool isLineBreak(QChar c)
{
    // As the document takes them: the last two mark frames.
    return c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QChar::ParagraphSeparator ||
           c == QChar(0xFDD0) || c == QChar(0xFDD1);
}
} // namespace

NewestFirstBox::NewestFirstBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
    // The box shows what happened; a reader still moves through it and selects with the keys.
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Word-wrapping a long line without blanks would take minutes to lay out.
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves on through the window, as in every other box, rather than typing a tab.
    setTabChangesFocus(true);
    connect(document(), &QTextDocument::contentsChange, this, [this] {
        if (!m_changing)
            m_needsRebuild = true;
    });
}

void NewestFirstBox::prepend(const QString& text)
{
    if (text.isEmpty())
        return;
    QScrollBar* bar = verticalScrollBar();
    const bool atTop = bar->value() == bar->minimum();
    const QTextBlock top = firstVisibleBlock();
    const int topBlock = top.blockNumber();
    const int lineInTopBlock = bar->value() - top.firstLineNumber();
    const int blocksBefore = document()->blockCount();

    m_changing = true;
    // Inside an edit block the cursor does not lay out the blocks it is moved to.
    QTextCursor cursor(document());
    cursor.beginEditBlock();
    insertAtFront(cursor, text);
    trimToCapacity(cursor);
    cursor.endEditBlock();
    m_changing = false;

    if (atTop) {
        bar->setValue(bar->minimum());
    } else {
        const int added = document()->blockCount() - blocksBefore;
        const QTextBlock sameTop = document()->findBlockByNumber(topBlock + added);
        if (sameTop.isValid())
            bar->setValue(sameTop.firstLineNumber() + lineInTopBlock);
    }
}

void NewestFirstBox::insertAtFront(QTextCursor& cursor, const QString& text)
{
    // Where one of the text's own lines goes on past LineLimit characters, a block of its own
    // continues it, so that no block takes long to lay out.
    QString shown;
    shown.reserve(text.size() + text.size() / LineLimit + 1);
    std::vector<bool> continues{false}; // for each block put in: whether it goes on with a line
    qsizetype documentLength = 0;       // CR LF makes one break in the document
    qsizetype lineLength = 0;
    // Beyond Capacity characters the text could only be trimmed away again.
    for (qsizetype i = 0; i < text.size() && documentLength < Capacity;) {
        const QChar c = text[i];
        if (isLineBreak(c)) {
            shown += c;
            ++i;
            if (c == QLatin1Char('\r') && i < text.size() && text[i] == QLatin1Char('\n'))
                continue;
            ++documentLength;
            continues.push_back(false);
            lineLength = 0;
            continue;
        }
        if (lineLength >= LineLimit && !c.isLowSurrogate()) {
            shown += QChar(QChar::ParagraphSeparator);
            ++documentLength;
            continues.push_back(true);
            lineLength = 0;
        }
        // The run up to the next line break or to where this line is full goes in at once.
        const qsizetype room =
            qMax<qsizetype>(1, qMin(LineLimit - lineLength, Capacity - documentLength));
        qsizetype end = i + 1;
        while (end < text.size() && end - i < room && !isLineBreak(text[end]))
            ++end;
        shown += QStringView(text).sliced(i, end - i);
        documentLength += end - i;
        lineLength += end - i;
        i = end;
    }
    // The text's last line runs into the line at the top; a break between them keeps that
    // block short too, and the old line then begins a block again.
    const QTextBlock oldTop = document()->firstBlock();
    const int oldTopState = oldTop.userState();
    if (lineLength > 0 && lineLength + oldTop.length() - 1 > LineLimit) {
        shown += QChar(QChar::ParagraphSeparator);
        ++documentLength;
        continues.push_back(false);
    }

    cursor.setPosition(0);
    cursor.insertText(shown);
    QTextBlock block = document()->firstBlock();
    for (std::size_t i = 0; i < continues.size() && block.isValid(); ++i, block = block.next())
        block.setUserState(continues[i] ? ContinuesLine : -1);
    QTextBlock oldTopNow = document()->findBlock(int(documentLength));
    if (oldTopNow.position() == documentLength)
        oldTopNow.setUserState(oldTopState);
}

void NewestFirstBox::mirror(const NewestFirstText& source)
{
    const qsizetype added = source.length() - m_mirroredLength;
    // Under a flood the box starts afresh from the newest FloodSlice characters, so that one
    // call never puts in more than that. What was shown before goes: kept, it would sit right
    // under them as if nothing had come in between.
    const bool flooded = added > FloodSlice;
    if (m_needsRebuild || flooded) {
        m_changing = true;
        const int value = verticalScrollBar()->value();
        const qsizetype wanted = m_needsRebuild ? Capacity : FloodSlice;
        QString newest = source.leading(wanted);
        if (source.length() > wanted) {
            const qsizetype lastLineEnd = newest.lastIndexOf(QLatin1Char('\n'));
            if (lastLineEnd > 0)
                newest.truncate(lastLineEnd + 1);
        }
        setPlainText(QString());
        QTextCursor cursor(document());
        cursor.beginEditBlock();
        insertAtFront(cursor, newest);
        cursor.endEditBlock();
        verticalScrollBar()->setValue(m_needsRebuild ? value : 0);
        m_changing = false;
        m_needsRebuild = false;
    } else if (added > 0) {
        prepend(source.leading(added));
    }
    m_mirroredLength = source.length();
}

void NewestFirstBox::trimToCapacity(QTextCursor& cursor)
{
    const int end = document()->characterCount() - 1; // the count includes a final separator
    if (end <= Capacity)
        return;
    // Cutting one line for every line put in would make each prepend at the cap edit the
    // document twice; cutting a slice below the cap at once makes the second edit rare. The cut
    // goes where a line of the text begins, never inside one but for a line longer than the cap.
    int cut = 0;
    for (const qsizetype keep : {Capacity - TrimSlice, Capacity}) {
        QTextBlock block = document()->findBlock(int(keep));
        while (block.isValid() && block.position() > 0 && block.userState() == ContinuesLine)
            block = block.previous();
        if (block.isValid() && block.position() > 0) {
            cut = block.position();
            break;
        }
    }
    if (cut == 0)
        cut = int(Capacity);
    cursor.setPosition(cut);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}
