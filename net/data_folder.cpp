#include "net/data_folder.h"

#include <QDir>

QString UserDataFolder()
{
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    // The XDG rules have a relative path ignored, as if the variable were not set.
    const QString base = QDir::isAbsolutePath(dataHome)
                             ? dataHome
                             : QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(base + QStringLiteral("/quillmoor"));
}
