/*
 * Makes private folders and writes private files through direct system calls, because modes,
 * syncing and the choice between replacing and keeping a file need exact control. A write goes to
 * a temporary file in the target's folder, is synced, and only then gets the final name by rename
 * or link; the folder is synced last. System failures come back as texts built from errno.
 */
#include "net/private_files.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t FolderMode = 0700;
constexpr mode_t FileMode = 0600;

QString causeText(int error)
{
    return qt_error_string(error);
}

// The folder's entry for the new name is on disk too, not only the file's data.
void syncFolder(const QByteArray& folder)
{
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

QString MakePrivateFolder(const QString& path)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QStringList missing; // outermost first
    QString existing = absolute;
    // Climbs until something exists; the root is its own parent, which ends the climb. With only
    // /a there, /a/b/c leaves /a/b and /a/b/c in missing, in the order mkdir needs.
    while (!QFileInfo::exists(existing) && QFileInfo(existing).path() != existing) {
        missing.prepend(existing);
        existing = QFileInfo(existing).path();
    }
    if (!QFileInfo(existing).isDir())
        return QStringLiteral("Could not make the folder %1: %2 is not a folder")
            .arg(absolute, existing);
    for (const QString& folder : missing) {
        const QByteArray native = QFile::encodeName(folder);
        if (::mkdir(native.constData(), FolderMode) != 0) {
            // Another process may have made the folder since the check above; it is then accepted
            // with the mode it has.
            if (errno == EEXIST && QFileInfo(folder).isDir())
                continue;
            return QStringLiteral("Could not make the folder %1: %2").arg(folder, causeText(errno));
        }
        // The umask may have taken the owner's own rights away.
        if (::chmod(native.constData(), FolderMode) != 0)
            return QStringLiteral("Could not make the folder %1 private: %2")
                .arg(folder, causeText(errno));
    }
    return {};
}

PrivateFileWrite WritePrivateFile(const QString& path, const QByteArray& contents, Replace replace)
{
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(info.absoluteFilePath());
    const QByteArray folder = QFile::encodeName(info.absolutePath());
    // In the same folder as the target, since neither rename nor link works across file systems.
    // mkostemp overwrites the six X characters in place, so the array must be writable.
    QByteArray temporary = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") +
                                             info.fileName() + QStringLiteral(".XXXXXX"));

    const auto failed = [&](int error) {
        return PrivateFileWrite{PrivateFileWrite::Outcome::Failed,
                                QStringLiteral("Could not write %1: %2")
                                    .arg(info.absoluteFilePath(), causeText(error))};
    };

    // mkostemp makes the file with mode 0600; fchmod keeps it so under any umask.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return failed(errno);
    // The mode is set before any contents go in, and the sync comes before the file gets its name.
    // The first step to fail skips the rest.
    const bool written = ::fchmod(fd, FileMode) == 0 && WriteAll(fd, contents) && ::fsync(fd) == 0;
    // A write that takes zero bytes ends WriteAll without setting errno, so EIO stands in when
    // errno is zero; an error of 0 would count as success below.
    int error = written ? 0 : (errno != 0 ? errno : EIO);
    // A failed close counts too, but does not hide an earlier cause.
    if (::close(fd) != 0 && written)
        error = errno;
    if (error == 0 && replace == Replace::Allowed &&
        ::rename(temporary.constData(), target.constData()) != 0)
        error = errno;
    // A hard link takes the name only where none is: unlike rename, it never replaces.
    if (error == 0 && replace == Replace::Never &&
        ::link(temporary.constData(), target.constData()) != 0)
        error = errno;
    // After a link the file has two names and the temporary one must go; after a successful rename
    // it is already gone.
    if (error != 0 || replace == Replace::Never)
        ::unlink(temporary.constData());
    if (error == EEXIST && replace == Replace::Never)
        return {PrivateFileWrite::Outcome::AlreadyThere, {}};
    if (error != 0)
        return failed(error);
    syncFolder(folder);
    return {PrivateFileWrite::Outcome::Written, {}};
}

bool WriteAll(int fd, const QByteArray& contents)
{
    qsizetype done = 0;
    while (done < contents.size()) {
        // Goes on from what was taken: if 4096 of 10000 bytes went, the next call offers the
        // remaining 5904.
        const ssize_t written = ::write(fd, contents.constData() + done, contents.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, as retrying it could loop forever.
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}
