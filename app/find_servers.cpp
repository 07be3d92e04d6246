/*
 * Collects the servers a ServiceBrowser reports while a short event loop runs, then prints them as
 * tab-separated lines. The browser's signals add to and remove from a map keyed by server name,
 * and the loop ends at the time limit or sooner, once nothing is left to resolve.
 */
#include "app/find_servers.h"

#include "discovery/service_browser.h"
#include "ui/found_server_text.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <map>

namespace {
// Long enough for every server on the link to answer a fresh query.
constexpr int FindMs = 2000;

QString orDash(const QString& text)
{
    return text.isEmpty() ? QStringLiteral("-") : text;
}
} // namespace

// A negative client count, a TLS port of 0 and an empty key code each become a dash, so every line
// keeps its seven columns for a script to split.
QString FoundServerLine(const FoundServer& server)
{
    return QStringList{TerminalField(server.name),
                       TerminalField(server.host),
                       server.address,
                       QString::number(server.port),
                       server.clients < 0 ? QStringLiteral("-") : QString::number(server.clients),
                       server.tlsPort == 0 ? QStringLiteral("-") : QString::number(server.tlsPort),
                       orDash(server.keyCode)}
        .join(QLatin1Char('\t'));
}

int runFindServers()
{
    ServiceBrowser browser;
    // Keyed by name, so a server resolved again replaces its earlier entry instead of being
    // printed twice, and the lines come out sorted by name.
    std::map<QString, FoundServer> found;
    QObject::connect(&browser, &ServiceBrowser::Resolved, &browser,
                     [&found](const FoundServer& server) { found[server.name] = server; });
    QObject::connect(&browser, &ServiceBrowser::Lost, &browser,
                     [&found](const QString& name) { found.erase(name); });
    if (!browser.Start()) {
        std::fprintf(stderr,
                     "quillmoor: cannot look for servers: no Avahi daemon can be reached (%s). "
                     "Start avahi-daemon, or connect to the server's address directly.\n",
                     qPrintable(browser.Error()));
        return 1;
    }
    // Done early once the daemon has told everything it knew and each of it has resolved.
    bool allForNow = false;
    const auto finishIfDone = [&] {
        if (allForNow && browser.PendingResolves() == 0)
            QCoreApplication::quit();
    };
    QObject::connect(&browser, &ServiceBrowser::AllForNow, &browser, [&] {
        allForNow = true;
        finishIfDone();
    });
    // Queued, so the check runs from the event loop after the browser has finished emitting the
    // signal, not in the middle of its work.
    QObject::connect(&browser, &ServiceBrowser::Resolved, &browser, finishIfDone,
                     Qt::QueuedConnection);
    QObject::connect(&browser, &ServiceBrowser::Lost, &browser, finishIfDone, Qt::QueuedConnection);
    // Ends the search even if a resolve stays pending; what was found by then is still printed.
    QTimer::singleShot(FindMs, &browser, &QCoreApplication::quit);
    QCoreApplication::exec();

    for (const auto& [name, server] : found)
        std::puts(FoundServerLine(server).toUtf8().constData());
    return 0;
}
