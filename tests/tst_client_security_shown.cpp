// The client window says whether its connection is encrypted and by which key: in the label
// over the session, within the window's fixed layout, and in the description a screen reader
// reads.
#include "chat/chat_server.h"
#include "chat/known_servers.h"
#include "client/frm_client.h"
#include "net/key_code.h"
#include "net/socket_control.h"
#include "net/tls_credentials.h"
#include "net/tls_socket_control.h"
#include "support/loopback.h"
#include "support/own_records.h"
#include "ui/twips.h"

#include <QAccessible>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

class TestClientSecurityShown : public QObject {
    Q_OBJECT

private slots:
    // Each row fixes what the server offers and how much room the label has. The row names turn up
    // in a failure report, while the two flags drive the single test body below.
    void connectionShown_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<bool>("largeFont"); // no room for the code beside "Session"
        QTest::newRow("encrypted") << true << false;
        QTest::newRow("plain") << false << false;
        QTest::newRow("encrypted, large font") << true << true;
        QTest::newRow("plain, large font") << false << true;
    }

    void connectionShown()
    {
        QFETCH(bool, encrypted);
        QFETCH(bool, largeFont);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        OwnRecords records;
        ChatServer server(records, 0,
                          encrypted ? SocketKind{TlsSocketControl::Maker(m_key->credentials()),
                                                 SocketControl::ReadAheadBytes}
                                    : SocketControl::Kind());
        QVERIFY(server.Listen({QStringLiteral("127.0.0.1")}));
        // In the plain rows the window gets this port as its TLS port, yet it must end up on the
        // chat port with an unencrypted connection.
        Loopback::RefusingPort noTls;
        const quint16 tlsPort = encrypted ? server.ListeningPort() : quint16(noTls.port());
        // In the encrypted rows the server's own port is handed over as the TLS port, and the chat
        // port is 4000, where this test starts nothing. The description checked below names the
        // port in use, so a window that took the wrong one would fail there.
        const quint16 chatPort = encrypted ? quint16(4000) : server.ListeningPort();

        // The known servers file lies in the fresh temporary directory, so each row meets the
        // server as a new one and no record of an earlier run can decide the result.
        frmClient window(QStringLiteral("127.0.0.1"), chatPort, &SocketControl::Make,
                         frmClient::Encryption{TlsSocketControl::Maker(), tlsPort,
                                               KnownServers(home.filePath("known_servers"))});
        if (largeFont) {
            // Whole-number arithmetic: a 9 point font becomes 9 * 3 / 2 = 13 points. It is set
            // before the window is shown.
            QFont font = window.font();
            font.setPointSize(font.pointSize() * 3 / 2);
            window.setFont(font);
        }
        window.show();
        auto* label = window.findChild<QLabel*>("Label2");
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Session"));

        // The expected code is worked out from the server's key and not read from the window, so a
        // label naming another key fails.
        const QString code = KeyCode(PublicKeyHash(m_key->PublicKeyDer()));
        const QString security = encrypted ? QStringLiteral("encrypted, key code ") + code
                                           : QStringLiteral("not encrypted");
        const QString shown = !encrypted  ? QStringLiteral("Session (not encrypted)")
                              : largeFont ? QStringLiteral("Session (encrypted)")
                                          : QStringLiteral("Session (encrypted: %1)").arg(code);
        // The connection is made while the event loop runs, so the label is waited for. The checks
        // after it do not wait: tool tip and description must be up to date by the time the label
        // is.
        QTRY_COMPARE(label->text(), shown);
        QCOMPARE(label->toolTip(), encrypted ? code : QString());
        QAccessibleInterface* spoken = QAccessible::queryAccessibleInterface(&window);
        QCOMPARE(spoken->text(QAccessible::Description),
                 QStringLiteral("Connected to 127.0.0.1:%1, %2")
                     .arg(encrypted ? tlsPort : chatPort)
                     .arg(security));
        // The label grows into the free space right of it and no further.
        QVERIFY(label->geometry().right() < window.width());
        // A label narrower than its size hint would cut the text off.
        QVERIFY(label->width() >= label->sizeHint().width());
        QCOMPARE(window.size(), Twips::size(4320, 4350));
        // The box keeps the name it has; the description says how it is secured.
        auto* output = window.findChild<QWidget*>("txtOutput");
        QCOMPARE(QAccessible::queryAccessibleInterface(output)->text(QAccessible::Name),
                 QStringLiteral("Session"));

        // Closed, it claims nothing of a connection.
        window.findChild<QPushButton*>("cmdClose")->click();
        // Compared without waiting, because the click runs its handlers before it returns.
        QCOMPARE(label->text(), QStringLiteral("Session"));
        QCOMPARE(spoken->text(QAccessible::Description), QStringLiteral("Not connected"));
    }

private:
    // Made once with the test object and shared by all rows, so the key the server presents and
    // the expected code come from the same pair.
    const std::shared_ptr<TlsServerKey> m_key = TlsServerKey::Generate();
};

QTEST_MAIN(TestClientSecurityShown)
#include "tst_client_security_shown.moc"
