/*
 * Plays a user in the start window and checks its layout, its port check, the list of found
 * servers and the client or server window it opens. Opened windows are found among the
 * application's top-level widgets by title, and cleanup deletes them so that the next test cannot
 * find them. The address, port and server log are globals that outlive a test, so some tests
 * compare them with their state before the click. The list tests are tables of step strings that
 * play() turns into mouse and key events.
 */
#include "app/frm_start.h"
#include "chat/global_vars.h"
#include "net/socket.h"
#include "server/frm_server.h"
#include "support/loopback.h"
#include "ui/server_drop_down.h"
#include "ui/twips.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Hidden windows are passed over, so a window that was closed but not yet deleted does not count.
// The null result also serves tests that expect no such window.
QWidget* topLevelTitled(const QString& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == title)
            return widget;
    }
    return nullptr;
}

// Servers as the network would offer them, listed by name: alpha, beta, gamma.
const QList<FoundServer> listedServers{
    {"Quillmoor Chat on alpha", "alpha.local", "10.0.0.1", 4001, 0, 0, {}},
    {"Quillmoor Chat on beta", "beta.local", "10.0.0.2", 4002, 3, 0, {}},
    {"Quillmoor Chat on gamma", "gamma.local", "10.0.0.3", 4003, -1, 0, {}},
};

// A click as the window system delivers it, where the mouse is: an open list that grabbed the
// mouse would take it instead of the control under it.
void clickAt(QWidget* target, QPoint where)
{
    // The event goes to the native window, which exists once the window has been shown, so the
    // point is translated from the target's coordinates to the window's.
    QWidget* window = target->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      target->mapTo(window, where));
}

// Plays a user's steps in the start window. "click NAME" clicks a control, "click entry N" the
// list's Nth entry, "point at entry N" moves the mouse onto it; "type TEXT" types and "key KEYS"
// presses keys into the window that has the keyboard; "open" checks that the list shows (when
// servers are listed) and "closed" that it does not.
void play(frmStart& start, const QStringList& steps, bool listed)
{
    auto* dropDown = start.findChild<ServerDropDown*>();
    for (const QString& step : steps) {
        // The first word is the verb and the remainder its argument: "click entry 2" gives "click"
        // and "entry 2", while "type 10.0.0" gives "type" and "10.0.0".
        const QString verb = step.section(QLatin1Char(' '), 0, 0);
        const QString rest = step.section(QLatin1Char(' '), 1);
        // The word is looked for anywhere in the argument because "point at entry 1" leaves "at
        // entry 1".
        if (rest.contains(QLatin1String("entry "))) {
            auto* list = start.findChild<QAbstractItemView*>();
            // The last word is the row, counted from 0, so "entry 2" is the third server. A row
            // the list lacks gives an invalid index, and the step fails.
            const QModelIndex entry = list->model()->index(rest.section(' ', -1).toInt(), 0);
            QVERIFY2(entry.isValid(), qPrintable(step));
            const QPoint where = list->visualRect(entry).center();
            if (verb == QLatin1String("click"))
                clickAt(list->viewport(), where);
            else
                QTest::mouseMove(list->windowHandle(), list->viewport()->mapTo(list, where));
        } else if (verb == QLatin1String("click")) {
            auto* control = start.findChild<QWidget*>(rest);
            // A failed check leaves play() but not the test that called it, so the caller has to
            // ask whether the test has failed.
            QVERIFY2(control, qPrintable(step));
            clickAt(control, control->rect().center());
        } else if (verb == QLatin1String("type")) {
            // Keys go to whichever window has the keyboard, not straight to the address field, so
            // a list that took the keyboard away would be noticed. The conversion limits typed
            // text to Latin-1 characters.
            for (const QChar c : rest)
                QTest::keyClick(QGuiApplication::focusWindow(), c.toLatin1());
        } else if (verb == QLatin1String("key")) {
            QTest::keySequence(QGuiApplication::focusWindow(), QKeySequence::fromString(rest));
        } else if (verb == QLatin1String("open")) {
            // The list may take a moment to show, so this polls. With no servers listed it asks
            // for a closed list and passes at once if it is.
            QTRY_VERIFY2(dropDown->IsOpen() == listed, qPrintable(step));
        } else {
            // A verb that matches none of the branches ends up here and fails, so a misspelt step
            // cannot pass unnoticed. The list must already be closed, with no waiting.
            QVERIFY2(verb == QLatin1String("closed"), qPrintable(step));
            QVERIFY2(!dropDown->IsOpen(), qPrintable(step));
        }
    }
}

} // namespace

class TestFrmStart : public QObject {
    Q_OBJECT
    QTemporaryDir m_home;

private slots:
    // The windows the test opens keep their keys here, not in the user's own folder: the server
    // window its TLS key, a client window the keys of the servers it meets.
    void initTestCase()
    {
        // QtTest runs this once before the first test, so the folder is set before a window can
        // look for its keys. STATE_DIRECTORY is removed too, so that no value inherited from the
        // environment stays in force.
        QVERIFY(m_home.isValid());
        qputenv("XDG_DATA_HOME", m_home.path().toLocal8Bit());
        qunsetenv("STATE_DIRECTORY");
    }

    void cleanup()
    {
        // The start window was a local of the test and is already gone. What remains are the
        // windows it opened, which no test owns.
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->deleteLater();
        // deleteLater only posts the deletion; this turn of the event loop carries it out before
        // the next test starts.
        QTest::qWait(0);
    }

    void windowLayout()
    {
        frmStart start;
        start.show();
        QVERIFY(QTest::qWaitForWindowExposed(&start));
        QCOMPARE(start.windowTitle(), QStringLiteral("Quillmoor Chat"));
        QCOMPARE(start.size(), Twips::size(3165, 1500));
        // Equal minimum and maximum sizes mean that the user cannot resize the window.
        QCOMPARE(start.minimumSize(), start.maximumSize());
        QCOMPARE(start.findChild<QLineEdit*>("txtIPAddress")->text(), QStringLiteral("localhost"));
        QCOMPARE(start.findChild<QLineEdit*>("txtPort")->text(), QStringLiteral("1212"));
        QCOMPARE(start.findChild<QLabel*>("Label1")->text(), QStringLiteral("IPAddress"));
        QCOMPARE(start.findChild<QLabel*>("Label2")->text(), QStringLiteral("Port"));
        for (const char* name : {"cmdClient", "cmdServer"}) {
            auto* button = start.findChild<QPushButton*>(name);
            // Neither button may react to Enter pressed in a text field, which is what lets Enter
            // serve the list of servers.
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        // Focus arrives when the window becomes active, which can be later than its exposure,
        // hence the polling.
        QTRY_COMPARE(QApplication::focusWidget(), start.findChild<QWidget*>("cmdClient"));
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("expected");
        // Read as left, top, width and height, the numbers line up: cmdServer ends at 1680 + 1335
        // = 3015 and txtPort at 2040 + 975 = 3015, inside the window's width of 3165.
        QTest::newRow("cmdClient") << "cmdClient" << Twips::rect(120, 840, 1455, 495);
        QTest::newRow("cmdServer") << "cmdServer" << Twips::rect(1680, 840, 1335, 495);
        QTest::newRow("txtIPAddress") << "txtIPAddress" << Twips::rect(120, 360, 1815, 375);
        QTest::newRow("Label1") << "Label1" << Twips::rect(240, 120, 1575, 255);
        QTest::newRow("Label2") << "Label2" << Twips::rect(2040, 120, 735, 255);
        QTest::newRow("txtPort") << "txtPort" << Twips::rect(2040, 360, 975, 375);
    }

    void controlGeometry()
    {
        QFETCH(QString, name);
        QFETCH(QRect, expected);
        // The window is not shown, so the geometry is what its constructor set, before a window
        // system could have a say.
        frmStart start;
        QWidget* control = start.findChild<QWidget*>(name);
        QVERIFY(control);
        QCOMPARE(control->geometry(), expected);
    }

    void tabOrder()
    {
        frmStart start;
        start.show();
        QVERIFY(QTest::qWaitForWindowExposed(&start));
        // The first name is repeated at the end to prove that Tab from the last control comes back
        // to the first.
        const QStringList expected{"cmdClient", "cmdServer", "txtIPAddress", "txtPort",
                                   "cmdClient"};
        QStringList visited;
        QWidget* widget = start.findChild<QWidget*>("cmdClient");
        for (int step = 0; step < expected.size(); ++step) {
            visited << widget->objectName();
            widget = widget->nextInFocusChain();
            // The ring also holds widgets Tab does not stop at. The skipping ends because at least
            // the Client button takes Tab focus.
            while (!(widget->focusPolicy() & Qt::TabFocus))
                widget = widget->nextInFocusChain();
        }
        QCOMPARE(visited, expected);
    }

    void clientWithDefaultsOpensClientWindow()
    {
        frmStart start;
        start.show();
        QTest::mouseClick(start.findChild<QPushButton*>("cmdClient"), Qt::LeftButton);
        // The click stores both fields in the globals before it returns, the address as typed and
        // not resolved.
        QCOMPARE(gPort, qint16(1212));
        QCOMPARE(gIPAddress, QStringLiteral("localhost"));
        QVERIFY(topLevelTitled(QStringLiteral("Quillmoor Chat Client")));
        QVERIFY(!start.isVisible());
    }

    // The client window tries TLS on the port a listed server announced, and on the one after
    // the chat port for a server the list does not know.
    void clientTriesTheAnnouncedTlsPort_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::newRow("listed with a TLS port") << true;
        QTest::newRow("not listed") << false;
    }

    void clientTriesTheAnnouncedTlsPort()
    {
        QFETCH(bool, listed);
        const int chatPort = Loopback::freeLowPort();
        QVERIFY(chatPort > 0);
        // The announced TLS port is one that refuses, so it can be told from the chat port's
        // neighbour without a server behind it.
        Loopback::RefusingPort announced;
        QVERIFY(announced.port() > 0);
        frmStart start;
        start.show();
        // In the second row the offered server has the same address but listens two ports higher.
        // Matching on the address alone would wrongly pick its TLS port, and the distance of two
        // keeps it clear of the expected chat port + 1.
        start.findChild<ServerDropDown*>()->Offer({QStringLiteral("Quillmoor Chat on here"),
                                                   QStringLiteral("here.local"),
                                                   QStringLiteral("127.0.0.1"),
                                                   quint16(listed ? chatPort : chatPort + 2),
                                                   0,
                                                   quint16(announced.port()),
                                                   {}});
        start.findChild<QLineEdit*>("txtIPAddress")->setText(QStringLiteral("127.0.0.1"));
        start.findChild<QLineEdit*>("txtPort")->setText(QString::number(chatPort));
        QTest::mouseClick(start.findChild<QPushButton*>("cmdClient"), Qt::LeftButton);
        QWidget* client = topLevelTitled(QStringLiteral("Quillmoor Chat Client"));
        QVERIFY(client);
        auto* secure = client->findChild<Socket*>("sktSecure");
        QVERIFY(secure);
        QCOMPARE(secure->RemoteHost, QStringLiteral("127.0.0.1"));
        // With chat port 5000 and 40001 announced, the listed row expects 40001 and the other
        // 5001. The socket's target is read straight after the click, whether or not a connection
        // comes about.
        QCOMPARE(int(secure->RemotePort), listed ? announced.port() : chatPort + 1);
    }

    void serverIgnoresAddressField()
    {
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        frmStart start;
        start.show();
        // The text could not serve as an address, yet the server window must open without
        // complaint, since a server needs the port alone.
        start.findChild<QLineEdit*>("txtIPAddress")->setText(QStringLiteral("not an address"));
        start.findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
        // The log is shared by the servers of this process and has its newest text in front. If it
        // grows from 120 to 200 characters, the leading 80 are this server's, and its first line
        // is at the end of them.
        const qsizetype logBefore = gServerLog.length();
        QTest::mouseClick(start.findChild<QPushButton*>("cmdServer"), Qt::LeftButton);
        QCOMPARE(int(gPort), port);
        QVERIFY(topLevelTitled(QStringLiteral("Quillmoor Chat Server")));
        QVERIFY(!start.isVisible());
        // The server's first line; whether it could announce itself comes after.
        const QString logged = gServerLog.leading(gServerLog.length() - logBefore);
        QVERIFY2(logged.endsWith(QStringLiteral("Server is Listening on port %1\r\n").arg(port)),
                 qPrintable(logged));
    }

    // What the command line asks of the server reaches the one the window runs: the TLS port is
    // the one beside the chat port unless another is asked for.
    void serverWindowTakesTheRunsOptions_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<int>("maxPerAddress");
        QTest::addColumn<int>("maxRoundMs");
        QTest::addColumn<int>("tls");
        QTest::addColumn<bool>("plainListens");
        QTest::addColumn<bool>("tlsBeside");
        // The TLS choice travels through the table as an int and is cast back to the enum in the
        // test.
        const int beside = int(ServerOptions::Tls::Beside);
        // With given false the options are left as constructed, so the other columns state the
        // defaults that ServerOptions must have by itself.
        QTest::newRow("default") << false << ChatServer::DefaultMaxPerAddress << 0 << beside << true
                                 << true;
        QTest::newRow("no limit") << true << 0 << 0 << beside << true << true;
        QTest::newRow("five") << true << 5 << 0 << beside << true << true;
        QTest::newRow("paced") << true << ChatServer::DefaultMaxPerAddress << 300 << beside << true
                               << true;
        QTest::newRow("no TLS") << true << ChatServer::DefaultMaxPerAddress << 0
                                << int(ServerOptions::Tls::Off) << true << false;
        // Here the chat port itself must not listen, yet TLS still takes the port after it.
        QTest::newRow("TLS only") << true << ChatServer::DefaultMaxPerAddress << 0
                                  << int(ServerOptions::Tls::Only) << false << true;
    }

    void serverWindowTakesTheRunsOptions()
    {
        QFETCH(bool, given);
        QFETCH(int, maxPerAddress);
        QFETCH(int, maxRoundMs);
        QFETCH(int, tls);
        QFETCH(bool, plainListens);
        QFETCH(bool, tlsBeside);
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        ServerOptions options;
        if (given) {
            options.maxPerAddress = maxPerAddress;
            options.maxRoundMs = maxRoundMs;
            options.tls = ServerOptions::Tls(tls);
        }
        frmStart start(options);
        start.show();
        start.findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
        QTest::mouseClick(start.findChild<QPushButton*>("cmdServer"), Qt::LeftButton);
        // The cast gives null both when no window has the title and when the one found is of
        // another class, so the check below covers both.
        auto* server =
            qobject_cast<frmServer*>(topLevelTitled(QStringLiteral("Quillmoor Chat Server")));
        QVERIFY(server);
        QCOMPARE(server->server().MaxPerAddress(), maxPerAddress);
        QCOMPARE(server->server().MaxRoundMs(), maxRoundMs);
        // Slot 0 is the plain listener, so its state tells whether the chat port is being served.
        QCOMPARE(server->server().SlotState(0) == SocketState::Listening, plainListens);
        const quint16 tlsPort = server->server().TlsListeningPort();
        // With TLS off the port must read 0. Otherwise chat port 5000 calls for 5001, and a 0 is
        // accepted just when the log names that port as one it could not listen on.
        if (!tlsBeside)
            QCOMPARE(tlsPort, 0);
        else if (tlsPort == 0) // the port beside is another program's: the log says so
            QVERIFY(gServerLog.text().contains(
                QStringLiteral("TLS is off: cannot listen on port %1: ").arg(port + 1)));
        else
            QCOMPARE(tlsPort, port + 1);
    }

    // What the user types stays where it was typed, with the list of servers found or without
    // one; only an entry the user chooses from the list replaces it.
    void typingAroundTheList_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("focus");

        // Rows that read the same without a list are played without one too.
        const auto both = [](const char* name, const QStringList& steps, const char* address,
                             const char* port, const char* focus) {
            // Each call adds two rows, for example "Tab to port, listed" and "Tab to port, nothing
            // listed", with the same steps and the same expected end.
            for (const bool listed : {true, false})
                QTest::addRow("%s, %s", name, listed ? "listed" : "nothing listed")
                    << listed << steps << QString::fromUtf8(address) << QString::fromUtf8(port)
                    << QString::fromLatin1(focus);
        };
        const auto listed = [](const char* name, const QStringList& steps, const char* address,
                               const char* port, const char* focus) {
            QTest::newRow(name) << true << steps << QString::fromUtf8(address)
                                << QString::fromUtf8(port) << QString::fromLatin1(focus);
        };
        // Ctrl+A selects the default "localhost", so the typed text replaces it. The rows that
        // start this way therefore hold "10.0.0" with the list open.
        const QStringList typeAddress{"click txtIPAddress", "key Ctrl+A", "type 10.0.0", "open"};

        // A single click must both close the list and reach the port field; if the list swallowed
        // it, "4000" would be typed into the address.
        both("click port while the list shows",
             typeAddress + QStringList{"click txtPort", "closed", "key Ctrl+A", "type 4000"},
             "10.0.0", "4000", "txtPort");
        both("Tab to port", typeAddress + QStringList{"key Tab", "closed", "type 4000"}, "10.0.0",
             "4000", "txtPort");
        both("Shift+Tab to Server", typeAddress + QStringList{"key Shift+Tab", "closed"}, "10.0.0",
             "1212", "cmdServer");
        // Typing on after Escape must not bring the list back: ".9" is added to "10.0.0" and the
        // list is still closed.
        both("Escape keeps the text",
             typeAddress + QStringList{"key Escape", "closed", "type .9", "closed"}, "10.0.0.9",
             "1212", "txtIPAddress");
        both("Enter with nothing highlighted", typeAddress + QStringList{"key Return", "closed"},
             "10.0.0", "1212", "txtIPAddress");
        // The click alone opens the list. End puts the cursor behind "localhost", so the typed
        // digit gives "localhost2".
        both("typing after the list opened", {"click txtIPAddress", "open", "key End", "type 2"},
             "localhost2", "1212", "txtIPAddress");

        // The click has already opened the list, so the first Down highlights alpha. Choosing an
        // entry fills in both address and port and leaves the focus in the address field.
        listed("Down, Enter chooses the first", {"click txtIPAddress", "key Down", "key Return"},
               "10.0.0.1", "4001", "txtIPAddress");
        listed("Down twice, Enter chooses the second",
               typeAddress + QStringList{"key Down", "key Down", "key Return", "closed"},
               "10.0.0.2", "4002", "txtIPAddress");
        // Four presses meet three entries: alpha, beta, gamma and gamma again, with no wrapping to
        // the top. Qt's Enter is the keypad key, which must choose just as Return does.
        listed("Down past the last stays on it",
               {"click txtIPAddress", "key Down", "key Down", "key Down", "key Down", "key Enter"},
               "10.0.0.3", "4003", "txtIPAddress");
        // Up from the first entry leaves nothing highlighted, so Return closes the list and the
        // typed text stays.
        listed("Up from the first, Enter keeps the text",
               typeAddress + QStringList{"key Down", "key Up", "key Return", "closed"}, "10.0.0",
               "1212", "txtIPAddress");
        // Editing drops the highlight, so Return keeps "localhost1" and does not put alpha's
        // address over it.
        listed("typing after Down takes the highlight away",
               {"click txtIPAddress", "key Down", "key End", "type 1", "key Return", "closed"},
               "localhost1", "1212", "txtIPAddress");
        listed("Down, Tab leaves without choosing",
               {"click txtIPAddress", "key Down", "key Tab", "closed"}, "localhost", "1212",
               "txtPort");
        listed("Down, Escape leaves without choosing",
               {"click txtIPAddress", "key Down", "key Escape", "closed"}, "localhost", "1212",
               "txtIPAddress");
        listed("Down, click port leaves without choosing",
               {"click txtIPAddress", "key Down", "click txtPort", "closed"}, "localhost", "1212",
               "txtPort");
        listed("click an entry chooses it", {"click txtIPAddress", "click entry 2", "closed"},
               "10.0.0.3", "4003", "txtIPAddress");
        // The second Down reopens the list without restoring alpha's highlight, so Return leaves
        // both fields alone.
        listed("reopened, nothing is highlighted",
               {"click txtIPAddress", "key Down", "key Escape", "key Down", "open", "key Return",
                "closed"},
               "localhost", "1212", "txtIPAddress");
        // Pointing highlights like the arrow keys do, and entry 1, counted from 0, is beta.
        listed("pointing at an entry, Enter chooses it",
               {"click txtIPAddress", "point at entry 1", "key Return", "closed"}, "10.0.0.2",
               "4002", "txtIPAddress");
        // After Escape the first Down just opens the list; it takes the second to highlight alpha.
        listed("Down opens the list again after Escape",
               {"click txtIPAddress", "key Escape", "closed", "key Down", "open", "key Down",
                "key Return"},
               "10.0.0.1", "4001", "txtIPAddress");
    }

    void typingAroundTheList()
    {
        QFETCH(bool, listed);
        QFETCH(QStringList, steps);
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, focus);
        frmStart start;
        if (listed)
            for (const FoundServer& server : listedServers)
                start.findChild<ServerDropDown*>()->Offer(server);
        start.show();
        // play() sends keys to the window that has the keyboard, so the start window must be
        // active before the first step.
        QVERIFY(QTest::qWaitForWindowActive(&start));

        play(start, steps, listed);
        // A step that failed inside play() returned only from there. Without this check the
        // comparisons below would run on a half-played window and add misleading failures.
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(start.findChild<QLineEdit*>("txtIPAddress")->text(), address);
        QCOMPARE(start.findChild<QLineEdit*>("txtPort")->text(), port);
        QCOMPARE(QApplication::focusWidget(), start.findChild<QWidget*>(focus));
        // No key or click pressed a button on the way.
        QVERIFY(start.isVisible());
    }

    void badPortKeepsStartWindow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "port";
        QTest::newRow("fraction") << "12.5";
        // 80 would be in range, and a number parser would usually take the plus sign, so this row
        // asks for digits alone.
        QTest::newRow("sign") << "+80";
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-1212";
        // The port is kept in 16 signed bits, where 40000 would wrap to 40000 - 65536 = -25536.
        QTest::newRow("above 32767") << "40000";
    }

    void badPortKeepsStartWindow()
    {
        QFETCH(QString, text);
        // Earlier tests may have set the global port, so the refused click is checked against its
        // present value and not against a fixed one.
        const qint16 portBefore = gPort;
        frmStart start;
        start.show();
        QVERIFY(QTest::qWaitForWindowExposed(&start));
        auto* txtPort = start.findChild<QLineEdit*>("txtPort");
        txtPort->setText(text);
        QTest::mouseClick(start.findChild<QPushButton*>("cmdClient"), Qt::LeftButton);

        QVERIFY(start.isVisible());
        QVERIFY(!topLevelTitled(QStringLiteral("Quillmoor Chat Client")));
        QCOMPARE(gPort, portBefore);
        // The click has returned while the message box is still open, so the box must not block
        // its caller; the test finds it as a child of the start window and accepts it itself.
        auto* box = start.findChild<QMessageBox*>();
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("Port must be a whole number from 1 to 32767."));
        box->accept();
        // Closing the message hands the focus to the port field with its whole text selected, so
        // the next key typed replaces the bad port. For the empty row the selection is empty too.
        QTRY_COMPARE(QApplication::focusWidget(), txtPort);
        QCOMPARE(txtPort->selectedText(), text);
    }
};

// Provides main() with a QApplication, as widgets need. The moc output is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestFrmStart)
#include "tst_frm_start.moc"
