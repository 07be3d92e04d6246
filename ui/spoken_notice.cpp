/*
 * Each text becomes the accessible name of an empty-sized widget that is hidden and shown again.
 * Say speaks at once or parks the text in m_waiting while the timer runs; the timeout speaks what
 * is parked, which restarts the timer.
 */
#include "ui/spoken_notice.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QTimer>
#include <utility>

namespace {
QAccessibleInterface* notificationFactory(const QString& className, QObject* object)
{
    // Null leaves other classes to Qt's other factories, and the check makes the cast below valid.
    if (className != QLatin1String(SpokenNotice::staticMetaObject.className()))
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
}
} // namespace

SpokenNotice::SpokenNotice(QWidget* parent) : QWidget(parent), m_interval(new QTimer(this))
{
    // The static runs once, so further notices don't install the factory again.
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(notificationFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);
    setObjectName(QStringLiteral("spokenNotice"));
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setGeometry(0, 0, 0, 0);
    // Shown first by the first text; shown before, a reader would announce it empty.
    hide();
    m_interval->setSingleShot(true);
    m_interval->setInterval(IntervalMs);
    connect(m_interval, &QTimer::timeout, this, [this] {
        // The exchange empties m_waiting, or the next timeout would repeat the text.
        if (!m_waiting.isEmpty())
            speak(std::exchange(m_waiting, {}));
    });
}

void SpokenNotice::Say(const QString& text)
{
    if (text.isEmpty())
        return;
    if (m_interval->isActive())
        m_waiting = text;
    else
        speak(text);
}

void SpokenNotice::speak(const QString& text)
{
    QString spoken = text.left(MaxLength);
    // If unit 1000 is the first half of a surrogate pair, its second half was cut off, so 999
    // units remain. Callers pass no empty text, which back() needs.
    if (spoken.size() < text.size() && spoken.back().isHighSurrogate())
        spoken.chop(1);
    setAccessibleName(spoken);
    // The reader speaks a notification as it starts showing: show it anew.
    hide();
    show();
    m_interval->start();
}
