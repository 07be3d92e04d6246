#pragma once

#include <QString>
#include <QWidget>

class QTimer;

// Text that a screen reader speaks while the focus stays where the user is typing. Readers
// such as Orca speak a notification as it appears, so each text shows this notification anew,
// the text as its name; it takes no room on screen and never the focus. Of a burst, the first
// text is spoken at once and then the newest at most once every IntervalMs: only the newest
// waits, so the reader never falls behind the chat.
class SpokenNotice : public QWidget {
    Q_OBJECT
public:
    static constexpr int IntervalMs = 1000;
    // More would keep the reader busy for minutes; the box shows the whole text.
    static constexpr qsizetype MaxLength = 1000;

    explicit SpokenNotice(QWidget* parent);

    void Say(const QString& text);
    // The text the reader was last given, as it was given.
    QString Spoken() const { return accessibleName(); }

private:
    void speak(const QString& text);

    QTimer* m_interval; // running while the last text is less than IntervalMs old
    QString m_waiting;  // the newest text said since then, or empty
};
