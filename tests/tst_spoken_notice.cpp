#include "ui/spoken_notice.h"

#include <QAccessible>
#include <QLineEdit>
#include <QtTest>

namespace {
// What a reader is told: each time the notice starts showing, which is when Qt tells the reader,
// its role and the name it has then.
struct Heard {
    QAccessible::Role role;
    QString name;
};

class Listener : public QObject {
public:
    QList<Heard> heard;
    QStringList names() const
    {
        QStringList names;
        for (const Heard& one : heard)
            names.append(one.name);
        return names;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(watched);
            heard.append({spoken->role(), spoken->text(QAccessible::Name)});
        }
        return QObject::eventFilter(watched, event);
    }
};

// A window with a box the user types in, as the client's Input.
struct Form {
    Form()
    {
        input = new QLineEdit(&window);
        notice = new SpokenNotice(&window);
        notice->installEventFilter(&listener);
        window.show();
        input->setFocus();
    }
    QWidget window;
    QLineEdit* input;
    SpokenNotice* notice;
    Listener listener;
};
} // namespace

class TestSpokenNotice : public QObject {
    Q_OBJECT
private slots:
    // Of a burst, the first is spoken at once and the newest once the interval is over; the
    // ones between are never spoken, so the reader is never more than one text behind.
    void burstSpeaksFirstAndNewest_data()
    {
        QTest::addColumn<QStringList>("said");
        QTest::addColumn<QStringList>("spoken");
        QTest::newRow("one") << QStringList{"bob just joined"} << QStringList{"bob just joined"};
        QTest::newRow("two") << QStringList{"bob just joined", "bob:: hi"}
                             << QStringList{"bob just joined", "bob:: hi"};
        QTest::newRow("five") << QStringList{"a:: 1", "a:: 2", "a:: 3", "a:: 4", "a:: 5"}
                              << QStringList{"a:: 1", "a:: 5"};
        QTest::newRow("empty ones are not spoken")
            << QStringList{"", "a:: 1", "", "a:: 2", ""} << QStringList{"a:: 1", "a:: 2"};
    }

    void burstSpeaksFirstAndNewest()
    {
        QFETCH(QStringList, said);
        QFETCH(QStringList, spoken);
        Form form;
        QVERIFY(QTest::qWaitForWindowActive(&form.window));
        for (const QString& text : said)
            form.notice->Say(text);
        QCOMPARE(form.listener.names().value(0),
                 spoken.first()); // at once, not a turn of the loop later
        QTRY_COMPARE(form.listener.names(), spoken);
        QTest::qWait(SpokenNotice::IntervalMs + 200);
        QCOMPARE(form.listener.names(), spoken);
        for (const Heard& one : form.listener.heard)
            QCOMPARE(one.role, QAccessible::Notification);
        // The user goes on typing where they were.
        QCOMPARE(QApplication::focusWidget(), form.input);
        QCOMPARE(form.notice->Spoken(), spoken.last());
    }

    // A text said once the interval is over is spoken at once, and a second one waits for it.
    void quietThenBurst()
    {
        Form form;
        form.notice->Say(QStringLiteral("first"));
        // Well past the interval, however busy the machine.
        QTest::qWait(2 * SpokenNotice::IntervalMs);
        form.notice->Say(QStringLiteral("second"));
        form.notice->Say(QStringLiteral("third"));
        QCOMPARE(form.listener.names(), (QStringList{"first", "second"}));
        QTRY_COMPARE(form.listener.names(), (QStringList{"first", "second", "third"}));
    }

    void longTextIsCut_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("spoken");
        const QString full(SpokenNotice::MaxLength, QLatin1Char('x'));
        QTest::newRow("at the limit") << full << full;
        QTest::newRow("over it") << full + QStringLiteral("yz") << full;
        // A character outside the BMP across the limit goes whole or not at all.
        const QString beforeLimit = full.left(SpokenNotice::MaxLength - 1);
        QTest::newRow("pair across the limit")
            << beforeLimit + QStringLiteral("\U0001F600") << beforeLimit;
    }

    void longTextIsCut()
    {
        QFETCH(QString, text);
        QFETCH(QString, spoken);
        Form form;
        form.notice->Say(text);
        QCOMPARE(form.listener.names(), QStringList{spoken});
    }

    // Nothing shows on screen, and nothing is announced before the first text.
    void takesNoRoomAndNoFocus()
    {
        Form form;
        QVERIFY(QTest::qWaitForWindowExposed(&form.window));
        QVERIFY(!form.notice->isVisible());
        QVERIFY(form.listener.heard.isEmpty());
        form.notice->Say(QStringLiteral("hello"));
        QVERIFY(form.notice->isVisible());
        QVERIFY(form.notice->size().isEmpty());
        QCOMPARE(form.notice->focusPolicy(), Qt::NoFocus);
        QCOMPARE(QApplication::focusWidget(), form.input);
    }
};

QTEST_MAIN(TestSpokenNotice)
#include "tst_spoken_notice.moc"
