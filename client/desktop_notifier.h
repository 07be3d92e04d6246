#pragma once

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class QWidget;

// Tells the desktop about lines that arrive while the window is not active, through the
// desktop's notification service: one notification at a time, replaced by the next, clicked to
// bring the window back. Without a service nothing happens here; the window's urgency hint is
// the caller's.
class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    // Fewer would flood a lively chat; each shows the newest line, so none is missed for long.
    static constexpr int MinIntervalMs = 3000;
    // Enough for a line of chat; a notification bubble shows little more.
    static constexpr qsizetype MaxBodyLength = 200;

    explicit DesktopNotifier(QWidget* window,
                             const QDBusConnection& bus = QDBusConnection::sessionBus());

    // The entries of a block the window has just shown, newest first, without the client's
    // own echoed lines.
    void BlockShown(const QStringList& entries);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    // Called by D-Bus, which connects signals by name only.
    void notificationActionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void showPending();
    void askCapabilities();
    void serviceLost();
    void windowActivated();

    QWidget* m_window;
    QDBusConnection m_bus;
    bool m_serviceKnown = false; // its capabilities were read; false again once it is gone
    bool m_asking = false;
    bool m_bodyMarkup = false; // whether the service reads the body as markup
    uint m_shownId = 0;        // the notification on screen, which the next one replaces
    QString m_pending;         // the newest line not shown yet, held back by MinIntervalMs
    QElapsedTimer m_sinceShown;
    QTimer m_holdBack;
};
