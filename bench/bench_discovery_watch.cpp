// Watches the network as the start window's list does, for bench_discovery.sh: prints
// "found <ms since the epoch> <name>" when a server resolves and its host answers for it, and
// "lost <ms> <name>" when it leaves. Ends after the given seconds (default 600).
#include "discovery/service_browser.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QTimer>
#include <cstdio>

namespace {
void print(const char* what, const QString& name)
{
    std::printf("%s %lld %s\n", what, QDateTime::currentMSecsSinceEpoch(),
                name.toUtf8().constData());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? QByteArray(argv[1]).toInt() : 600;
    ServiceBrowser browser;
    QObject::connect(&browser, &ServiceBrowser::Resolved, &browser,
                     [](const FoundServer& server) { print("found", server.name); });
    QObject::connect(&browser, &ServiceBrowser::Lost, &browser,
                     [](const QString& name) { print("lost", name); });
    if (!browser.Start()) {
        std::fprintf(stderr, "no Avahi daemon: %s\n", qPrintable(browser.Error()));
        return 1;
    }
    QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
    return app.exec();
}
