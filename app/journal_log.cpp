/*
 * Tells whether a descriptor leads to systemd's journal, and gives log lines the priority the
 * journal files them by.
 */
#include "app/journal_log.h"

#include <QByteArray>
#include <QList>
#include <sys/stat.h>

bool isJournalStream(int fd)
{
    const QList<QByteArray> names = qgetenv("JOURNAL_STREAM").split(':');
    if (names.size() != 2)
        return false;
    bool deviceRead = false;
    bool inodeRead = false;
    const qulonglong device = names[0].toULongLong(&deviceRead);
    const qulonglong inode = names[1].toULongLong(&inodeRead);
    // The variable can outlive a redirection, so the descriptor's own device and inode must match
    // it too.
    struct stat status {};
    return deviceRead && inodeRead && ::fstat(fd, &status) == 0 &&
           qulonglong(status.st_dev) == device && qulonglong(status.st_ino) == inode;
}

QString journalPrefix(LogPriority priority)
{
    return QStringLiteral("<%1>").arg(int(priority));
}

LogPriority serverLogPriority(const QString& entry)
{
    // Matches the opening words of the server's log entries; reword one there and it drops to Info
    // here.
    for (const QLatin1StringView warning :
         {QLatin1StringView("Socket error on "), QLatin1StringView("Connection refused"),
          QLatin1StringView("Not announced on the network"), QLatin1StringView("TLS is off")})
        if (entry.startsWith(warning))
            return LogPriority::Warning;
    return LogPriority::Info;
}
