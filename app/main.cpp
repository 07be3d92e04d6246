#include "app/frm_start.h"
#include "net/descriptor_limit.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    raiseOpenFileLimit();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmoor Chat"));
    auto* start = new frmStart;
    start->setAttribute(Qt::WA_DeleteOnClose);
    start->show();
    return app.exec();
}
