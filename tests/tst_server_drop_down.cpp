#include "ui/server_drop_down.h"

#include "net/key_code.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCryptographicHash>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {
QByteArray hashOf(const QByteArray& seed)
{
    return QCryptographicHash::hash(seed, QCryptographicHash::Sha256);
}

FoundServer server(const QString& host, const QString& address, quint16 port, int clients)
{
    return FoundServer{QStringLiteral("Quillmoor Chat on ") + host,
                       host + QStringLiteral(".local"),
                       address,
                       port,
                       clients,
                       0,
                       {}};
}

// An address box, a port box and a button to take the focus away, as the start window has.
struct Form {
    Form()
    {
        address = new QLineEdit(QStringLiteral("localhost"), &window);
        port = new QLineEdit(QStringLiteral("1212"), &window);
        elsewhere = new QPushButton(QStringLiteral("Client"), &window);
        address->setGeometry(8, 24, 121, 25);
        port->setGeometry(136, 24, 65, 25);
        elsewhere->setGeometry(8, 56, 97, 33);
        dropDown = new ServerDropDown(address, port, &window);
        window.show();
        elsewhere->setFocus();
    }
    QAbstractItemView* popup() const { return window.findChild<QAbstractItemView*>(); }
    QStringList shown() const
    {
        QStringList rows;
        const QAbstractItemModel* model = popup()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            rows.append(model->index(row, 0).data().toString());
        return rows;
    }
    QWidget window;
    QLineEdit* address;
    QLineEdit* port;
    QPushButton* elsewhere;
    ServerDropDown* dropDown;
};
} // namespace

class TestServerDropDown : public QObject {
    Q_OBJECT
private slots:
    void entryText_data()
    {
        QTest::addColumn<int>("clients");
        QTest::addColumn<QString>("text");
        QTest::newRow("count unknown")
            << -1 << "Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212";
        QTest::newRow("none") << 0
                              << "Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212  0 clients";
        QTest::newRow("one") << 1
                             << "Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212  1 client";
        QTest::newRow("many") << 12
                              << "Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212  12 clients";
    }

    void entryText()
    {
        QFETCH(int, clients);
        QFETCH(QString, text);
        QCOMPARE(ServerDropDown::EntryText(server("alpha", "10.0.0.1", 1212, clients)), text);
    }

    // An announced code shows; a server this client has met is marked by the address and port
    // the list fills in, and loudly where the code announced is not the key's it knows.
    void entryMarks_data()
    {
        QTest::addColumn<QString>("announcedCode");
        QTest::addColumn<QString>("knownKey"); // seed of the hash pinned, or none
        QTest::addColumn<QString>("marks");
        const QString code = KeyCode(hashOf("alpha's key"));
        QTest::newRow("nothing announced, not known") << QString() << QString() << QString();
        QTest::newRow("code announced, not known")
            << code << QString() << QStringLiteral("  key ") + code;
        QTest::newRow("known with that key")
            << code << "alpha's key" << QStringLiteral("  key ") + code + QStringLiteral("  known");
        QTest::newRow("known with another key")
            << code << "another key"
            << QStringLiteral("  key ") + code +
                   QStringLiteral("  key differs from the one known!");
        QTest::newRow("known, no code announced")
            << QString() << "alpha's key" << QStringLiteral("  known");
    }

    void entryMarks()
    {
        QFETCH(QString, announcedCode);
        QFETCH(QString, knownKey);
        QFETCH(QString, marks);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        KnownServers known(home.filePath(QStringLiteral("known_servers")));
        // Known by another port of the same address, which marks nothing.
        QCOMPARE(known.Remember(QStringLiteral("10.0.0.1"), 1213, hashOf("elsewhere")).outcome,
                 KnownServers::Remembered::Outcome::Added);
        if (!knownKey.isEmpty())
            QCOMPARE(
                known.Remember(QStringLiteral("10.0.0.1"), 1212, hashOf(knownKey.toUtf8())).outcome,
                KnownServers::Remembered::Outcome::Added);
        FoundServer found = server("alpha", "10.0.0.1", 1212, -1);
        found.keyCode = announcedCode;
        QCOMPARE(ServerDropDown::EntryText(found, known),
                 QStringLiteral("Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212") + marks);
    }

    // The TLS port a listed server announced goes with its address and chat port.
    void announcedTlsPort()
    {
        Form form;
        FoundServer alpha = server("alpha", "10.0.0.1", 1212, 0);
        alpha.tlsPort = 2213;
        form.dropDown->Offer(alpha);
        form.dropDown->Offer(server("beta", "10.0.0.2", 1212, 0));
        QCOMPARE(form.dropDown->AnnouncedTlsPort(QStringLiteral("10.0.0.1"), 1212), quint16(2213));
        QCOMPARE(form.dropDown->AnnouncedTlsPort(QStringLiteral("10.0.0.1"), 1213), quint16(0));
        QCOMPARE(form.dropDown->AnnouncedTlsPort(QStringLiteral("10.0.0.2"), 1212), quint16(0));
    }

    // Whatever a host puts in its names, its entry is one line that ends as it began.
    void entryTextIsOneSafeLine_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("text");
        QTest::newRow("override cannot turn round what follows")
            << QString::fromUtf8("Quillmoor Chat on \u202Eevil") << "10.0.0.9"
            << QString::fromUtf8("Quillmoor Chat on \u202Eevil\u202C  h.local  10.0.0.9:1212");
        QTest::newRow("line feed cannot make two lines")
            << "a\nfake  h.local  10.0.0.1:1212"
            << "10.0.0.9"
            << QString::fromUtf8("a\u240Afake  h.local  10.0.0.1:1212  h.local  10.0.0.9:1212");
        QTest::newRow("escape shown")
            << "\x1b[2J"
            << "10.0.0.9" << QString::fromUtf8("\u241B[2J  h.local  10.0.0.9:1212");
        QTest::newRow("IPv6 in brackets") << "x"
                                          << "fe80::1%eth0"
                                          << "x  h.local  [fe80::1%eth0]:1212";
    }

    void entryTextIsOneSafeLine()
    {
        QFETCH(QString, name);
        QFETCH(QString, address);
        QFETCH(QString, text);
        QCOMPARE(ServerDropDown::EntryText(FoundServer{name, "h.local", address, 1212, -1, 0, {}}),
                 text);
    }

    // The start window cannot connect to these, so they are not offered; one that moves to such
    // a port leaves the list.
    void onlyUsablePortsAreOffered_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("offered");
        QTest::newRow("0") << 0 << false;
        QTest::newRow("1") << 1 << true;
        QTest::newRow("32767") << 32767 << true;
        QTest::newRow("32768") << 32768 << false;
        QTest::newRow("40000") << 40000 << false;
    }

    void onlyUsablePortsAreOffered()
    {
        QFETCH(int, port);
        QFETCH(bool, offered);
        Form form;
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.dropDown->Offer(server("beta", "10.0.0.2", quint16(port), 0));
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        QCOMPARE(form.shown().size(), offered ? 2 : 1);
        // Moved from a usable port to this one.
        form.dropDown->Offer(server("alpha", "10.0.0.1", quint16(port), 0));
        QTRY_COMPARE(form.shown().size(), offered ? 2 : 0);
    }

    // A server this user has met is listed first, whatever its name, and marked.
    void knownServerIsListedFirst()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QByteArray before = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());
        KnownServers known;
        QCOMPARE(known.Remember(QStringLiteral("10.0.0.3"), 1212, hashOf("gamma's key")).outcome,
                 KnownServers::Remembered::Outcome::Added);
        Form form;
        qputenv("XDG_DATA_HOME", before);
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.dropDown->Offer(server("beta", "10.0.0.2", 1212, 0));
        form.dropDown->Offer(server("gamma", "10.0.0.3", 1212, 0));
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        QTRY_COMPARE(form.shown().size(), 3);
        QVERIFY2(form.shown().at(0).startsWith("Quillmoor Chat on gamma"),
                 qPrintable(form.shown().join('\n')));
        QVERIFY(form.shown().at(0).endsWith("  known"));
        QVERIFY(form.shown().at(1).startsWith("Quillmoor Chat on alpha"));
        QVERIFY(form.shown().at(2).startsWith("Quillmoor Chat on beta"));
    }

    // Two addresses that claim one name both show, each marked with the other.
    void aNameClaimedTwiceShowsBothMarked()
    {
        Form form;
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.dropDown->Offer(
            FoundServer{"Quillmoor Chat on alpha #2", "alpha-2.local", "10.0.0.9", 1212, 0, 0, {}});
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        QCOMPARE(
            form.shown(),
            (QStringList{"Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212  0 clients  "
                         "(also claimed by 10.0.0.9)",
                         "Quillmoor Chat on alpha #2  alpha-2.local  10.0.0.9:1212  0 clients  "
                         "(also claimed by 10.0.0.1)"}));
        form.dropDown->Withdraw(QStringLiteral("Quillmoor Chat on alpha #2"));
        QTRY_COMPARE(form.shown(),
                     QStringList{"Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212  0 clients"});
    }

    void nothingFoundNothingOpens()
    {
        Form form;
        form.address->setFocus();
        QTest::keyClick(form.address, Qt::Key_Down);
        QTest::qWait(50);
        QVERIFY(!form.dropDown->IsOpen());
        QCOMPARE(form.address->text(), QStringLiteral("localhost"));
    }

    void opensOnFocusAndChoosingFillsBothBoxes()
    {
        Form form;
        form.dropDown->Offer(server("beta", "10.0.0.2", 4000, 3));
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, -1));
        QVERIFY(!form.dropDown->IsOpen()); // found while the box had no focus: nothing shows
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        QCOMPARE(form.shown(),
                 (QStringList{"Quillmoor Chat on alpha  alpha.local  10.0.0.1:1212",
                              "Quillmoor Chat on beta  beta.local  10.0.0.2:4000  3 clients"}));
        // The address box keeps the focus and takes the list's keys.
        QCOMPARE(QApplication::focusWidget(), form.address);
        QTest::keyClick(form.address, Qt::Key_Down);
        QTest::keyClick(form.address, Qt::Key_Down);
        QTest::keyClick(form.address, Qt::Key_Return);
        QTRY_VERIFY(!form.dropDown->IsOpen());
        QCOMPARE(form.address->text(), QStringLiteral("10.0.0.2"));
        QCOMPARE(form.port->text(), QStringLiteral("4000"));
    }

    void downOpensAfterEscape()
    {
        Form form;
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        // Moving through the list changes nothing; neither does leaving it.
        QTest::keyClick(form.address, Qt::Key_Down);
        QCOMPARE(form.address->text(), QStringLiteral("localhost"));
        QTest::keyClick(form.address, Qt::Key_Escape);
        QTRY_VERIFY(!form.dropDown->IsOpen());
        QCOMPARE(form.address->text(), QStringLiteral("localhost"));
        QCOMPARE(form.port->text(), QStringLiteral("1212"));
        // A server found while the list is dismissed does not open it again by itself.
        form.dropDown->Offer(server("beta", "10.0.0.2", 1212, 0));
        QTest::qWait(50);
        QVERIFY(!form.dropDown->IsOpen());
        QTest::keyClick(form.address, Qt::Key_Down);
        QTRY_VERIFY(form.dropDown->IsOpen());
        QCOMPARE(form.shown().size(), 2);
    }

    // Enter goes on to the box, and to whatever it does there, unless it chooses an entry.
    void enterReachesTheBoxUnlessAnEntryIsChosen_data()
    {
        QTest::addColumn<bool>("listed");
        QTest::addColumn<int>("downs");
        QTest::addColumn<int>("ups");
        QTest::addColumn<int>("pressed");
        QTest::addColumn<QString>("address");
        QTest::newRow("nothing listed") << false << 0 << 0 << 1 << "localhost";
        QTest::newRow("nothing highlighted") << true << 0 << 0 << 1 << "localhost";
        QTest::newRow("one highlighted") << true << 1 << 0 << 0 << "10.0.0.1";
        QTest::newRow("back up out of the list") << true << 1 << 1 << 1 << "localhost";
        QTest::newRow("down past the last") << true << 5 << 0 << 0 << "10.0.0.2";
    }

    void enterReachesTheBoxUnlessAnEntryIsChosen()
    {
        QFETCH(bool, listed);
        QFETCH(int, downs);
        QFETCH(int, ups);
        QFETCH(int, pressed);
        QFETCH(QString, address);
        Form form;
        if (listed) {
            form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
            form.dropDown->Offer(server("beta", "10.0.0.2", 4000, 0));
        }
        QSignalSpy returnPressed(form.address, &QLineEdit::returnPressed);
        QVERIFY(QTest::qWaitForWindowActive(&form.window));
        form.address->setFocus();
        QTRY_COMPARE(form.dropDown->IsOpen(), listed);
        for (int i = 0; i < downs; ++i)
            QTest::keyClick(form.address, Qt::Key_Down);
        for (int i = 0; i < ups; ++i)
            QTest::keyClick(form.address, Qt::Key_Up);
        QTest::keyClick(form.address, Qt::Key_Return);
        QCOMPARE(returnPressed.size(), pressed);
        QCOMPARE(form.address->text(), address);
        QVERIFY(!form.dropDown->IsOpen());
        QCOMPARE(QApplication::focusWidget(), form.address);
    }

    void typingFilters_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("hosts");
        QTest::newRow("by name, any case") << "BETA" << QStringList{"beta"};
        QTest::newRow("by address") << "10.0.0.1" << QStringList{"alpha"};
        QTest::newRow("by port") << ":4000" << QStringList{"beta"};
        QTest::newRow("common to both") << "quillmoor" << QStringList{"alpha", "beta"};
    }

    void typingFilters()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, hosts);
        Form form;
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.dropDown->Offer(server("beta", "10.0.0.2", 4000, 0));
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        form.address->clear();
        QTest::keyClicks(form.address, typed);
        QCOMPARE(form.address->text(), typed);
        QStringList expected;
        for (const QString& host : hosts)
            expected.append(
                ServerDropDown::EntryText(server(host, host == "alpha" ? "10.0.0.1" : "10.0.0.2",
                                                 host == "alpha" ? 1212 : 4000, 0)));
        QTRY_COMPARE(form.shown(), expected);
        QVERIFY(form.dropDown->IsOpen());
        QTest::keyClicks(form.address, "zzz");
        QTRY_VERIFY(!form.dropDown->IsOpen());
        // Nothing matched for a moment: taking the typing back shows the list again.
        for (int i = 0; i < 3; ++i)
            QTest::keyClick(form.address, Qt::Key_Backspace);
        QTRY_COMPARE(form.shown(), expected);
        QTRY_VERIFY(form.dropDown->IsOpen());
    }

    void withdrawnLeavesTheOpenList()
    {
        Form form;
        form.dropDown->Offer(server("alpha", "10.0.0.1", 1212, 0));
        form.dropDown->Offer(server("beta", "10.0.0.2", 1212, 0));
        form.address->setFocus();
        QTRY_VERIFY(form.dropDown->IsOpen());
        form.dropDown->Withdraw(QStringLiteral("Quillmoor Chat on alpha"));
        QTRY_COMPARE(form.shown(),
                     QStringList{"Quillmoor Chat on beta  beta.local  10.0.0.2:1212  0 clients"});
        form.dropDown->Withdraw(QStringLiteral("Quillmoor Chat on beta"));
        QTRY_VERIFY(!form.dropDown->IsOpen());
    }
};

QTEST_MAIN(TestServerDropDown)
#include "tst_server_drop_down.moc"
