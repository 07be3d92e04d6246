/*
 * Sends the newest line from others to the desktop's notification service over D-Bus while the
 * window is inactive. BlockShown puts the line in m_pending, and showPending sends it, holds it
 * back on a timer or first asks for the service's capabilities; the timer and the capabilities
 * answer both lead back to showPending. The reply to a sent notification sets m_shownId, which
 * later replaces or closes that notification and picks out the signals that concern it.
 */
#include "client/desktop_notifier.h"

#include "chat/protocol_texts.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace {
const QString Service = QStringLiteral("org.freedesktop.Notifications");
const QString Path = QStringLiteral("/org/freedesktop/Notifications");
const QString Interface = QStringLiteral("org.freedesktop.Notifications");
// The action a notification service invokes when the notification itself is clicked.
const QString DefaultAction = QStringLiteral("default");

QDBusMessage call(const QString& method)
{
    return QDBusMessage::createMethodCall(Service, Path, Interface, method);
}

// Plain text on one line: a bubble shows line ends and control characters badly or not at all.
QString bodyFor(const QString& entry)
{
    QString body = entry;
    for (QChar& c : body)
        if (c.category() == QChar::Other_Control || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = QLatin1Char(' ');
    // Trimmed after the replacement, so a line end at either end vanishes. A line of control
    // characters alone becomes empty, and showPending then shows nothing.
    body = body.trimmed();
    if (body.size() > DesktopNotifier::MaxBodyLength) {
        // The ellipsis takes one of the 200 places. From 250 characters 199 are kept, or 198 when
        // the 199th is the first half of a surrogate pair, which must not be cut.
        qsizetype kept = DesktopNotifier::MaxBodyLength - 1;
        if (body.at(kept - 1).isHighSurrogate())
            --kept;
        body = body.first(kept) + QChar(0x2026);
    }
    return body;
}
} // namespace

DesktopNotifier::DesktopNotifier(QWidget* window, const QDBusConnection& bus)
    : QObject(window), m_window(window), m_bus(bus)
{
    m_holdBack.setSingleShot(true);
    connect(&m_holdBack, &QTimer::timeout, this, &DesktopNotifier::showPending);
    m_window->installEventFilter(this);
    if (!m_bus.isConnected())
        return;
    m_bus.connect(Service, Path, Interface, QStringLiteral("ActionInvoked"), this,
                  SLOT(notificationActionInvoked(uint, QString)));
    m_bus.connect(Service, Path, Interface, QStringLiteral("NotificationClosed"), this,
                  SLOT(notificationClosed(uint, uint)));
}

void DesktopNotifier::BlockShown(const QStringList& entries)
{
    if (m_window->isActiveWindow())
        return;
    // The welcome is the server's greeting, not anyone's line.
    for (const QString& entry : entries) {
        // Entries come newest first, so the first one that is not the welcome replaces any older
        // line still held back.
        if (entry != Protocol::WelcomeText) {
            m_pending = bodyFor(entry);
            showPending();
            return;
        }
    }
}

void DesktopNotifier::showPending()
{
    if (m_pending.isEmpty() || !m_bus.isConnected())
        return;
    if (m_window->isActiveWindow()) {
        m_pending.clear();
        return;
    }
    if (m_sinceShown.isValid() && m_sinceShown.elapsed() < MinIntervalMs) {
        if (!m_holdBack.isActive())
            m_holdBack.start(int(MinIntervalMs - m_sinceShown.elapsed()));
        return;
    }
    if (!m_serviceKnown) {
        askCapabilities(); // its answer comes back here
        return;
    }

    const QString name = QGuiApplication::applicationDisplayName();
    const QString id = QGuiApplication::desktopFileName();
    QVariantMap hints{{QStringLiteral("category"), QStringLiteral("im.received")}};
    if (!id.isEmpty())
        hints.insert(QStringLiteral("desktop-entry"), id);
    QDBusMessage notify = call(QStringLiteral("Notify"));
    // An m_shownId of 0 opens a new notification; any other value replaces that one. The final -1
    // leaves the display time to the service.
    notify << name << m_shownId << id << name
           << (m_bodyMarkup ? m_pending.toHtmlEscaped() : m_pending)
           << QStringList{DefaultAction, tr("Show")} << hints << -1;
    m_pending.clear();
    m_sinceShown.start();
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(notify), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        if (reply.isError())
            serviceLost();
        else
            m_shownId = reply.value();
    });
}

// Whether the body may hold markup is the service's choice; escaped text then shows as typed.
void DesktopNotifier::askCapabilities()
{
    // One question at a time: lines arriving meanwhile only replace m_pending, and the answer
    // shows the newest.
    if (m_asking)
        return;
    m_asking = true;
    auto* watcher =
        new QDBusPendingCallWatcher(m_bus.asyncCall(call(QStringLiteral("GetCapabilities"))), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_asking = false;
        const QDBusPendingReply<QStringList> reply = *watcher;
        if (reply.isError()) {
            // No service: the window's urgency hint is all there is. One that starts later is
            // asked again with the next line.
            m_pending.clear();
            return;
        }
        m_serviceKnown = true;
        m_bodyMarkup = reply.value().contains(QStringLiteral("body-markup"));
        // Goes through every check again, since the window may have become active during the wait.
        showPending();
    });
}

void DesktopNotifier::serviceLost()
{
    // The next line asks for capabilities again, as another service may answer by then, to which
    // the old id means nothing.
    m_serviceKnown = false;
    m_shownId = 0;
}

bool DesktopNotifier::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_window && event->type() == QEvent::WindowActivate)
        windowActivated();
    return QObject::eventFilter(watched, event);
}

// Back in the window, the user sees every line there: what was held back is no longer news.
void DesktopNotifier::windowActivated()
{
    m_holdBack.stop();
    m_pending.clear();
    if (m_shownId == 0)
        return;
    QDBusMessage close = call(QStringLiteral("CloseNotification"));
    close << std::exchange(m_shownId, 0);
    m_bus.asyncCall(close);
}

void DesktopNotifier::notificationActionInvoked(uint id, const QString& action)
{
    // Signals about other programs' notifications may arrive here too. The test for 0 keeps an id
    // of 0 from matching when nothing is shown.
    if (id == 0 || id != m_shownId || action != DefaultAction)
        return;
    // Clears only the minimized flag, so a maximized window comes back maximized.
    m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void DesktopNotifier::notificationClosed(uint id, uint)
{
    // The next line then opens a new notification.
    if (id == m_shownId)
        m_shownId = 0;
}
