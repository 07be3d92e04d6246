#include "app/newest_first_box.h"

#include "app/newest_first_text.h"

#include <QScrollBar>
#include <QTextBlock>

NewestFirstBox::NewestFirstBox(QWidget* parent) : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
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
    QTextCursor cursor(document());
    cursor.insertText(text);
    trimToCapacity();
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

void NewestFirstBox::mirror(const NewestFirstText& source)
{
    if (m_needsRebuild) {
        m_changing = true;
        const int value = verticalScrollBar()->value();
        QString newest = source.leading(Capacity);
        if (source.length() > Capacity) {
            const qsizetype lastLineEnd = newest.lastIndexOf(QLatin1Char('\n'));
            if (lastLineEnd > 0)
                newest.truncate(lastLineEnd + 1);
        }
        setPlainText(newest);
        verticalScrollBar()->setValue(value);
        m_changing = false;
        m_needsRebuild = false;
    } else if (source.length() > m_mirroredLength) {
        prepend(source.leading(source.length() - m_mirroredLength));
    }
    m_mirroredLength = source.length();
}

void NewestFirstBox::trimToCapacity()
{
    if (document()->characterCount() - 1 <= Capacity) // the count includes a final separator
        return;
    // Cutting one line for every line put in would make each prepend at the cap edit the
    // document twice; cutting a slice below the cap at once makes the second edit rare.
    QTextCursor cursor(document());
    for (const qsizetype keep : {Capacity - TrimSlice, Capacity}) {
        cursor.setPosition(int(keep));
        cursor.movePosition(QTextCursor::StartOfBlock);
        if (cursor.position() > 0)
            break;
    }
    if (cursor.position() == 0)
        cursor.setPosition(int(Capacity));
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}
