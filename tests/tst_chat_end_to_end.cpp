#include "chat/global_vars.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "server/frm_server.h"
#include "support/own_records.h"
#include "support/server_runs.h"
#include "support/wire_texts.h"
#include "ui/newest_first_box.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

namespace {
using Wire::joined;
using Wire::left;
using Wire::newestFirst;
using Wire::said;

const QString Welcome = Protocol::WelcomeText;

// The box shows CR LF as a line break and gives it back as LF.
QString shown(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QString output(frmClient& client)
{
    return client.findChild<NewestFirstBox*>(QStringLiteral("txtOutput"))->toPlainText();
}

// What a client shows once the server has greeted it.
QString greeted(int port)
{
    return shown(Welcome +
                 QStringLiteral("\r\nConnecting on 127.0.0.1, port %1\r\n\r\n").arg(port));
}

void say(frmClient& client, const QString& line)
{
    auto* input = client.findChild<QLineEdit*>(QStringLiteral("txtInput"));
    if (!line.isEmpty())
        QTest::sendKeyEvent(QTest::Click, input, Qt::Key_unknown, line, Qt::NoModifier);
    QTest::keyClick(input, Qt::Key_Return);
}
} // namespace

// One server and its clients in one process, on loopback, through the server's real timer.
class TestChatEndToEnd : public QObject {
    Q_OBJECT
private slots:

    void chatLeaveAndStartOver()
    {
        OwnRecords records;
        frmServer server(adapterServerRun(records));
        const int port = server.ListeningPort();
        QVERIFY(port > 0);

        frmClient alice(QStringLiteral("127.0.0.1"), quint16(port), &SocketControl::Make);
        QTRY_COMPARE(output(alice), greeted(port));
        frmClient bob(QStringLiteral("127.0.0.1"), quint16(port), &SocketControl::Make);
        QTRY_COMPARE(output(bob), greeted(port));

        // Each line waits for the server, so the transcript's order is known.
        say(alice, QStringLiteral("alice"));
        QTRY_VERIFY(records.transcript.text().startsWith(joined("alice")));
        say(bob, QStringLiteral("bob"));
        QTRY_VERIFY(records.transcript.text().startsWith(joined("bob")));
        say(alice, QStringLiteral("h\u00e9llo \u20ac"));
        QTRY_VERIFY(records.transcript.text().startsWith(said("alice", "")));
        say(bob, QStringLiteral("hi alice"));
        QTRY_VERIFY(records.transcript.text().startsWith(said("bob", "")));
        QCOMPARE(records.transcript.text(),
                 newestFirst({joined("alice"), joined("bob"),
                              said(QStringLiteral("alice"), QStringLiteral("h\u00e9llo \u20ac")),
                              said("bob", "hi alice")}));

        // Both joined before anything was said, so both windows read as the transcript does.
        const QString everything = shown(records.transcript.text()) + greeted(port);
        QTRY_COMPARE(output(alice), everything);
        QTRY_COMPARE(output(bob), everything);
        QCOMPARE(alice.windowTitle(), QStringLiteral("Quillmoor Chat - alice"));
        QCOMPARE(bob.windowTitle(), QStringLiteral("Quillmoor Chat - bob"));

        alice.cmdClose_Click();
        QTRY_COMPARE(output(bob), left("alice") + "\n" + everything);

        bob.findChild<QPushButton*>(QStringLiteral("cmdConnect"))->click();
        QTRY_VERIFY(records.transcript.text().startsWith(left("bob")));
        // The new welcome runs into the new status line, on top of everything from before.
        QTRY_VERIFY(output(bob).contains(greeted(port) + left("alice") + "\n"));
        QCOMPARE(bob.windowTitle(), QStringLiteral("Quillmoor Chat - bob"));
        say(bob, QStringLiteral("bobby"));
        QCOMPARE(bob.windowTitle(), QStringLiteral("Quillmoor Chat - bobby"));
        QTRY_VERIFY(output(bob).startsWith(joined("bobby") + "\n"));
        QVERIFY(records.transcript.text().startsWith(
            newestFirst({left("alice"), left("bob"), joined("bobby")}) + said("bob", "")));

        server.cmdClose_Click();
    }

    // An empty first line sends nothing, so the server still takes the next line as the handle,
    // while the caption keeps the empty one.
    void emptyFirstLineLeavesTheServerWaiting()
    {
        OwnRecords records;
        frmServer server(adapterServerRun(records));
        frmClient carol(QStringLiteral("127.0.0.1"), server.ListeningPort(), &SocketControl::Make);
        QTRY_COMPARE(output(carol), greeted(server.ListeningPort()));

        say(carol, QString());
        QCOMPARE(carol.windowTitle(), QStringLiteral("Quillmoor Chat - "));
        say(carol, QStringLiteral("carol"));
        QTRY_VERIFY(output(carol).startsWith(joined("carol") + "\n"));
        QCOMPARE(records.transcript.text(), newestFirst({joined("carol")}));
        say(carol, QStringLiteral("hi"));
        QTRY_VERIFY(output(carol).startsWith(said("carol", "hi") + "\n"));
        QCOMPARE(carol.windowTitle(), QStringLiteral("Quillmoor Chat - "));

        server.cmdClose_Click();
    }
};

QTEST_MAIN(TestChatEndToEnd)
#include "tst_chat_end_to_end.moc"
