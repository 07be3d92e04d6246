/*
 * Prepares names from the network for display and finds those claimed from several addresses.
 * TerminalField starts from OneLineText's result, so tabs and line ends are already replaced when
 * it checks what is printable.
 */
#include "ui/found_server_text.h"

#include "chat/reader_safe_text.h"
#include "discovery/resolve_queue.h"

#include <set>

QString OneLineText(const QString& text)
{
    QString line = text;
    for (QChar& c : line) {
        switch (c.unicode()) {
        case u'\t':
            c = QChar(0x2409);
            break;
        case u'\n':
            c = QChar(0x240A);
            break;
        case u'\r':
            c = QChar(0x240D);
            break;
        case 0x2028: // line and paragraph separators have no pictures of their own
        case 0x2029:
            c = QChar(0x2424);
            break;
        default:
            break;
        }
    }
    // A CR LF has become two pictures by now, U+240D and U+240A. The closers are worked out from
    // the finished line, so they match what it holds.
    line = ShowControls(line);
    return line + BidiClosers(line);
}

QString TerminalField(const QString& text)
{
    const QString line = OneLineText(text);
    QString out;
    out.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        // A pair is judged as one code point, since neither half is printable alone.
        if (c.isHighSurrogate() && i + 1 < line.size() && line[i + 1].isLowSurrogate()) {
            const char32_t whole = QChar::surrogateToUcs4(c, line[i + 1]);
            if (QChar::isPrint(whole))
                out.append(QStringView(line).sliced(i, 2));
            else
                out.append(QChar::ReplacementCharacter);
            ++i;
        } else {
            // Qt counts format characters as unprintable, but the closers from OneLineText are
            // among them and must survive. A lone surrogate becomes U+FFFD.
            out.append(c.isPrint() || c.category() == QChar::Other_Format
                           ? c
                           : QChar::ReplacementCharacter);
        }
    }
    return out;
}

std::map<QString, QStringList> ClaimedAlsoBy(const std::map<QString, FoundServer>& servers)
{
    std::map<QByteArray, std::set<QString>> addressesOf;
    for (const auto& [name, server] : servers)
        addressesOf[ResolveQueue::NameGroup(name.toUtf8())].insert(server.address);
    std::map<QString, QStringList> claims;
    for (const auto& [name, server] : servers) {
        QStringList others;
        // With addresses A and B in one group, A's servers list B and B's list A; a group with a
        // single address yields no entry.
        for (const QString& address : addressesOf[ResolveQueue::NameGroup(name.toUtf8())])
            if (address != server.address)
                others.append(address);
        if (!others.isEmpty())
            claims.emplace(name, others);
    }
    return claims;
}
