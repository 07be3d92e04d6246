/*
 * Compares the key hash a server shows with the one listed for its name and port. A match passes
 * silently, a missing entry is written, and a different key ends in a refusal with an error text.
 * The plain-text methods search the same list by name alone, the second wording the refusal that
 * the first one decides.
 */
#include "chat/server_trust.h"

#include "net/key_code.h"

#include <utility>

namespace {
QString lineQuoted(const KnownServers::Line& line, const QString& path)
{
    // Path and text go in with one call, so a percent marker inside the path is not filled with
    // the text.
    return QStringLiteral("line %1 of %2 (\"%3\")").arg(line.number).arg(path, line.text);
}
} // namespace

ServerTrust::ServerTrust(KnownServers known) : m_known(std::move(known)) {}

ServerTrust::Judgement ServerTrust::Judge(const QString& name, quint16 port,
                                          const QByteArray& sha256)
{
    using Outcome = KnownServers::Remembered::Outcome;
    const std::optional<QByteArray> known = m_known.Lookup(name, port);
    if (known && *known == sha256)
        return {Verdict::Known, {}};
    if (!known) {
        const KnownServers::Remembered remembered = m_known.Remember(name, port, sha256);
        // AlreadyKnown can follow a lookup that found nothing when another client writes the entry
        // in between; it counts as first contact. An outcome handled neither here nor below falls
        // through to Replaced.
        if (remembered.outcome == Outcome::Added || remembered.outcome == Outcome::AlreadyKnown)
            return {Verdict::Pinned, {}};
        if (remembered.outcome == Outcome::Failed) {
            // The connection is encrypted all the same; what is lost is telling a replaced key
            // next time, and the user is told so.
            return {Verdict::NotRemembered,
                    QStringLiteral("Error: The server's key (key code %1) could not be "
                                   "remembered: %2. This connection is encrypted, but a "
                                   "server showing another key next time will not be noticed "
                                   "until the file can be written.")
                        .arg(KeyCode(sha256), remembered.error)};
        }
    }
    // Known with another key, or another client has just added a line with another key.
    const std::optional<QByteArray> kept = known ? known : m_known.Lookup(name, port);
    const std::optional<KnownServers::Line> line = m_known.LineFor(name, port);
    // With no line to quote, the message names the file alone.
    const QString where = line ? lineQuoted(*line, m_known.Path()) : m_known.Path();
    return {Verdict::Replaced,
            QStringLiteral("Error: The server at %1, port %2 shows another key than the one "
                           "known for it: key code %3, where %4 was known. Nothing was sent "
                           "and the connection is closed. If its key was replaced on purpose, "
                           "check the new code with whoever runs it, then remove %5 and press "
                           "Connect.")
                .arg(name)
                .arg(port)
                .arg(KeyCode(sha256), kept ? KeyCode(*kept) : QStringLiteral("another"), where)};
}

bool ServerTrust::MayUsePlainText(const QString& name) const
{
    // The port plays no part: a line for the name on port 5000 rules out plain text on 6000 too.
    return !m_known.Unreadable() && !m_known.LineForName(name);
}

QString ServerTrust::NoTlsAnswerLine(const QString& name, quint16 tlsPort) const
{
    // Expects that MayUsePlainText has refused this name: finding no line is taken to mean that
    // the list is unreadable.
    const std::optional<KnownServers::Line> line = m_known.LineForName(name);
    const QString why =
        line ? QStringLiteral("%1 is known to use encryption, by %2")
                   .arg(name, lineQuoted(*line, m_known.Path()))
             : QStringLiteral("%1 cannot be read, so %2 may be known to use encryption")
                   .arg(m_known.Path(), name);
    return QStringLiteral("Error: %1, but nothing answers on its TLS port %2, so nothing is sent "
                          "to it in plain text. Check that the server runs with encryption and "
                          "that no firewall blocks port %2.")
        .arg(why)
        .arg(tlsPort);
}
