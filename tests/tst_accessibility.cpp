#include "support/window_fixture.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

// What a screen reader learns about each control, and how the keyboard walks each window.
class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    void init() { QVERIFY(m_listener.port() > 0); }

    void spokenNames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QAccessible::Role>("role");

        const auto row = [](const char* window, const char* control, const char* name,
                            QAccessible::Role role) {
            QTest::addRow("%s %s", window, control)
                << QString::fromLatin1(window) << QString::fromLatin1(control)
                << QString::fromLatin1(name) << role;
        };
        row("start", "cmdClient", "Client", QAccessible::Button);
        row("start", "cmdServer", "Server", QAccessible::Button);
        row("start", "txtIPAddress", "IPAddress", QAccessible::EditableText);
        row("start", "Label1", "IPAddress", QAccessible::StaticText);
        row("start", "Label2", "Port", QAccessible::StaticText);
        row("start", "txtPort", "Port", QAccessible::EditableText);

        row("server", "txtServerLog", "Server Log", QAccessible::EditableText);
        row("server", "cmdClose", "Close", QAccessible::Button);
        row("server", "txtTotalIncoming", "Chat Session", QAccessible::EditableText);
        row("server", "Label1", "Server Log", QAccessible::StaticText);
        row("server", "Label2", "Chat Session", QAccessible::StaticText);
        row("server", "lblActiveConnections", "0 Active Connections", QAccessible::StaticText);

        row("client", "txtOutput", "Session", QAccessible::EditableText);
        row("client", "txtInput", "Input", QAccessible::EditableText);
        row("client", "Label1", "Input", QAccessible::StaticText);
        row("client", "Label2", "Session", QAccessible::StaticText);
        row("client", "cmdSend", "Send", QAccessible::Button);
        row("client", "cmdClose", "Close", QAccessible::Button);
        row("client", "cmdConnect", "Connect", QAccessible::Button);
    }

    void spokenNames()
    {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(QString, name);
        QFETCH(QAccessible::Role, role);

        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        auto* widget = form->findChild<QWidget*>(control);
        QVERIFY(widget);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(widget);
        QVERIFY(spoken);
        QCOMPARE(spoken->text(QAccessible::Name), name);
        QCOMPARE(spoken->role(), role);
        // The reader reaches the control by walking down from the window.
        QCOMPARE(spoken->parent(), QAccessible::queryAccessibleInterface(form.get()));
    }

    // Every control a reader can reach has a name: a box added without a label would be
    // announced as a bare "edit".
    void noNamelessControls_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("start") << QStringLiteral("start");
        QTest::newRow("server") << QStringLiteral("server");
        QTest::newRow("client") << QStringLiteral("client");
    }

    void noNamelessControls()
    {
        QFETCH(QString, window);
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        QAccessibleInterface* top = QAccessible::queryAccessibleInterface(form.get());
        QVERIFY(top);
        QVERIFY(top->childCount() >= 6);
        for (int i = 0; i < top->childCount(); ++i) {
            QAccessibleInterface* child = top->child(i);
            QVERIFY(child);
            QVERIFY2(!child->text(QAccessible::Name).isEmpty(),
                     qPrintable(child->object()->objectName()));
        }
    }

    void tabOrder_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QStringList>("order"); // the first holds the focus at opening

        QTest::newRow("start") << QStringLiteral("start")
                               << QStringList{"cmdClient", "cmdServer", "txtIPAddress", "txtPort"};
        QTest::newRow("server") << QStringLiteral("server")
                                << QStringList{"txtServerLog", "cmdClose", "txtTotalIncoming"};
        QTest::newRow("client") << QStringLiteral("client")
                                << QStringList{"txtOutput", "txtInput", "cmdSend", "cmdClose",
                                               "cmdConnect"};
    }

    void tabOrder()
    {
        QFETCH(QString, window);
        QFETCH(QStringList, order);

        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QCOMPARE(focusName(), order.first());

        // Round the window with Tab and back with Shift+Tab; the labels never take the focus.
        const qsizetype count = order.size();
        for (qsizetype step = 1; step <= count; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(focusName(), order.at(step % count));
        }
        for (qsizetype step = 1; step <= count; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            QCOMPARE(focusName(), order.at((count - step) % count));
        }
    }

    // Alt and the underlined letter presses a button; Ctrl+Q closes the window as Close does.
    void mnemonics_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QChar>("letter");
        const auto row = [](const char* window, const char* control, char letter) {
            QTest::addRow("%s %s", window, control)
                << QString::fromLatin1(window) << QString::fromLatin1(control)
                << QChar::fromLatin1(letter);
        };
        row("start", "cmdClient", 'C');
        row("start", "cmdServer", 'S');
        row("server", "cmdClose", 'C');
        row("client", "cmdSend", 'S');
        row("client", "cmdConnect", 'O');
        row("client", "cmdClose", 'L');
    }

    void mnemonics()
    {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(QChar, letter);
        const QWidgetList before = QApplication::topLevelWidgets();
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto* button = form->findChild<QAbstractButton*>(control);
        QVERIFY(button);
        const QKeySequence key(Qt::ALT | Qt::Key(letter.unicode()));
        // No other button of the window answers to the same key.
        for (QAbstractButton* other : form->findChildren<QAbstractButton*>())
            QCOMPARE(QKeySequence::mnemonic(other->text()) == key, other == button);
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        QTest::keyClick(form->windowHandle(), Qt::Key(letter.unicode()), Qt::AltModifier);
        QTRY_COMPARE(clicked.size(), 1);
        // A role button opened a window of its own; it goes with the test. Hidden ones, such as
        // the start window's list of servers, belong to the form and go with it.
        for (QWidget* opened : QApplication::topLevelWidgets())
            if (!before.contains(opened) && opened != form.get() && opened->isVisible())
                delete opened;
    }

    void ctrlQCloses_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("start") << QStringLiteral("start");
        QTest::newRow("server") << QStringLiteral("server");
        QTest::newRow("client") << QStringLiteral("client");
    }

    void ctrlQCloses()
    {
        QFETCH(QString, window);
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        QTest::keySequence(form->windowHandle(), QKeySequence(Qt::CTRL | Qt::Key_Q));
        QTRY_VERIFY(!form->isVisible());
    }

private:
    static QString focusName()
    {
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->objectName() : QStringLiteral("(none)");
    }

    SilentListener m_listener;
};

QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
