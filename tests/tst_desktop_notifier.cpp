// Desktop notifications against a notification service faked on a private session bus: what
// is shown, when, how often, and what a click does; and the client window's own lines, which
// never notify.
#include "chat/chat_server.h"
#include "chat/global_vars.h"
#include "chat/protocol_texts.h"
#include "client/desktop_notifier.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "support/own_records.h"
#include "support/peer.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QWidget>
#include <QtTest>
#include <memory>

namespace {
const QString ServiceName = QStringLiteral("org.freedesktop.Notifications");
const QString ServicePath = QStringLiteral("/org/freedesktop/Notifications");

// A bus of the test's own, with no services to start: what runs on it is what the test puts
// there.
const char* const BusConfig =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:dir=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// The arguments of one Notify call in the order they come, without the last one. Notify fills it
// by position, so the fields must keep this order.
struct Shown {
    QString appName;
    uint replacesId;
    QString appIcon;
    QString summary;
    QString body;
    QStringList actions;
    QVariantMap hints;
};
} // namespace

// The desktop's side: records what it is asked to show, and clicks when told to.
class FakeNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    QList<Shown> shown;
    QList<uint> closed;
    // A test that needs another answer changes this before it calls startService(), so the
    // notifier cannot have asked earlier.
    QStringList capabilities{QStringLiteral("body"), QStringLiteral("actions")};

public slots:
    QStringList GetCapabilities() { return capabilities; }
    // Replacing keeps the old id. Otherwise the id is 100 plus the number of calls so far, this
    // one included, so the first notification of a test is 101, which the tests rely on.
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
                const QString& summary, const QString& body, const QStringList& actions,
                const QVariantMap& hints, int)
    {
        shown.append({appName, replacesId, appIcon, summary, body, actions, hints});
        return replacesId != 0 ? replacesId : uint(100 + shown.size());
    }
    void CloseNotification(uint id) { closed.append(id); }

signals:
    // The tests emit these themselves; registering the object with its signals exported carries
    // them onto the bus.
    void ActionInvoked(uint id, const QString& actionKey);
    void NotificationClosed(uint id, uint reason);
};

class TestDesktopNotifier : public QObject {
    Q_OBJECT
private slots:
    // The bus has to run and its address be in the environment before anything asks for the
    // session bus, because Qt opens that connection once and keeps it.
    void initTestCase()
    {
        QVERIFY(m_busDir.isValid());
        QFile config(m_busDir.filePath(QStringLiteral("bus.conf")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(QString::fromLatin1(BusConfig).arg(m_busDir.path()).toUtf8());
        config.close();
        // Without forking, the daemon stays the process that m_daemon started and can end. It
        // prints its address to standard output, where it is read below.
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(),
                        QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        QVERIFY2(m_daemon.waitForStarted(), "dbus-daemon is needed (Debian: dbus-daemon)");
        // The printed address is also the sign that the bus can be connected to.
        QTRY_VERIFY(m_daemon.canReadLine());
        m_address = QString::fromLatin1(m_daemon.readLine().trimmed());
        // The client window talks to the session bus, which is this one for the whole run.
        qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLatin1());
        // These two names are what the notifications are expected to carry: one as application
        // name and summary, the other as icon and desktop entry.
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Quillmoor Chat"));
        QGuiApplication::setDesktopFileName(QStringLiteral("io.github.quillmoor.Chat"));
    }

    void cleanupTestCase()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished();
    }

    // Every test starts with a bus on which no notification service is registered yet, and with
    // the watched window inactive. The test itself calls startService() and makeNotifier(), in the
    // order it wants to try.
    void init()
    {
        // The service has a connection of its own, apart from the notifier's, so calls and signals
        // cross the bus as they would between two programs.
        m_serviceBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(m_address, QStringLiteral("service")));
        QVERIFY(m_serviceBus->isConnected());
        m_fake = std::make_unique<FakeNotifications>();
        m_window = std::make_unique<QWidget>();
        // A second window to hold the focus, so that m_window can be shown and yet inactive.
        m_elsewhere = std::make_unique<QWidget>();
        m_window->show();
        m_elsewhere->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
        QVERIFY(QTest::qWaitForWindowExposed(m_elsewhere.get()));
        activate(m_elsewhere.get());
    }

    void cleanup()
    {
        // The notifier goes before the window it was built on, and the connections are dropped
        // last, when nothing uses them any more.
        m_notifier.reset();
        m_window.reset();
        m_elsewhere.reset();
        m_serviceBus->unregisterService(ServiceName);
        m_serviceBus->unregisterObject(ServicePath);
        m_fake.reset();
        m_serviceBus.reset();
        // Qt hands out an existing connection again for the same name, so without this the next
        // test would inherit these two.
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
    }

    void showsTheNewestLineWhileInactive()
    {
        startService();
        makeNotifier();
        // Entries come newest first, so the first of the list is the one to be shown.
        m_notifier->BlockShown({QStringLiteral("bob:: second"), QStringLiteral("bob:: first")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        const Shown& shown = m_fake->shown.constFirst();
        QCOMPARE(shown.appName, QStringLiteral("Quillmoor Chat"));
        QCOMPARE(shown.summary, QStringLiteral("Quillmoor Chat"));
        QCOMPARE(shown.appIcon, QStringLiteral("io.github.quillmoor.Chat"));
        QCOMPARE(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
                 QStringLiteral("io.github.quillmoor.Chat"));
        QCOMPARE(shown.body, QStringLiteral("bob:: second"));
        QCOMPARE(shown.replacesId, 0u);
        QVERIFY(shown.actions.contains(QStringLiteral("default")));
    }

    void staysSilent_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<QStringList>("entries");
        const QStringList line{QStringLiteral("bob:: hi")};
        QTest::newRow("window active") << true << line;
        QTest::newRow("only the welcome") << false << QStringList{Protocol::WelcomeText};
        // A block that holds only the client's own lines reaches the notifier as an empty list.
        QTest::newRow("nothing but own lines") << false << QStringList{};
    }

    void staysSilent()
    {
        QFETCH(bool, active);
        QFETCH(QStringList, entries);
        startService();
        makeNotifier();
        // init() leaves the other window active, so only this row has to change anything.
        if (active)
            activate(m_window.get());
        m_notifier->BlockShown(entries);
        // A line that does notify, on a notifier beside it, shows the bus carried the calls.
        QWidget other;
        DesktopNotifier control(&other, clientBus());
        control.BlockShown({QStringLiteral("control")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        // The control line has arrived; the extra wait gives a stray notification of the first
        // notifier time to show up as a second one.
        QTest::qWait(100);
        QCOMPARE(m_fake->shown.size(), 1);
        QCOMPARE(m_fake->shown.constFirst().body, QStringLiteral("control"));
    }

    void bodyIsPlainShortText_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("body");
        const QString tags = QStringLiteral("bob:: <b>x</b> & \"y\"");
        // Without the markup capability the service shows the text as it stands, so escaping it
        // would put the entities on the screen.
        QTest::newRow("tags, service without markup") << false << tags << tags;
        QTest::newRow("tags, service reading markup")
            << true << tags << QStringLiteral("bob:: &lt;b&gt;x&lt;/b&gt; &amp; &quot;y&quot;");
        // Each line end or tab character becomes one space, so the pair \r\n leaves two.
        QTest::newRow("line ends") << false << QStringLiteral("bob:: one\r\ntwo\tthree")
                                   << QStringLiteral("bob:: one  two three");
        // 306 characters in all. The expected body keeps one less than the maximum and adds the
        // ellipsis, which makes it exactly as long as allowed.
        const QString longLine = QStringLiteral("bob:: ") + QString(300, QLatin1Char('w'));
        QTest::newRow("long line")
            << false << longLine
            << longLine.first(DesktopNotifier::MaxBodyLength - 1) + QChar(0x2026);
        // A character outside the BMP that straddles the cut goes whole.
        const QString astral = QString(DesktopNotifier::MaxBodyLength - 2, QLatin1Char('a')) +
                               QStringLiteral("\U0001F600tail");
        // The character takes two UTF-16 units, the last two within the maximum. Making room for
        // the ellipsis would keep only its first half, so both go and the body ends one unit short
        // of the maximum.
        QTest::newRow("surrogate pair at the cut")
            << false << astral
            << QString(DesktopNotifier::MaxBodyLength - 2, QLatin1Char('a')) + QChar(0x2026);
    }

    void bodyIsPlainShortText()
    {
        QFETCH(bool, markup);
        QFETCH(QString, entry);
        QFETCH(QString, body);
        if (markup)
            m_fake->capabilities.append(QStringLiteral("body-markup"));
        startService();
        makeNotifier();
        m_notifier->BlockShown({entry});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        QCOMPARE(m_fake->shown.constFirst().body, body);
        QVERIFY(m_fake->shown.constFirst().body.size() <= DesktopNotifier::MaxBodyLength);
    }

    // The first line is shown at once; those that follow within the interval are held back, and
    // only the newest of them survives. That makes two calls in all for three lines.
    void holdsBackAndReplaces()
    {
        startService();
        makeNotifier();
        m_notifier->BlockShown({QStringLiteral("bob:: one")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        m_notifier->BlockShown({QStringLiteral("bob:: two")});
        m_notifier->BlockShown({QStringLiteral("bob:: three")});
        QTest::qWait(200);
        QCOMPARE(m_fake->shown.size(), 1);
        // The newest held-back line follows once the interval is over, in place of the first.
        QTRY_COMPARE_WITH_TIMEOUT(m_fake->shown.size(), 2, DesktopNotifier::MinIntervalMs * 2);
        QCOMPARE(m_fake->shown.at(1).body, QStringLiteral("bob:: three"));
        // 101 is the id the fake gave the first notification.
        QCOMPARE(m_fake->shown.at(1).replacesId, 101u);
        // Nothing may follow the replacement, neither the line "two" nor a repeat.
        QTest::qWait(200);
        QCOMPARE(m_fake->shown.size(), 2);
    }

    // The notifier must know its notification's id before the click, or it could not tell its own
    // from another program's. Id 999 was never given out, so the window has to stay inactive until
    // 101 is clicked.
    void clickRaisesAndReturnCloses()
    {
        startService();
        makeNotifier();
        m_notifier->BlockShown({QStringLiteral("bob:: hi")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        QVERIFY(settled()); // the notifier has the id the service gave
        emit m_fake->ActionInvoked(999, QStringLiteral("default")); // someone else's
        QTest::qWait(100);
        QVERIFY(!m_window->isActiveWindow());
        emit m_fake->ActionInvoked(101, QStringLiteral("default"));
        QTRY_VERIFY(m_window->isActiveWindow());
        // Back in the window, the notification is taken down.
        QTRY_COMPARE(m_fake->closed, QList<uint>{101});
    }

    void heldBackLineDroppedOnReturn()
    {
        startService();
        makeNotifier();
        m_notifier->BlockShown({QStringLiteral("bob:: one")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        m_notifier->BlockShown({QStringLiteral("bob:: two")});
        // Returning to the window while a line is held back must cancel that line.
        activate(m_window.get());
        // Waits past the interval, when the line would have been shown had it not been dropped.
        QTest::qWait(DesktopNotifier::MinIntervalMs + 300);
        QCOMPARE(m_fake->shown.size(), 1);
    }

    // A line that finds no service is lost, not kept for later: once the service is there, only
    // the new line appears. The earlier failure must not stop the notifier from trying again.
    void serviceStartedLaterIsUsed()
    {
        makeNotifier();
        m_notifier->BlockShown({QStringLiteral("bob:: nobody listens")});
        QTest::qWait(200);
        startService();
        m_notifier->BlockShown({QStringLiteral("bob:: now")});
        QTRY_COMPARE(m_fake->shown.size(), 1);
        QCOMPARE(m_fake->shown.constFirst().body, QStringLiteral("bob:: now"));
    }

    // Through the client window and a real server: the client's own lines come back, and
    // only the others' notify.
    void clientNotifiesOthersLinesOnly()
    {
        startService();
        OwnRecords records;
        ChatServer server(records, 0, SocketControl::Kind());
        QVERIFY(server.Listen());
        QSignalSpy connected(&server, &ChatServer::ClientConnected);
        QTimer tick;
        // Stands in for the server's own pace: a step every 10 ms keeps the waits below short.
        connect(&tick, &QTimer::timeout, &server, &ChatServer::BroadcastNext);
        tick.start(10);
        frmClient client(QStringLiteral("127.0.0.1"), server.ListeningPort(), &SocketControl::Make);
        client.show();
        QVERIFY(QTest::qWaitForWindowExposed(&client));
        // An active client window would not notify at all, so the focus goes elsewhere first.
        activate(m_elsewhere.get());
        auto* input = client.findChild<QLineEdit*>(QStringLiteral("txtInput"));
        QVERIFY(input);
        QTRY_COMPARE(connected.size(), 1);
        QTest::qWait(100); // the welcome is in
        // The first line a client sends becomes its handle. The test waits until the server has
        // it, so that the next line counts as chat.
        input->setText(QStringLiteral("alice"));
        client.cmdSend_Click();
        QTRY_COMPARE(server.Handle(1), QStringLiteral("alice"));
        input->setText(QStringLiteral("my own line"));
        client.cmdSend_Click();
        Peer bob(server.ListeningPort());
        QVERIFY(bob.isOpen());
        QTRY_COMPARE(connected.size(), 2);
        QTest::qWait(300);
        // By now alice has joined and spoken, and bob has connected without giving a name. None of
        // that may notify.
        QCOMPARE(m_fake->shown.size(), 0);
        // Bob's name makes the server announce him. That this line does notify shows the silence
        // before it was not a broken path.
        bob.write("bob");
        QTRY_COMPARE(m_fake->shown.size(), 1);
        QCOMPARE(m_fake->shown.constFirst().body, QStringLiteral("bob") + Protocol::JustJoined);
    }

private:
    void startService()
    {
        // The object is registered before the name, so whoever sees the service appear can call it
        // at once.
        QVERIFY(m_serviceBus->registerObject(ServicePath, m_fake.get(),
                                             QDBusConnection::ExportAllSlots |
                                                 QDBusConnection::ExportAllSignals));
        QVERIFY(m_serviceBus->registerService(ServiceName));
    }

    // Replies on one connection come in order: once this call's is back, so is every earlier
    // one, and what they were waited for has run.
    bool settled() const
    {
        // Sent over the notifier's own connection, since the order of replies holds only within
        // one. The service name serves as interface name too.
        QDBusPendingCallWatcher ping(clientBus().asyncCall(QDBusMessage::createMethodCall(
            ServiceName, ServicePath, ServiceName, QStringLiteral("GetCapabilities"))));
        QSignalSpy answered(&ping, &QDBusPendingCallWatcher::finished);
        return answered.wait();
    }

    // The same name gives the same connection on each call, so the notifier and settled() share
    // one.
    QDBusConnection clientBus() const
    {
        return QDBusConnection::connectToBus(m_address, QStringLiteral("client"));
    }

    void makeNotifier()
    {
        m_notifier = std::make_unique<DesktopNotifier>(m_window.get(), clientBus());
        // Detached from any parent it was given, so that m_notifier is its only owner and the
        // window does not delete it too.
        m_notifier->setParent(nullptr);
    }

    static void activate(QWidget* window)
    {
        // The window system grants activation later, so the tests go on only once the window has
        // it.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    // Declared before the daemon and so destroyed after it: the directory holds the bus's
    // configuration and its socket.
    QTemporaryDir m_busDir;
    QProcess m_daemon;
    QString m_address;
    std::unique_ptr<QDBusConnection> m_serviceBus;
    std::unique_ptr<FakeNotifications> m_fake;
    std::unique_ptr<QWidget> m_window;
    std::unique_ptr<QWidget> m_elsewhere;
    std::unique_ptr<DesktopNotifier> m_notifier;
};

QTEST_MAIN(TestDesktopNotifier)
#include "tst_desktop_notifier.moc"
