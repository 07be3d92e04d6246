#pragma once

#include <QByteArray>
#include <QString>

// Folders and files only their owner may read, written whole or not at all.

// Makes the folder and any missing parents, each new one with mode 0700. Empty on success,
// otherwise a text naming the folder and the cause.
QString MakePrivateFolder(const QString& path);

// Writes all of contents to the descriptor, again after an interrupted or partial write. False
// when the system refused (errno then says why).
bool WriteAll(int fd, const QByteArray& contents);

struct PrivateFileWrite {
    enum class Outcome {
        Written,
        AlreadyThere, // the file existed and was not to be replaced; it is untouched
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    QString error; // names the file and the cause; empty unless Failed
};

enum class Replace { Never, Allowed };

// Writes the file through a temporary one beside it, mode 0600 from its first byte whatever the
// umask, synced to disk before it takes the file's name: a crash leaves the old file or the new
// one, never a piece. With Replace::Never an existing file is kept, even one made meanwhile by
// another process.
PrivateFileWrite WritePrivateFile(const QString& path, const QByteArray& contents, Replace replace);
