// The client's newest-first box, given what arbitrary reads decode to, as a client gets them:
// it shows every text put in, newest first, with line breaks put in and nothing else changed,
// keeps its lines within the line limit, and once over its cap keeps the newest text.
//
// Input: a sequence of reads, each a header byte then up to 127 bytes; the header's low seven
// bits give the read's length (the input may end sooner), its high bit says the client's reader
// has scrolled to the bottom before that read's text is shown.

#include "fuzz/fuzz_check.h"
#include "net/wire_decoder.h"
#include "ui/newest_first_box.h"

#include <QApplication>
#include <QFont>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <vector>

namespace {

struct Read {
    QByteArrayView bytes;
    bool scrolledDown = false;
};

std::vector<Read> splitReads(const std::uint8_t* data, std::size_t size)
{
    std::vector<Read> reads;
    const auto* bytes = reinterpret_cast<const char*>(data);
    std::size_t at = 0;
    while (at < size) {
        const std::uint8_t header = data[at++];
        const std::size_t length = std::min<std::size_t>(header & 0x7F, size - at);
        reads.push_back({QByteArrayView(bytes + at, qsizetype(length)), (header & 0x80) != 0});
        at += length;
    }
    return reads;
}

// The document's raw text after inserting text at one go: each line break, whatever its kind
// (CR LF counts as one), becomes a paragraph separator.
QString asDocumentText(const QString& text)
{
    QString raw;
    raw.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n')
            continue; // the LF that follows makes the one break
        const bool lineBreak = c == u'\r' || c == u'\n' || c == QChar::ParagraphSeparator ||
                               c == 0xFDD0 || c == 0xFDD1; // the last two mark frames
        raw += lineBreak ? QChar(QChar::ParagraphSeparator) : text[i];
    }
    return raw;
}

QString documentText(const NewestFirstBox& box)
{
    return box.document()->toRawText();
}

// The box breaks a line longer than its LineLimit into further blocks, and the line it is given
// last from the line already at its top, so what it shows is the given text with paragraph
// separators put in and nothing else. Returns how much of expected the shown text holds, or -1
// if the shown text differs from it otherwise.
qsizetype matchWithAddedBreaks(const QString& shown, QStringView expected)
{
    qsizetype matched = 0;
    for (const QChar c : shown) {
        if (matched < expected.size() && c == expected[matched])
            ++matched;
        else if (c != QChar::ParagraphSeparator)
            return -1;
    }
    return matched;
}

// A surrogate pair is never split, so a block may end one past the limit.
bool blocksWithinLineLimit(const NewestFirstBox& box)
{
    for (QTextBlock block = box.document()->begin(); block.isValid(); block = block.next()) {
        if (block.length() - 1 > NewestFirstBox::LineLimit + 1)
            return false;
    }
    return true;
}

qsizetype documentLength(const NewestFirstBox& box)
{
    return box.document()->characterCount() - 1; // the count includes a final separator
}

void prependAsReader(NewestFirstBox& box, const QString& text, bool scrolledDown)
{
    if (scrolledDown)
        box.verticalScrollBar()->setValue(box.verticalScrollBar()->maximum());
    box.prepend(text);
}

// The client's box, emptied for each input: it shows every arrival, newest first.
NewestFirstBox* gBox = nullptr;

void checkBox(const std::vector<Read>& reads, const std::vector<QString>& arrivals)
{
    gBox->clear();
    QString expected;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const bool scrolledDown = i < reads.size() && reads[i].scrolledDown;
        prependAsReader(*gBox, arrivals[i], scrolledDown);
        expected.prepend(asDocumentText(arrivals[i]));
    }
    CHECK(matchWithAddedBreaks(documentText(*gBox), expected) == expected.size());
    CHECK(blocksWithinLineLimit(*gBox));
}

// A second box is never emptied: reaching its cap takes megabytes, more than any one input
// holds. It must stay within the cap and show the newest part of everything put in, which is
// kept here as pieces, newest first, and only as far back as the box can reach. Each put costs
// about as much at the cap whatever its length, so an input's arrivals go in as one text. A
// failure here may need the run's earlier inputs, not only the saved one, to show again.
NewestFirstBox* gCappedBox = nullptr;
std::deque<QString> gCappedPieces;
qsizetype gCappedPiecesLength = 0;

void checkCappedBox(const std::vector<Read>& reads, const std::vector<QString>& arrivals)
{
    QString text;
    for (const QString& arrival : arrivals)
        text.prepend(arrival);
    if (text.isEmpty())
        return;
    const qsizetype before = documentLength(*gCappedBox);
    const QString piece = asDocumentText(text);
    prependAsReader(*gCappedBox, text, !reads.empty() && reads.front().scrolledDown);
    const qsizetype after = documentLength(*gCappedBox);
    CHECK(after <= NewestFirstBox::Capacity);

    gCappedPieces.push_front(piece);
    gCappedPiecesLength += piece.size();
    while (gCappedPiecesLength - gCappedPieces.back().size() > NewestFirstBox::Capacity) {
        gCappedPiecesLength -= gCappedPieces.back().size();
        gCappedPieces.pop_back();
    }
    if (after >= before + piece.size()) // added breaks only add, so nothing was trimmed
        return;
    // Reading the whole box costs megabytes, so only after a trim, where it can go wrong.
    const QString shown = documentText(*gCappedBox);
    QString newest;
    newest.reserve(gCappedPiecesLength);
    for (const QString& piece : gCappedPieces) {
        if (newest.size() >= shown.size())
            break;
        newest += piece;
    }
    CHECK(!shown.isEmpty());
    CHECK(matchWithAddedBreaks(shown, newest) >= 0);
    CHECK(blocksWithinLineLimit(*gCappedBox));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    // Random text is mostly characters that no installed font has, and the search of every
    // fallback font for each of them would take most of the run. The boxes' text does not
    // depend on which font draws it.
    QFont font = QApplication::font();
    font.setStyleStrategy(QFont::NoFontMerging);
    QApplication::setFont(font);

    // Shown, so that lines wrap at a real width and scrolling has somewhere to go.
    gBox = new NewestFirstBox;
    gBox->resize(400, 120);
    gBox->show();
    gCappedBox = new NewestFirstBox;
    gCappedBox->resize(400, 120);
    // Filled to just below the cap, so that trimming starts within the first inputs.
    QString filler;
    for (int line = 0; filler.size() < NewestFirstBox::Capacity - 4096; ++line)
        filler += QStringLiteral("filler line %1\r\n").arg(line);
    gCappedBox->prepend(filler);
    gCappedPieces.push_front(asDocumentText(filler));
    gCappedPiecesLength = gCappedPieces.front().size();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<Read> reads = splitReads(data, size);
    // A read that yields no text raises no arrival; what finish() gives arrives last.
    WireDecoder decoder;
    std::vector<QString> arrivals;
    std::vector<Read> arrivalReads;
    for (std::size_t i = 0; i <= reads.size(); ++i) {
        const QString text = i < reads.size() ? decoder.decode(reads[i].bytes) : decoder.finish();
        if (text.isEmpty())
            continue;
        arrivals.push_back(text);
        arrivalReads.push_back(i < reads.size() ? reads[i] : Read{});
    }
    checkBox(arrivalReads, arrivals);
    checkCappedBox(arrivalReads, arrivals);
    return 0;
}
