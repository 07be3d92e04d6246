#include "app/desktop_identity.h"
#include "app/frm_start.h"
#include "net/descriptor_limit.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    applyDesktopIdentity();
    QApplication::setApplicationName(QStringLiteral("Quillmoor Chat"));
    auto* start = new frmStart;
    start->setAttribute(Qt::WA_DeleteOnClose);
    start->show();
    const int exitCode = app.exec();
    // The last window closed and asked to be deleted; let it go, and its sockets with it,
    // while the socket layer can still let their queued text out.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return exitCode;
}
