/*
 * Checks the three windows through Qt's accessibility interfaces and simulated keys, the way a
 * screen reader and a keyboard user meet them. Most tests are table-driven: a _data function names
 * a window, openWindow builds it, and the test finds controls by object name and compares name,
 * role, state or focus. The tests of the client's connection build frmClient directly, against a
 * ScriptedServer, so that the test decides what the peer sends and when it goes away. Tests that
 * press keys first show the window and wait for it to become active, since focus depends on that.
 */
#include "support/scripted_server.h"
#include "support/window_fixture.h"
#include "support/wire_texts.h"
#include "ui/spoken_notice.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

namespace {
// The texts a reader is given by a window's notice, each as the notice starts showing, which is
// when Qt tells the reader.
class NoticeListener : public QObject {
public:
    // Without a SpokenNotice under the window nothing is filtered and heard stays empty, so a test
    // checks listening() first.
    explicit NoticeListener(QWidget* window) : m_notice(window->findChild<SpokenNotice*>())
    {
        if (m_notice)
            m_notice->installEventFilter(this);
    }
    bool listening() const { return m_notice; }
    QStringList heard;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show) {
            QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(watched);
            // Only the Notification role counts, so a text shown under another role does not reach
            // heard.
            if (spoken->role() == QAccessible::Notification)
                heard.append(spoken->text(QAccessible::Name));
        }
        // The notice is watched, not altered: the base filter lets the event through, so the
        // notice still shows.
        return QObject::eventFilter(watched, event);
    }

private:
    SpokenNotice* m_notice;
};
} // namespace

// What a screen reader learns about each control, and how the keyboard walks each window.
class TestAccessibility : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test row; without a port the client window would have nowhere to connect.
    void init() { QVERIFY(m_listener.port() > 0); }

    void spokenNames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QAccessible::Role>("role");

        // Names the row after window and control, so a failure reads like "client cmdSend".
        const auto row = [](const char* window, const char* control, const char* name,
                            QAccessible::Role role) {
            QTest::addRow("%s %s", window, control)
                << QString::fromLatin1(window) << QString::fromLatin1(control)
                << QString::fromLatin1(name) << role;
        };
        // The names carry no ampersand, although the mnemonics test finds a letter marked in the
        // buttons' text: Qt strips the mark for a reader.
        row("start", "cmdClient", "Client", QAccessible::Button);
        row("start", "cmdServer", "Server", QAccessible::Button);
        // A box and its label share the spoken name and differ in role: txtIPAddress is editable
        // text, Label1 static text.
        row("start", "txtIPAddress", "IPAddress", QAccessible::EditableText);
        row("start", "Label1", "IPAddress", QAccessible::StaticText);
        row("start", "Label2", "Port", QAccessible::StaticText);
        row("start", "txtPort", "Port", QAccessible::EditableText);

        row("server", "txtServerLog", "Server Log", QAccessible::EditableText);
        row("server", "cmdClose", "Close", QAccessible::Button);
        row("server", "txtTotalIncoming", "Chat Session", QAccessible::EditableText);
        row("server", "Label1", "Server Log", QAccessible::StaticText);
        row("server", "Label2", "Chat Session", QAccessible::StaticText);
        // The count is part of the name, and nobody has connected to a window just opened.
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

        // The window is not shown here: names, roles and parents must be right before it is
        // visible.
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
        // The floor keeps an empty tree from passing with nothing to loop over; spokenNames lists
        // six controls for the start and server windows and seven for the client.
        QVERIFY(top->childCount() >= 6);
        for (int i = 0; i < top->childCount(); ++i) {
            QAccessibleInterface* child = top->child(i);
            QVERIFY(child);
            // The object name goes into the failure message, since the spoken name is empty just
            // then.
            QVERIFY2(!child->text(QAccessible::Name).isEmpty(),
                     qPrintable(child->object()->objectName()));
        }
    }

    // The boxes that show what happened are read-only to a reader and to the keyboard, and
    // still take the focus and a selection by keyboard; the boxes the user fills are not.
    void readOnlyOutput_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("server log") << "server"
                                    << "txtServerLog" << true;
        QTest::newRow("chat session") << "server"
                                      << "txtTotalIncoming" << true;
        QTest::newRow("session") << "client"
                                 << "txtOutput" << true;
        QTest::newRow("input") << "client"
                               << "txtInput" << false;
        QTest::newRow("address") << "start"
                                 << "txtIPAddress" << false;
        QTest::newRow("port") << "start"
                              << "txtPort" << false;
    }

    void readOnlyOutput()
    {
        QFETCH(QString, window);
        QFETCH(QString, control);
        QFETCH(bool, readOnly);
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto* widget = form->findChild<QWidget*>(control);
        QVERIFY(widget);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(widget);
        // The two states are checked as opposites: txtOutput must report read-only and not
        // editable, txtInput the reverse.
        QCOMPARE(bool(spoken->state().readOnly), readOnly);
        QCOMPARE(bool(spoken->state().editable), !readOnly);
        QVERIFY(spoken->state().focusable);
        QAccessibleTextInterface* text = spoken->textInterface();
        QVERIFY(text);

        widget->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), widget);
        // A control that is not a QPlainTextEdit is taken for a QLineEdit without a check, so a
        // new row must name one of the two.
        if (auto* box = qobject_cast<QPlainTextEdit*>(widget))
            box->setPlainText(QStringLiteral("first line\nsecond line"));
        else
            static_cast<QLineEdit*>(widget)->setText(QStringLiteral("first line"));
        const QString before = text->text(0, text->characterCount());
        // To the start of the text: Ctrl+Home in a box, Home in a line.
        const auto toStart = [widget] {
            // Both keys are sent whatever the control is; where the first has already reached the
            // start, the second changes nothing.
            QTest::keyClick(widget, Qt::Key_Home, Qt::ControlModifier);
            QTest::keyClick(widget, Qt::Key_Home);
        };
        toStart();
        QTest::keyClicks(widget, QStringLiteral("typed"));
        // The text must be unchanged exactly when the control is read-only: for txtInput the
        // typing goes in, the comparison gives false, and false is its readOnly value.
        QCOMPARE(text->text(0, text->characterCount()) == before, readOnly);
        // A reader selects with the keyboard as in any box.
        toStart();
        // Shift+End stops at the end of the line, so a box's second line stays out of the
        // selection.
        QTest::keyClick(widget, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(text->selectionCount(), 1);
        int start = -1;
        int end = -1;
        text->selection(0, &start, &end);
        // Where typing is allowed, the typed word went in ahead of the first line, so the
        // selection reads "typedfirst line" there.
        QCOMPARE(text->text(start, end),
                 readOnly ? QStringLiteral("first line") : QStringLiteral("typedfirst line"));
    }

    // A reader finds each window as an application's window, named by its caption.
    void windowsAreFrames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::addColumn<QString>("caption");
        QTest::newRow("start") << "start"
                               << "Quillmoor Chat";
        QTest::newRow("server") << "server"
                                << "Quillmoor Chat Server";
        QTest::newRow("client") << "client"
                                << "Quillmoor Chat Client";
    }

    void windowsAreFrames()
    {
        QFETCH(QString, window);
        QFETCH(QString, caption);
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(form.get());
        QCOMPARE(spoken->role(), QAccessible::Window);
        QCOMPARE(spoken->text(QAccessible::Name), caption);
        // The controls are no windows.
        QCOMPARE(QAccessible::queryAccessibleInterface(form->findChildren<QPushButton*>().first())
                     ->role(),
                 QAccessible::Button);
    }

    // The client window's description says whether it is connected, and to which server.
    void clientDescribesItsConnection_data()
    {
        // The peer word steers the test body: "refusing" changes the port, "closes", "reconnect"
        // and "close" act once connected, and "listening" does nothing more.
        QTest::addColumn<QString>("peer");
        QTest::addColumn<QString>("shown"); // %1 the port
        QTest::newRow("listening") << "listening"
                                   << "Connected to 127.0.0.1:%1, not encrypted";
        QTest::newRow("refusing") << "refusing"
                                  << "Not connected";
        QTest::newRow("closes") << "closes"
                                << "Not connected";
        QTest::newRow("Connect pressed") << "reconnect"
                                         << "Connected to 127.0.0.1:%1, not encrypted";
        QTest::newRow("Close pressed") << "close"
                                       << "Not connected";
    }

    void clientDescribesItsConnection()
    {
        QFETCH(QString, peer);
        QFETCH(QString, shown);
        ScriptedServer server;
        Loopback::RefusingPort refusing;
        const int port = peer == "refusing" ? refusing.port() : server.port();
        QVERIFY(port > 0);
        frmClient client(QStringLiteral("127.0.0.1"), quint16(port), &SocketControl::Make);
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&client);
        // Compared at once rather than with QTRY, since the connecting text gives way as soon as
        // the outcome is known.
        QCOMPARE(spoken->text(QAccessible::Description),
                 QStringLiteral("Connecting to 127.0.0.1:%1").arg(port));
        // On the refusing row the client never dials the scripted server, so only the other rows
        // wait for a peer and pass through the connected text.
        if (peer != "refusing") {
            QTRY_VERIFY(server.hasPeer());
            QTRY_COMPARE(spoken->text(QAccessible::Description),
                         QStringLiteral("Connected to 127.0.0.1:%1, not encrypted").arg(port));
        }
        if (peer == "closes") {
            server.dropPeer();
        } else if (peer == "reconnect") {
            client.findChild<QPushButton*>("cmdConnect")->click();
            // The click is handled before click() returns, so the description must say connecting
            // again before the event loop can bring the new connection up.
            QCOMPARE(spoken->text(QAccessible::Description),
                     QStringLiteral("Connecting to 127.0.0.1:%1").arg(port));
        } else if (peer == "close") {
            client.findChild<QPushButton*>("cmdClose")->click();
        }
        QTRY_COMPARE(spoken->text(QAccessible::Description), shown.arg(port));
    }

    // While the user stays in Input, each entry the client shows is given to the reader: the
    // welcome, what the others say, who comes and goes, errors; the user's own lines are not
    // given back to them.
    void clientSpeaksEntriesWhileTyping()
    {
        ScriptedServer server;
        QVERIFY(server.port() > 0);
        frmClient client(QStringLiteral("127.0.0.1"), quint16(server.port()), &SocketControl::Make);
        client.show();
        QVERIFY(QTest::qWaitForWindowActive(&client));
        // Set up before the server sends anything, so that not even the welcome is missed.
        NoticeListener listener(&client);
        QVERIFY(listener.listening());
        // The focus starts on txtOutput, as tabOrder checks, so one Tab reaches Input.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* input = client.findChild<QWidget*>("txtInput");
        QCOMPARE(QApplication::focusWidget(), input);

        QTRY_VERIFY(server.hasPeer());
        QVERIFY(server.send(Wire::welcome()));
        QTRY_COMPARE(listener.heard, QStringList{Protocol::WelcomeText});
        QTest::keyClicks(input, QStringLiteral("alice"));
        QTest::keyClick(input, Qt::Key_Return);
        QTRY_COMPARE(server.received(), QByteArray("alice"));
        QVERIFY(server.send(Wire::block({Wire::joined("alice")})));
        // QTRY cannot wait for something not to happen, so the test sits out the notice interval
        // with 200 ms to spare; heard must then still hold just the welcome, without alice's own
        // entry.
        QTest::qWait(SpokenNotice::IntervalMs + 200);
        QCOMPARE(listener.heard, QStringList{Protocol::WelcomeText});

        const QStringList others{Wire::joined("bob"), Wire::said("bob", "hello"),
                                 Wire::left("bob")};
        QStringList expected{Protocol::WelcomeText};
        // One entry at a time, each waited for before the next is sent, so the order is checked
        // too and heard grows from one text to four.
        for (const QString& entry : others) {
            QVERIFY(server.send(Wire::block({entry})));
            expected.append(entry);
            QTRY_COMPARE(listener.heard, expected);
        }
        server.dropPeer();
        // Closed in order, the connection ends without a word in the box.
        QTRY_COMPARE(QAccessible::queryAccessibleInterface(&client)->text(QAccessible::Description),
                     QStringLiteral("Not connected"));
        QCOMPARE(listener.heard, expected);
        QTest::keyClicks(input, QStringLiteral("anyone?"));
        QTest::keyClick(input, Qt::Key_Return);
        // The line typed after the drop cannot go out; the reader is given the error, not the line
        // itself, as the fifth text.
        expected.append(QStringLiteral("Error: Not connected, the line was not sent"));
        QTRY_COMPARE(listener.heard, expected);
        // None of the notices may have taken the focus away from the user's typing.
        QCOMPARE(QApplication::focusWidget(), input);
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
            // The remainder wraps to the first control: with the server window's three, steps 1, 2
            // and 3 expect indices 1, 2 and 0.
            QCOMPARE(focusName(), order.at(step % count));
        }
        for (qsizetype step = 1; step <= count; ++step) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
            // Backwards from index 0: with three controls, steps 1, 2 and 3 expect indices 2, 1
            // and 0.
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
        // A letter may serve again in another window: C presses Client in the start window and
        // Close in the server window, while the client window's Close takes L.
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
        // Taken before the form exists, so that comparing with it at the end shows which windows
        // the key press opened.
        const QWidgetList before = QApplication::topLevelWidgets();
        const std::unique_ptr<QWidget> form = openWindow(window, m_listener);
        form->show();
        QVERIFY(QTest::qWaitForWindowActive(form.get()));
        auto* button = form->findChild<QAbstractButton*>(control);
        QVERIFY(button);
        // Qt::Key values for A to Z equal the capital letters' character codes, so the table's 'C'
        // becomes Alt+C; the rows must use capitals.
        const QKeySequence key(Qt::ALT | Qt::Key(letter.unicode()));
        // No other button of the window answers to the same key.
        for (QAbstractButton* other : form->findChildren<QAbstractButton*>())
            QCOMPARE(QKeySequence::mnemonic(other->text()) == key, other == button);
        QSignalSpy clicked(button, &QAbstractButton::clicked);
        // Sent to the native window rather than to the button, so that Qt's own shortcut handling
        // has to find the button.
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
        // Closing must hide the window without deleting it: form still owns it and is asked for
        // its visibility afterwards.
        QTRY_VERIFY(!form->isVisible());
    }

private:
    static QString focusName()
    {
        // With no focus widget the result is a name that no control has, so a comparison fails
        // readably instead of following a null pointer.
        QWidget* focus = QApplication::focusWidget();
        return focus ? focus->objectName() : QStringLiteral("(none)");
    }

    // One for the whole test object, not one for each row; it outlives the windows, since each
    // test's form goes when its function returns.
    SilentListener m_listener;
};

// QTEST_MAIN makes the QApplication that widgets need, and the moc include after it supplies the
// meta-object code for a Q_OBJECT class defined in a .cpp file.
QTEST_MAIN(TestAccessibility)
#include "tst_accessibility.moc"
