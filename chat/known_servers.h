#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The servers this client has met and the key each showed the first time, so that a server
// showing another key later is refused: trust on first use, as ssh's known_hosts.
//
// One line a server, "<name> <port> sha256:<64 hex digits>", where the name is as typed or as
// announced, in lower case, an IPv6 address in brackets ("[fe80::1%eth0]"), and the port is the
// chat port the user sees and types, not the TLS port beside it: a line then reads as what the
// user connected to. Lines starting with '#', blank lines and lines that are none of these are
// kept as they are and ignored; the list only ever grows by lines added at its end, so a line
// the user wrote is never lost.
class KnownServers {
public:
    struct Line {
        int number = 0; // from 1
        QString text;   // as the file has it, without its line end
    };

    struct Remembered {
        enum class Outcome {
            Added,
            AlreadyKnown,        // with this key: nothing to add
            KnownWithAnotherKey, // the line there stays, and nothing is added
            Failed,
        };
        Outcome outcome = Outcome::Failed;
        QString error; // names the file and the cause; empty unless Failed
    };

    // $XDG_DATA_HOME/quillmoor/known_servers (net/data_folder.h).
    static QString DefaultPath();
    // The name as a line carries it; empty for a name no line can carry (blank, or with a space
    // or control character in it, or starting with '#').
    static QString NameKey(const QString& name);

    explicit KnownServers(QString path = DefaultPath());
    QString Path() const { return m_path; }

    // The key hash (SHA-256) known for the server; nothing when it has no line, or when the
    // file is missing or unreadable. The first line for a server counts.
    std::optional<QByteArray> Lookup(const QString& name, quint16 port) const;
    // The server's line, to quote where its key is refused, so the user knows which to remove.
    std::optional<Line> LineFor(const QString& name, quint16 port) const;
    // The first line for the name on any port: a server known there is never spoken to in
    // plain text, whichever port the user types.
    std::optional<Line> LineForName(const QString& name) const;
    // Whether the file is there and cannot be read, so that who is known cannot be told.
    bool Unreadable() const;
    // Adds a line for the server at the end of the file, made with its folder where missing,
    // unless one is there already; under a lock, so that two clients adding at once both keep
    // their lines and never both add one for the same server.
    Remembered Remember(const QString& name, quint16 port, const QByteArray& sha256);

private:
    QString m_path;
};
