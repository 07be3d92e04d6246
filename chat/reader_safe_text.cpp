#include "chat/reader_safe_text.h"

#include <QVarLengthArray>
#include <algorithm>
#include <iterator>

namespace {

constexpr char16_t Tab = u'\t';
constexpr char16_t LineFeed = u'\n';
constexpr char16_t CarriageReturn = u'\r';
constexpr char16_t Delete = 0x7F;
constexpr char16_t LastC1 = 0x9F;
constexpr char16_t PictureOfNul = 0x2400;
constexpr char16_t PictureOfEscape = 0x241B;
constexpr char16_t PictureOfDelete = 0x2421;
// What the bidirectional algorithm takes as a paragraph's end.
constexpr char16_t ParagraphEnds[] = {LineFeed, CarriageReturn, 0x1C, 0x1D, 0x1E, 0x85, 0x2029};
constexpr char16_t PopDirectionalFormatting = 0x202C;
constexpr char16_t PopDirectionalIsolate = 0x2069;

bool isShownAsPicture(char16_t c)
{
    // Every character of a message is looked at: printable ASCII and everything past the C1
    // controls are told apart from the rest with one comparison each.
    if (char16_t(c - 0x20) < Delete - 0x20 || c > LastC1)
        return false;
    return (c < 0x20 && c != Tab && c != LineFeed && c != CarriageReturn) || c >= Delete;
}

enum class Opened : char { Embedding, Isolate };
// Deep enough for any text a person writes without reaching for the heap.
using OpenedStack = QVarLengthArray<Opened, 32>;

// Opens what the text opens and closes what it closes, by the pairing rules of the bidirectional
// algorithm without its depth limit: an opener a reader ignores for being too deep has its
// closer ignored too.
void follow(QStringView text, OpenedStack& open)
{
    for (const QChar c : text) {
        switch (c.unicode()) {
        case 0x202A: // LRE
        case 0x202B: // RLE
        case 0x202D: // LRO
        case 0x202E: // RLO
            open.push_back(Opened::Embedding);
            break;
        case 0x2066: // LRI
        case 0x2067: // RLI
        case 0x2068: // FSI
            open.push_back(Opened::Isolate);
            break;
        case PopDirectionalFormatting:
            // It cannot reach out of an isolate.
            if (!open.empty() && open.back() == Opened::Embedding)
                open.pop_back();
            break;
        case PopDirectionalIsolate: {
            // It closes the innermost isolate and whatever was opened inside it.
            const auto isolate = std::find(open.rbegin(), open.rend(), Opened::Isolate);
            if (isolate != open.rend())
                open.erase(std::prev(isolate.base()), open.end());
            break;
        }
        default:
            break;
        }
    }
}

bool isBidiControl(char16_t c)
{
    // All of them lie in U+2000 to U+207F: one comparison for any other character.
    if ((c & 0xFF80) != 0x2000)
        return false;
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString ShowControls(const QString& text)
{
    const auto nextPicture = [&text](QString::const_iterator from) {
        return std::find_if(from, text.cend(),
                            [](QChar c) { return isShownAsPicture(c.unicode()); });
    };
    auto picture = nextPicture(text.cbegin());
    if (picture == text.cend())
        return text;
    QString shown;
    shown.reserve(text.size() + 16);
    // What lies between two controls goes over in one piece.
    for (auto from = text.cbegin(); from != text.cend(); picture = nextPicture(from)) {
        shown.append(QStringView(from, picture));
        if (picture == text.cend())
            break;
        const char16_t c = picture->unicode();
        if (c < 0x20) {
            shown.append(QChar(char16_t(PictureOfNul + c)));
        } else if (c == Delete) {
            shown.append(QChar(PictureOfDelete));
        } else {
            shown.append(QChar(PictureOfEscape));
            shown.append(QChar(char16_t(c - 0x40)));
        }
        from = picture + 1;
    }
    return shown;
}

QString BidiClosers(QStringView text)
{
    if (std::none_of(text.begin(), text.end(), [](QChar c) { return isBidiControl(c.unicode()); }))
        return {};
    // Readers start a new paragraph, where everything opened ends by itself, at different
    // characters: all at LF, some at CR, a text box at U+2029 too, a terminal not there. So what
    // is open is counted from the start and from after the last of each, and closed for all.
    QVarLengthArray<qsizetype, std::size(ParagraphEnds) + 1> starts{0};
    for (const char16_t end : ParagraphEnds) {
        const qsizetype last = text.lastIndexOf(QChar(end));
        if (last >= 0)
            starts.push_back(last + 1);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    QString closers;
    OpenedStack open;
    for (const qsizetype start : starts) {
        open.clear();
        follow(text.sliced(start), open);
        // Closers already added close for this reader too, as far as they reach.
        follow(closers, open);
        for (auto opened = open.rbegin(); opened != open.rend(); ++opened)
            closers.append(QChar(*opened == Opened::Embedding ? PopDirectionalFormatting
                                                              : PopDirectionalIsolate));
    }
    return closers;
}
