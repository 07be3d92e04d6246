// The start window's list of servers on a virtual LAN: run by discovery_cases.sh on one host,
// with a server announced from another. What it expects comes in the environment:
// DISCOVERY_NAME, DISCOVERY_ADDRESS and DISCOVERY_PORT; DISCOVERY_SIGNALS is a folder where it
// says it has seen the server ("seen") and finds that the case made the server's host vanish
// ("vanished"). DISCOVERY_KEY is the key code the server is announced with, where it matters.
#include "app/frm_start.h"
#include "chat/known_servers.h"
#include "chat/protocol_texts.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "net/tls_socket_control.h"
#include "ui/newest_first_box.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

namespace {
QString expected(const char* name)
{
    return qEnvironmentVariable(name);
}

QAbstractItemView* listOf(frmStart& start)
{
    return start.findChild<QAbstractItemView*>();
}

// The row of the list that shows the expected server, or -1.
int rowOfServer(frmStart& start)
{
    const QAbstractItemModel* model = listOf(start)->model();
    for (int row = 0; row < model->rowCount(); ++row)
        if (model->index(row, 0).data().toString().startsWith(expected("DISCOVERY_NAME") +
                                                              QStringLiteral("  ")))
            return row;
    return -1;
}

QString entryOfServer(frmStart& start)
{
    const int row = rowOfServer(start);
    return row < 0 ? QString() : listOf(start)->model()->index(row, 0).data().toString();
}

// Moves the focus away from the address box and back, which opens the list anew.
void reopen(frmStart& start)
{
    listOf(start)->hide();
    start.findChild<QPushButton*>("cmdClient")->setFocus();
    start.findChild<QLineEdit*>("txtIPAddress")->setFocus();
}

QWidget* topLevelTitled(const QString& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->windowTitle() == title)
            return widget;
    return nullptr;
}
} // namespace

class TestDiscoveryWindow : public QObject {
    Q_OBJECT
private slots:
    // Picked from the list, the server fills both boxes, and Client connects to it.
    void pickAndConnect()
    {
        auto* start = new frmStart;
        start->setAttribute(Qt::WA_DeleteOnClose);
        start->show();
        auto* address = start->findChild<QLineEdit*>("txtIPAddress");
        address->setFocus();
        // Within a retry of the daemon, when it starts after the window, and its first answer.
        QTRY_VERIFY_WITH_TIMEOUT(rowOfServer(*start) >= 0 && listOf(*start)->isVisible(), 15000);
        for (int row = 0; row <= rowOfServer(*start); ++row)
            QTest::keyClick(address, Qt::Key_Down);
        QTest::keyClick(address, Qt::Key_Return);
        QCOMPARE(address->text(), expected("DISCOVERY_ADDRESS"));
        QCOMPARE(start->findChild<QLineEdit*>("txtPort")->text(), expected("DISCOVERY_PORT"));

        QTest::mouseClick(start->findChild<QPushButton*>("cmdClient"), Qt::LeftButton);
        QWidget* client = topLevelTitled(QStringLiteral("Quillmoor Chat Client"));
        QVERIFY(client);
        auto* output = client->findChild<NewestFirstBox*>("txtOutput");
        QTRY_VERIFY_WITH_TIMEOUT(output->toPlainText().startsWith(Protocol::WelcomeText), 10000);
        client->close();
    }

    // The server's entry, under its name, says which other address claims that name too, and
    // the other's entry says the same of the server's.
    void markedAsClaimed()
    {
        frmStart start;
        start.show();
        start.findChild<QLineEdit*>("txtIPAddress")->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(rowOfServer(start) >= 0, 15000);
        const QString mark = QStringLiteral("  (also claimed by %1)");
        const QAbstractItemModel* model = listOf(start)->model();
        QTRY_VERIFY_WITH_TIMEOUT(model->index(rowOfServer(start), 0)
                                     .data()
                                     .toString()
                                     .endsWith(mark.arg(expected("DISCOVERY_ADDRESS"))),
                                 15000);
        QStringList entries;
        for (int row = 0; row < model->rowCount(); ++row)
            entries.append(model->index(row, 0).data().toString());
        QVERIFY2(std::any_of(entries.begin(), entries.end(),
                             [](const QString& entry) {
                                 return entry.contains(QStringLiteral("  10.78.0.3:")) &&
                                        entry.endsWith(
                                            QStringLiteral("(also claimed by 10.78.0.1)"));
                             }),
                 qPrintable(entries.join(QLatin1Char('\n'))));
    }

    // The server window announces itself, and Close withdraws it.
    void serverWindowUntilClosed()
    {
        auto* start = new frmStart;
        start->setAttribute(Qt::WA_DeleteOnClose);
        start->show();
        start->findChild<QLineEdit*>("txtPort")->setText(expected("DISCOVERY_PORT"));
        QTest::mouseClick(start->findChild<QPushButton*>("cmdServer"), Qt::LeftButton);
        QWidget* server = topLevelTitled(QStringLiteral("Quillmoor Chat Server"));
        QVERIFY(server);
        const QDir flags(expected("DISCOVERY_SIGNALS"));
        QTRY_VERIFY_WITH_TIMEOUT(flags.exists(QStringLiteral("close")), 30000);
        QTest::mouseClick(server->findChild<QPushButton*>("cmdClose"), Qt::LeftButton);
        QTRY_VERIFY(!topLevelTitled(QStringLiteral("Quillmoor Chat Server")));
    }

    // Offered while its host is there; once the host vanished, a fresh resolve fails and the
    // server is not offered any more.
    void notOfferedOnceVanished()
    {
        frmStart start;
        start.show();
        start.findChild<QLineEdit*>("txtIPAddress")->setFocus();
        QTRY_VERIFY_WITH_TIMEOUT(rowOfServer(start) >= 0, 10000);
        const QDir flags(expected("DISCOVERY_SIGNALS"));
        QFile seen(flags.filePath(QStringLiteral("seen")));
        QVERIFY(seen.open(QIODevice::WriteOnly));
        seen.close();
        QTRY_VERIFY_WITH_TIMEOUT(flags.exists(QStringLiteral("vanished")), 20000);
        reopen(start);
        // Avahi gives up a resolve after 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(rowOfServer(start) < 0, 10000);
        reopen(start);
        QTest::qWait(1000);
        QCOMPARE(rowOfServer(start), -1);
    }

    // An announcement whose key is not the one the client pinned, when it connected to the
    // address typed, is marked in the list; before the pin it was not.
    void lookAlikeMarked()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        qputenv("XDG_DATA_HOME", home.path().toUtf8());
        frmStart start;
        start.show();
        start.findChild<QLineEdit*>("txtIPAddress")->setFocus();
        const QString announced = QStringLiteral("  key ") + expected("DISCOVERY_KEY");
        QTRY_VERIFY_WITH_TIMEOUT(rowOfServer(start) >= 0, 15000);
        QVERIFY2(entryOfServer(start).endsWith(announced), qPrintable(entryOfServer(start)));
        {
            frmClient client(expected("DISCOVERY_ADDRESS"),
                             quint16(expected("DISCOVERY_PORT").toInt()), &SocketControl::Make,
                             frmClient::Encryption{TlsSocketControl::Maker(), 0, KnownServers()});
            auto* label = client.findChild<QLabel*>("Label2");
            QTRY_VERIFY_WITH_TIMEOUT(label->text().startsWith(QStringLiteral("Session (encrypted")),
                                     10000);
        }
        QVERIFY(KnownServers().Lookup(expected("DISCOVERY_ADDRESS"),
                                      quint16(expected("DISCOVERY_PORT").toInt())));
        reopen(start);
        QTRY_COMPARE_WITH_TIMEOUT(entryOfServer(start),
                                  entryOfServer(start).section(announced, 0, 0) + announced +
                                      QStringLiteral("  key differs from the one known!"),
                                  5000);
    }
};

QTEST_MAIN(TestDiscoveryWindow)
#include "tst_discovery_window.moc"
