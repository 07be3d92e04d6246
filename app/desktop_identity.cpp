#include "app/desktop_identity.h"

#include <QDir>
#include <QGuiApplication>
#include <QIcon>
#include <QString>

void applyDesktopIdentity()
{
    const QString id = QStringLiteral("io.github.quillmoor.Chat");
    QGuiApplication::setDesktopFileName(id);
    // The resource holds the icon theme's sizes, rendered from the same SVG; each window
    // takes the nearest one.
    QIcon icon;
    const QDir sizes(QStringLiteral(":/") + id);
    for (const QString& name : sizes.entryList(QDir::Files))
        icon.addFile(sizes.filePath(name));
    QGuiApplication::setWindowIcon(icon);
}
