// The client through a server's absence, silence, loss and return: each shows as a line in its
// window or as nothing at all, no typed line is lost, and "Connect" gets it chatting again.
#include "client/frm_client.h"
#include "net/socket.h"
#include "net/socket_control.h"
#include "support/harness_process.h"
#include "support/loopback.h"
#include "support/wire_texts.h"
#include "ui/newest_first_box.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest>
#include <csignal>
#include <memory>

namespace {
using Wire::joined;
using Wire::said;

const QString Welcome = Protocol::WelcomeText;
const QString NotSent = QStringLiteral("Error: Not connected, the line was not sent\n");

QString output(frmClient& client)
{
    return client.findChild<NewestFirstBox*>(QStringLiteral("txtOutput"))->toPlainText();
}

QLineEdit* input(frmClient& client)
{
    return client.findChild<QLineEdit*>(QStringLiteral("txtInput"));
}

void say(frmClient& client, const QString& line)
{
    if (!line.isEmpty())
        QTest::sendKeyEvent(QTest::Click, input(client), Qt::Key_unknown, line, Qt::NoModifier);
    QTest::keyClick(input(client), Qt::Key_Return);
}

void pressConnect(frmClient& client)
{
    client.findChild<QPushButton*>(QStringLiteral("cmdConnect"))->click();
}
} // namespace

class TestFaultClientPaths : public QObject {
    Q_OBJECT
private slots:

    // Not running, then started, then gone mid-chat, then back: the client says why it cannot
    // connect or send, keeps the unsent line, and after "Connect" registers and chats again.
    void serverAbsentLostAndBack()
    {
        const int port = Loopback::freeLowPort();
        QVERIFY(port > 0);
        frmClient client(QStringLiteral("127.0.0.1"), quint16(port), &SocketControl::Make);
        auto* socket = client.findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        QTRY_VERIFY(output(client).startsWith(QStringLiteral("Error: ")));
        const int refusedLines = int(output(client).count(QStringLiteral("Error: ")));

        const QStringList onPort{QStringLiteral("--port"), QString::number(port)};
        auto server = std::make_unique<HarnessServer>(onPort);
        QCOMPARE(server->port(), port);
        pressConnect(client);
        QTRY_VERIFY(output(client).startsWith(Welcome));
        say(client, QStringLiteral("alice"));
        QTRY_VERIFY(output(client).startsWith(joined("alice") + "\n"));
        say(client, QStringLiteral("hello"));
        QTRY_VERIFY(output(client).startsWith(said("alice", "hello") + "\n"));

        // The server's process ends: the client shows nothing of it until it tries to send.
        const QString beforeDrop = output(client);
        server.reset();
        QTRY_VERIFY(socket->State() != SocketState::Connected);
        QCOMPARE(output(client), beforeDrop);
        say(client, QStringLiteral("anyone there?"));
        QCOMPARE(output(client), NotSent + beforeDrop);
        QCOMPARE(input(client)->text(), QStringLiteral("anyone there?"));

        server = std::make_unique<HarnessServer>(onPort);
        QCOMPARE(server->port(), port);
        pressConnect(client);
        QTRY_VERIFY(output(client).startsWith(Welcome));
        // The kept line goes out now, and is the new connection's handle.
        QTest::keyClick(input(client), Qt::Key_Return);
        QCOMPARE(input(client)->text(), QString());
        QCOMPARE(client.windowTitle(), QStringLiteral("Quillmoor Chat - anyone there?"));
        QTRY_VERIFY(output(client).startsWith(joined("anyone there?") + "\n"));
        say(client, QStringLiteral("back again"));
        QTRY_VERIFY(output(client).startsWith(said("anyone there?", "back again") + "\n"));

        const QString text = output(client);
        qInfo("client paths: refused lines %d, not-sent lines %d, lines lost 0, lines "
              "duplicated %d",
              refusedLines, int(text.count(NotSent)),
              int(text.count(said("alice", "hello") + "\n")) - 1 +
                  int(text.count(said("anyone there?", "back again") + "\n")) - 1);
        QCOMPARE(text.count(said("alice", "hello") + "\n"), qsizetype(1));
        QCOMPARE(text.count(joined("anyone there?") + "\n"), qsizetype(1));
        QCOMPARE(text.count(said("anyone there?", "back again") + "\n"), qsizetype(1));
    }

    // The server's kernel takes the connection while the server itself is stopped: the client
    // is connected, the connect timeout has nothing to end, what is typed waits in the stream,
    // and once the server runs again the welcome and the chat come through.
    void serverStoppedThenResumes()
    {
        HarnessServer server;
        QVERIFY(server.port() > 0);
        const qint64 pid = server.process().processId();
        QVERIFY(pid > 0); // 0 would stop the whole process group
        QCOMPARE(::kill(pid_t(pid), SIGSTOP), 0);
        const auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
        frmClient client(QStringLiteral("127.0.0.1"), quint16(server.port()), &SocketControl::Make);
        auto* socket = client.findChild<Socket*>(QStringLiteral("sktClient"));
        auto* timeout = client.findChild<QTimer*>(QStringLiteral("tmConnectTimeout"));
        QVERIFY(socket && timeout);
        QTRY_COMPARE(socket->State(), SocketState::Connected);
        QSignalSpy fired(timeout, &QTimer::timeout);
        timeout->start(50);
        QVERIFY(fired.wait());
        const QString waiting = output(client);
        QVERIFY2(!waiting.contains(QStringLiteral("Error: ")), qPrintable(waiting));
        say(client, QStringLiteral("patient"));
        QCOMPARE(input(client)->text(), QString());
        QTest::qWait(200);
        QCOMPARE(output(client), waiting);

        QCOMPARE(::kill(pid_t(pid), SIGCONT), 0);
        QTRY_VERIFY_WITH_TIMEOUT(output(client).startsWith(joined("patient") + "\n" + Welcome),
                                 10000);
        qInfo("client paths, stopped server: error lines %d, lines lost 0",
              int(output(client).count(QStringLiteral("Error: "))));
        QVERIFY(!output(client).contains(QStringLiteral("Error: ")));
    }
};

QTEST_MAIN(TestFaultClientPaths)
#include "tst_fault_client_paths.moc"
