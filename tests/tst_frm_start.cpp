#include "app/frm_start.h"
#include "chat/global_vars.h"
#include "server/frm_server.h"
#include "support/loopback.h"
#include "ui/twips.h"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

namespace {
QWidget* topLevelTitled(const QString& title)
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isVisible() && widget->windowTitle() == title)
            return widget;
    }
    return nullptr;
}

} // namespace

class TestFrmStart : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        for (QWidget* widget : QApplication::topLevelWidgets())
            widget->deleteLater();
        QTest::qWait(0);
    }

    void windowLayout()
    {
        frmStart start;
        start.show();
        QVERIFY(QTest::qWaitForWindowExposed(&start));
        QCOMPARE(start.windowTitle(), QStringLiteral("Quillmoor Chat"));
        QCOMPARE(start.size(), Twips::size(3165, 1500));
        QCOMPARE(start.minimumSize(), start.maximumSize());
        QCOMPARE(start.findChild<QLineEdit*>("txtIPAddress")->text(), QStringLiteral("localhost"));
        QCOMPARE(start.findChild<QLineEdit*>("txtPort")->text(), QStringLiteral("1212"));
        QCOMPARE(start.findChild<QLabel*>("Label1")->text(), QStringLiteral("IPAddress"));
        QCOMPARE(start.findChild<QLabel*>("Label2")->text(), QStringLiteral("Port"));
        for (const char* name : {"cmdClient", "cmdServer"}) {
            auto* button = start.findChild<QPushButton*>(name);
            QVERIFY(!button->isDefault());
            QVERIFY(!button->autoDefault());
        }
        QTRY_COMPARE(QApplication::focusWidget(), start.findChild<QWidget*>("cmdClient"));
    }

    void controlGeometry_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QRect>("expected");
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
        const QStringList expected{"cmdClient", "cmdServer", "txtIPAddress", "txtPort",
                                   "cmdClient"};
        QStringList visited;
        QWidget* widget = start.findChild<QWidget*>("cmdClient");
        for (int step = 0; step < expected.size(); ++step) {
            visited << widget->objectName();
            widget = widget->nextInFocusChain();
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
        QCOMPARE(gPort, qint16(1212));
        QCOMPARE(gIPAddress, QStringLiteral("localhost"));
        QVERIFY(topLevelTitled(QStringLiteral("Quillmoor Chat Client")));
        QVERIFY(!start.isVisible());
    }

    void serverIgnoresAddressField()
    {
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        frmStart start;
        start.show();
        start.findChild<QLineEdit*>("txtIPAddress")->setText(QStringLiteral("not an address"));
        start.findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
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

    // What the command line asks of the server reaches the one the window runs.
    void serverWindowTakesTheRunsOptions_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<int>("maxPerAddress");
        QTest::addColumn<int>("maxRoundMs");
        QTest::newRow("default") << false << ChatServer::DefaultMaxPerAddress << 0;
        QTest::newRow("no limit") << true << 0 << 0;
        QTest::newRow("five") << true << 5 << 0;
        QTest::newRow("paced") << true << ChatServer::DefaultMaxPerAddress << 300;
    }

    void serverWindowTakesTheRunsOptions()
    {
        QFETCH(bool, given);
        QFETCH(int, maxPerAddress);
        QFETCH(int, maxRoundMs);
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        frmStart start(given
                           ? ServerOptions{.maxPerAddress = maxPerAddress, .maxRoundMs = maxRoundMs}
                           : ServerOptions{});
        start.show();
        start.findChild<QLineEdit*>("txtPort")->setText(QString::number(port));
        QTest::mouseClick(start.findChild<QPushButton*>("cmdServer"), Qt::LeftButton);
        auto* server =
            qobject_cast<frmServer*>(topLevelTitled(QStringLiteral("Quillmoor Chat Server")));
        QVERIFY(server);
        QCOMPARE(server->server().MaxPerAddress(), maxPerAddress);
        QCOMPARE(server->server().MaxRoundMs(), maxRoundMs);
    }

    void badPortKeepsStartWindow_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("letters") << "port";
        QTest::newRow("fraction") << "12.5";
        QTest::newRow("sign") << "+80";
        QTest::newRow("zero") << "0";
        QTest::newRow("negative") << "-1212";
        QTest::newRow("above 32767") << "40000";
    }

    void badPortKeepsStartWindow()
    {
        QFETCH(QString, text);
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
        auto* box = start.findChild<QMessageBox*>();
        QVERIFY(box);
        QTRY_VERIFY(box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("Port must be a whole number from 1 to 32767."));
        box->accept();
        QTRY_COMPARE(QApplication::focusWidget(), txtPort);
        QCOMPARE(txtPort->selectedText(), text);
    }
};

QTEST_MAIN(TestFrmStart)
#include "tst_frm_start.moc"
