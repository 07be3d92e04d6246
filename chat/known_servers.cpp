/*
 * Keeps a text file that ties a server's name and port to the hash of its key. Nothing but the
 * path is held in memory: each question reads the file afresh, so an edit made by hand counts from
 * the next call. Lookup, LineFor, LineForName and Remember share find, which parses line by line
 * through entryOf and stops at the first match. NameKey is applied to the name asked for and to
 * the name in each line, so both are compared in one form. Remember searches and appends through a
 * single locked descriptor.
 */
#include "chat/known_servers.h"

#include "net/data_folder.h"
#include "net/key_code.h"
#include "net/private_files.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr qsizetype HashSize = 32;

// What a new file starts with, for whoever opens it to see why a server is refused.
constexpr char Heading[] =
    "# Servers this client has met: name, chat port, and the hash of the key each showed first.\n"
    "# A server that shows another key is refused until its line here is removed.\n";

// Made only by entryOf, once all three fields have parsed, so find never sees the defaults.
struct Entry {
    QString name; // as NameKey gives it
    quint16 port = 0;
    QByteArray hash;
};

// An IPv6 address in one spelling, whichever the user typed; a zone after '%' stays as it is.
QString canonicalIpv6(const QString& address)
{
    // Without a zone indexOf gives -1, and left(-1) is the whole address.
    const qsizetype zone = address.indexOf(QLatin1Char('%'));
    const QByteArray bare = address.left(zone).toLatin1();
    in6_addr parsed{};
    if (inet_pton(AF_INET6, bare.constData(), &parsed) != 1)
        return address;
    std::array<char, INET6_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET6, &parsed, text.data(), text.size()) == nullptr)
        return address;
    // For example "fe80:0::1%eth0" comes back as "fe80::1%eth0".
    return QString::fromLatin1(text.data()) + (zone < 0 ? QString() : address.mid(zone));
}

std::optional<quint16> portOf(QStringView text)
{
    // Five digits reach 99999 at most, so toUInt cannot overflow before the range is checked.
    if (text.isEmpty() || text.size() > 5)
        return std::nullopt;
    for (const QChar digit : text) {
        // Tested by hand because toUInt would also take a sign, as in "+443". Leading zeros pass:
        // "00443" is 443.
        if (digit < u'0' || digit > u'9')
            return std::nullopt;
    }
    const uint port = text.toUInt();
    if (port == 0 || port > 65535)
        return std::nullopt;
    return quint16(port);
}

std::optional<Entry> entryOf(const QString& line)
{
    // Runs of spaces and tabs count as one separator. A blank line gives one empty field, and a
    // note after the hash gives a fourth, so both lines are ignored.
    const QStringList fields = line.simplified().split(QLatin1Char(' '));
    if (fields.size() != 3 || fields[0].startsWith(QLatin1Char('#')))
        return std::nullopt;
    const QString name = KnownServers::NameKey(fields[0]);
    const std::optional<quint16> port = portOf(fields[1]);
    const std::optional<QByteArray> hash = ParsePinText(fields[2]);
    if (name.isEmpty() || !port || !hash)
        return std::nullopt;
    return Entry{name, *port, *hash};
}

QString lineText(const QString& name, quint16 port, const QByteArray& hash)
{
    return QStringLiteral("%1 %2 %3").arg(name).arg(port).arg(PinText(hash));
}

// The first line for the server in the file's contents; on any port when port is 0.
std::optional<std::pair<KnownServers::Line, QByteArray>> find(const QByteArray& contents,
                                                              const QString& name, quint16 port)
{
    const QString key = KnownServers::NameKey(name);
    if (key.isEmpty())
        return std::nullopt;
    const QList<QByteArray> lines = contents.split('\n');
    for (qsizetype index = 0; index < lines.size(); ++index) {
        QByteArray raw = lines[index];
        // Removed for the sake of the quoted text; the parsing would drop it as white space
        // anyway.
        if (raw.endsWith('\r'))
            raw.chop(1);
        const QString text = QString::fromUtf8(raw);
        const std::optional<Entry> entry = entryOf(text);
        // The index runs over comments and blank lines too, so the number is the one a text editor
        // shows.
        if (entry && entry->name == key && (port == 0 || entry->port == port))
            return std::pair{KnownServers::Line{int(index) + 1, text}, entry->hash};
    }
    return std::nullopt;
}

// Nothing, for a file that is missing or cannot be read.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The whole file through a descriptor opened for appending, from its start.
bool readDescriptor(int fd, QByteArray* contents)
{
    std::array<char, 8192> buffer{};
    off_t offset = 0;
    for (;;) {
        // Reads at an explicit offset, and a short read just moves that offset on until 0 marks
        // the end. On failure errno is left for the caller to report.
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        contents->append(buffer.data(), got);
        offset += got;
    }
}

} // namespace

QString KnownServers::DefaultPath()
{
    return UserDataFolder() + QStringLiteral("/known_servers");
}

QString KnownServers::NameKey(const QString& name)
{
    QString key = name.trimmed().toLower();
    if (key.isEmpty() || key.startsWith(QLatin1Char('#')))
        return {};
    // White space inside the name would split it into more fields, and entryOf would then ignore
    // the line.
    for (const QChar character : key) {
        if (character.isSpace() || character.category() == QChar::Other_Control)
            return {};
    }
    if (key.startsWith(QLatin1Char('[')) && key.endsWith(QLatin1Char(']')))
        key = key.sliced(1, key.size() - 2);
    // A colon is taken to mean IPv6: "0:0:0:0:0:0:0:1" becomes "[::1]". A name with a colon that
    // does not parse as an address is bracketed as it stands.
    if (key.contains(QLatin1Char(':')))
        return QLatin1Char('[') + canonicalIpv6(key) + QLatin1Char(']');
    return key;
}

KnownServers::KnownServers(QString path) : m_path(std::move(path)) {}

std::optional<QByteArray> KnownServers::Lookup(const QString& name, quint16 port) const
{
    const auto found = find(readFile(m_path), name, port);
    return found ? std::optional(found->second) : std::nullopt;
}

std::optional<KnownServers::Line> KnownServers::LineFor(const QString& name, quint16 port) const
{
    const auto found = find(readFile(m_path), name, port);
    return found ? std::optional(found->first) : std::nullopt;
}

std::optional<KnownServers::Line> KnownServers::LineForName(const QString& name) const
{
    // Port 0 makes find match on the name alone; it cannot be mistaken for a real entry, since
    // portOf refuses 0.
    const auto found = find(readFile(m_path), name, 0);
    return found ? std::optional(found->first) : std::nullopt;
}

bool KnownServers::Unreadable() const
{
    QFile file(m_path);
    return file.exists() && !file.open(QIODevice::ReadOnly);
}

KnownServers::Remembered KnownServers::Remember(const QString& name, quint16 port,
                                                const QByteArray& sha256)
{
    using Outcome = Remembered::Outcome;
    const QString key = NameKey(name);
    if (key.isEmpty())
        return {Outcome::Failed,
                QStringLiteral("\"%1\" is not a server name %2 can keep").arg(name, m_path)};
    // Port 0 means any port to find, and portOf would skip a line that had it.
    if (port == 0 || sha256.size() != HashSize)
        return {Outcome::Failed,
                QStringLiteral("Not a port and SHA-256 hash to keep in %1").arg(m_path)};
    if (QString error = MakePrivateFolder(QFileInfo(m_path).absolutePath()); !error.isEmpty())
        return {Outcome::Failed, error};

    const auto failed = [this](int error) {
        return Remembered{
            Outcome::Failed,
            QStringLiteral("Could not add to %1: %2").arg(m_path, qt_error_string(error))};
    };
    // The mode applies only when the file is created; an existing file keeps its own. Reading and
    // appending share the descriptor because the lock belongs to it.
    const int fd = ::open(QFile::encodeName(m_path).constData(),
                          O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failed(errno);
    // Held until the descriptor closes: another client reads and adds only after this one.
    int lockResult = 0;
    // Waits for as long as another client holds the lock; a signal only restarts the wait.
    do
        lockResult = ::flock(fd, LOCK_EX);
    while (lockResult != 0 && errno == EINTR);
    QByteArray contents;
    if (lockResult != 0 || !readDescriptor(fd, &contents)) {
        // Built before close, which may change errno.
        const Remembered result = failed(errno);
        ::close(fd);
        return result;
    }

    // Searches what was read under the lock, so a line another client added just before is seen.
    // The same name on another port does not count as known.
    if (const auto found = find(contents, key, port)) {
        ::close(fd);
        return {found->second == sha256 ? Outcome::AlreadyKnown : Outcome::KnownWithAnotherKey, {}};
    }

    QByteArray addition;
    if (contents.isEmpty())
        addition = Heading;
    else if (!contents.endsWith('\n'))
        addition = "\n"; // the user's last line stays a line of its own
    addition += lineText(key, port, sha256).toUtf8() + '\n';
    // Added is reported only after fsync succeeds; a failed fsync is undone like a failed write,
    // by cutting the file back to the length read under the lock.
    const bool written = WriteAll(fd, addition) && ::fsync(fd) == 0;
    // Saved now, as ftruncate and close may overwrite errno; EIO stands in when the failure left
    // it at 0.
    const int writeError = written ? 0 : (errno != 0 ? errno : EIO);
    // A piece of a line would be a garbled line: take it back off.
    const bool restored = written || ::ftruncate(fd, off_t(contents.size())) == 0;
    ::close(fd);
    if (!written) {
        Remembered result = failed(writeError);
        if (!restored)
            result.error += QStringLiteral("; a piece of the line may be left at its end");
        return result;
    }
    return {Outcome::Added, {}};
}
