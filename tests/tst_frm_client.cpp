/*
 * Drives a real chat client window against a scripted server, or a port that refuses, and checks
 * both what the window shows and which bytes reach the server. Each test or data row starts with a
 * new server; createClient then builds the window from m_host and m_port, so a test that wants
 * another address or port sets them first. What depends on the socket is polled with the QTRY
 * macros, which keep the event loop running, while what must hold as soon as a key or click
 * returns is compared at once.
 */
#include "chat/global_vars.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "support/loopback.h"
#include "support/scripted_server.h"
#include "support/wire_texts.h"
#include "ui/newest_first_box.h"

#include <QLineEdit>
#include <QPushButton>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The box shows CR LF as a line break and gives it back as LF.
QString shown(QString text)
{
    return text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

QString statusLine(const QString& host, int port)
{
    return QStringLiteral("\r\nConnecting on %1, port %2\r\n").arg(host).arg(port);
}

// Delivers the whole text as one key press and release, so characters without a key code and a
// line of 40000 characters go in the same way as a single letter.
void type(QWidget* widget, const QString& text)
{
    // Empty text sends no event, so the row with an empty first line presses Enter on an untouched
    // box.
    if (!text.isEmpty())
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, text, Qt::NoModifier);
}
} // namespace

class TestFrmClient : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this before each test function and again before each data row, so no row sees
    // bytes or a peer left by another.
    void init()
    {
        m_host = QStringLiteral("127.0.0.1");
        m_server = std::make_unique<ScriptedServer>();
        QVERIFY(m_server->port() > 0);
        // The port is checked to be above zero before this cast, which would turn a negative
        // number into a large port that looks valid.
        m_port = quint16(m_server->port());
    }

    void cleanup()
    {
        // The window goes before the server it talks to. In the test that released the window
        // m_client is already null, and reset then does nothing.
        m_client.reset();
        m_server.reset();
    }

    void statusLineThenWelcome_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("address") << QStringLiteral("127.0.0.1");
        QTest::newRow("loopback host name") << QStringLiteral("localhost");
    }

    // The host must appear in the status line as it was given, so "localhost" is not replaced by
    // the address it resolves to. The status line is compared before the test waits for a peer: it
    // has to be there when the constructor returns. The welcome text then lands in front of it.
    void statusLineThenWelcome()
    {
        QFETCH(QString, host);
        m_host = host;
        createClient();
        const QString status = statusLine(host, m_server->port()) + QStringLiteral("\r\n");
        QCOMPARE(output()->toPlainText(), shown(status));
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat Client"));

        QTRY_VERIFY(m_server->hasPeer());
        QVERIFY(m_server->send(Wire::welcome()));
        QTRY_COMPARE(output()->toPlainText(), shown(Protocol::WelcomeText + status));
    }

    void focusAndTabOrder()
    {
        createClient();
        m_client->show();
        // Without an active window there is no focus widget to ask for, so the focus check has to
        // wait for this.
        QVERIFY(QTest::qWaitForWindowActive(m_client.get()));
        QCOMPARE(QApplication::focusWidget(), output());
        QStringList order;
        QWidget* widget = output();
        // The focus chain is a ring that also holds widgets Tab does not stop at, so those are
        // skipped. Testing the condition last lets the output box be recorded first and still end
        // the walk when the ring comes back to it.
        do {
            if (widget->focusPolicy() & Qt::TabFocus)
                order << widget->objectName();
            widget = widget->nextInFocusChain();
        } while (widget != output());
        QCOMPARE(order,
                 (QStringList{"txtOutput", "txtInput", "cmdSend", "cmdClose", "cmdConnect"}));
    }

    // The first line is the handle and names the window; every line goes out as typed, by Enter
    // or by "Send", with nothing added; only a handle typed as "unknown" leaves it unregistered.
    void linesGoOutAsTyped_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("captionAfterSecond");
        QTest::newRow("plain") << "alice"
                               << "hello there"
                               << "Quillmoor Chat - alice";
        // These characters take two, three and four bytes in UTF-8: the first line is 4 bytes
        // long, the second 15, and the server must hold 19 bytes after both.
        QTest::newRow("non-ASCII")
            << QStringLiteral("zo\u00eb") << QStringLiteral("na\u00efve \u20ac \U0001F600")
            << QStringLiteral("Quillmoor Chat - zo\u00eb");
        QTest::newRow("blanks kept") << "  bob "
                                     << " x  "
                                     << "Quillmoor Chat -   bob ";
        QTest::newRow("markup kept") << "<i>c</i>"
                                     << "a & b"
                                     << "Quillmoor Chat - <i>c</i>";
        // An empty line still counts as the handle: "dave" goes out as an ordinary line and the
        // caption keeps its empty name.
        QTest::newRow("empty first line") << ""
                                          << "dave"
                                          << "Quillmoor Chat - ";
        // Here the first caption shows the typed handle, but the window still counts as
        // unregistered, so "carol" is taken as the handle and replaces it.
        QTest::newRow("handle typed as unknown") << QString(Protocol::UnknownHandle) << "carol"
                                                 << "Quillmoor Chat - carol";
        // 32767 is the length at which a QLineEdit cuts its text by default. The comparison of the
        // input box with the typed line fails if that limit is left in place.
        QTest::newRow("pasted line longer than 32767")
            << "erin" << QString(40000, QLatin1Char('y')) << "Quillmoor Chat - erin";
    }

    void linesGoOutAsTyped()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, captionAfterSecond);
        createClient();
        QTRY_VERIFY(m_server->hasPeer());
        QLineEdit* input = txtInput();

        type(input, first);
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - ") + first);
        QCOMPARE(input->text(), QString());
        // The first line is awaited on its own, so the next check cannot mistake a late first line
        // for a missing second one.
        QTRY_COMPARE(m_server->received(), first.toUtf8());

        type(input, second);
        QCOMPARE(input->text(), second);
        button("cmdSend")->click();
        QCOMPARE(m_client->windowTitle(), captionAfterSecond);
        QCOMPARE(input->text(), QString());
        // The lines follow each other with no separator, so "alice" and "hello there" arrive as
        // "alicehello there".
        const QByteArray expected = (first + second).toUtf8();
        QTRY_COMPARE(m_server->received(), expected);
        // The poll above stops at the first match. This pause gives surplus bytes, such as a line
        // ending, time to arrive and fail the second comparison.
        QTest::qWait(50);
        QCOMPARE(m_server->received(), expected);
        // The client does not show its own lines; the server's echo does that.
        QCOMPARE(output()->toPlainText(), shown(statusLine(m_host, m_server->port()) + "\r\n"));
    }

    // Qt's title bar treats "[*]" as the modified-marker; the caption must show the handle.
    void captionShowsHandleExactly_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::newRow("marker") << "[*]";
        QTest::newRow("marker inside") << "a[*]b";
        // Qt reads two markers in a row as one literal "[*]", so a handle passed on as it stands
        // would lose half of itself.
        QTest::newRow("doubled marker") << "[*][*]";
        // Taking the inner marker out of this handle leaves "[*]" behind, so removing or replacing
        // markers carelessly shows up here.
        QTest::newRow("nested") << "[[*]*]";
    }

    void captionShowsHandleExactly()
    {
        QFETCH(QString, handle);
        createClient();
        m_client->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_client.get()));
        QTRY_VERIFY(m_server->hasPeer());
        type(txtInput(), handle);
        QTest::keyClick(txtInput(), Qt::Key_Return);
        // The widget's windowTitle() returns the string as it was set, markers included. The title
        // of the native window is what Qt made of it, and it exists once the window has been
        // shown.
        QCOMPARE(m_client->windowHandle()->title(), QStringLiteral("Quillmoor Chat - ") + handle);
        QTRY_COMPARE(m_server->received(), handle.toUtf8());
    }

    // What arrives goes, unchanged and as plain text, in front of everything in the box, which
    // takes nothing the user types.
    void arrivingTextGoesInFront_data()
    {
        QTest::addColumn<QList<QByteArray>>("sends");
        QTest::addColumn<QString>("shownInFront");
        QTest::newRow("markup is literal") << QList<QByteArray>{"<b>x</b>"} << "<b>x</b>";
        // The joined block is sent first and the said block second, so the box must read said,
        // line break, joined, line break, and then its earlier text.
        QTest::newRow("blocks newest first")
            << QList<QByteArray>{Wire::block({Wire::joined("a")}),
                                 Wire::block({Wire::said("a", "hi")})}
            << Wire::said("a", "hi") + "\n" + Wire::joined("a") + "\n";
    }

    void arrivingTextGoesInFront()
    {
        QFETCH(QList<QByteArray>, sends);
        QFETCH(QString, shownInFront);
        createClient();
        QTRY_VERIFY(m_server->hasPeer());
        // The cursor is put at the end so that text inserted at the cursor would land in the wrong
        // place and fail the comparison.
        QTextCursor end(output()->document());
        end.movePosition(QTextCursor::End);
        output()->setTextCursor(end);
        const QString before = output()->toPlainText();
        type(output(), QStringLiteral("my note"));
        QCOMPARE(output()->toPlainText(), before);

        QString expected = before;
        for (const QByteArray& bytes : sends) {
            QVERIFY(m_server->send(bytes));
            // The expectation grows the same way as the box, one send at a time, and each block is
            // awaited before the next goes out. The last comparison then checks the result against
            // the row's own literal text.
            expected.prepend(shown(QString::fromUtf8(bytes)));
            QTRY_COMPARE(output()->toPlainText(), expected);
        }
        QCOMPARE(output()->toPlainText(), shownInFront + before);
    }

    void connectWhileConnectedStartsOver()
    {
        createClient();
        QTRY_VERIFY(m_server->hasPeer());
        QVERIFY(m_server->send(Wire::welcome()));
        type(txtInput(), QStringLiteral("alice"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        // Both directions must have settled before the text is remembered: a welcome arriving
        // later would end up in front of the new status line and spoil the comparison.
        QTRY_COMPARE(m_server->received(), QByteArray("alice"));
        QTRY_VERIFY(output()->toPlainText().startsWith(Protocol::WelcomeText));
        const QString before = output()->toPlainText();

        button("cmdConnect")->click();
        QCOMPARE(output()->toPlainText(),
                 shown(statusLine(m_host, m_server->port()) + "\r\n") + before);
        // Starting over leaves the old handle in the caption until the next line is entered, and
        // that line is taken as a new handle.
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - alice"));
        QTRY_VERIFY(m_server->peerEnded());
        QCOMPARE(m_server->received(), QByteArray("alice"));

        // While the server holds the ended peer, hasPeer() says nothing about the new connection.
        // Dropping the old one makes the next check wait for the one "Connect" opened.
        m_server->dropPeer();
        QTRY_VERIFY(m_server->hasPeer());
        type(txtInput(), QStringLiteral("bob"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - bob"));
        QTRY_COMPARE(m_server->received(), QByteArray("bob"));
    }

    void refusedConnectionShowsError()
    {
        Loopback::RefusingPort refusing;
        m_port = quint16(refusing.port());
        createClient();
        const QString status = shown(statusLine(m_host, refusing.port()) + "\r\n");
        QTRY_VERIFY(output()->toPlainText() != status);
        const QString text = output()->toPlainText();
        QVERIFY2(text.startsWith(QStringLiteral("Error: ")), qPrintable(text));
        const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'));
        // "Error: " is 7 characters long, so a line end beyond index 7 proves that a reason
        // follows it. The rest of the text must be the status line alone, which means a single
        // line was put in front.
        QVERIFY(lineEnd > 7);
        QCOMPARE(text.mid(lineEnd + 1), status);
        // A second report of the same failure would arrive within this pause and change the text.
        QTest::qWait(50);
        QCOMPARE(output()->toPlainText(), text);
    }

    // Whether the connection was refused or dropped by the server, a line that cannot be sent
    // stays in the input box; the handle is taken all the same, and "Connect" then sends it.
    void sendWithoutConnectionKeepsLine_data()
    {
        QTest::addColumn<bool>("dropped");
        QTest::newRow("refused") << false;
        QTest::newRow("dropped by the server") << true;
    }

    void sendWithoutConnectionKeepsLine()
    {
        QFETCH(bool, dropped);
        const QString notSent = QStringLiteral("Error: Not connected, the line was not sent\n");
        Loopback::RefusingPort refusing;
        if (!dropped)
            m_port = quint16(refusing.port());
        createClient();
        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        if (dropped) {
            QTRY_VERIFY(m_server->hasPeer());
            // The spy is in place before the server drops the peer, so the signal cannot be
            // missed. Waiting for it ensures the client knows of the loss before a line is
            // entered.
            QSignalSpy peerClosed(socket, &Socket::PeerClosed);
            m_server->dropPeer();
            QVERIFY(peerClosed.wait());
        } else {
            QTRY_VERIFY(output()->toPlainText().startsWith(QStringLiteral("Error: ")));
        }
        const QString before = output()->toPlainText();

        type(txtInput(), QStringLiteral("alice"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - alice"));
        QCOMPARE(txtInput()->text(), QStringLiteral("alice"));
        QCOMPARE(output()->toPlainText(), notSent + before);

        // The refused line is still in the box, so this makes "alice again". The caption stays at
        // "alice", because the handle was taken on the first attempt although nothing was sent.
        type(txtInput(), QStringLiteral(" again"));
        button("cmdSend")->click();
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - alice"));
        QCOMPARE(txtInput()->text(), QStringLiteral("alice again"));
        QCOMPARE(output()->toPlainText(), notSent + notSent + before);

        if (!dropped)
            return;
        button("cmdConnect")->click();
        QTRY_VERIFY(m_server->hasPeer());
        // On the new connection the kept line is a first line again, so the whole of "alice again"
        // becomes the handle as well as the text sent.
        QTest::keyClick(txtInput(), Qt::Key_Return);
        QCOMPARE(txtInput()->text(), QString());
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - alice again"));
        QTRY_COMPARE(m_server->received(), QByteArray("alice again"));
    }

    void lineTypedWhileConnectingGoesOutOnceConnected()
    {
        createClient();
        auto* socket = m_client->findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        // Nothing has waited on the event loop since the window was built, so the lines below are
        // entered while the connection is still being made.
        QVERIFY(socket->State() != SocketState::Connected);
        type(txtInput(), QStringLiteral("early"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        type(txtInput(), QStringLiteral(" bird"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        // The box empties as for a sent line, although the text is merely queued. The queue keeps
        // the order, and only the first line counts as the handle.
        QCOMPARE(txtInput()->text(), QString());
        QCOMPARE(m_client->windowTitle(), QStringLiteral("Quillmoor Chat - early"));
        QCOMPARE(output()->toPlainText(), shown(statusLine(m_host, m_server->port()) + "\r\n"));

        QTRY_VERIFY(m_server->hasPeer());
        QTRY_COMPARE(m_server->received(), QByteArray("early bird"));
    }

    // Lines queued while connecting come back into the input box when the connection fails, by
    // refusal or by "Connect" starting over, as they would have gone on the wire.
    void linesQueuedForFailedConnectComeBack_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::newRow("connection refused") << true;
        QTest::newRow("Connect pressed") << false;
    }

    void linesQueuedForFailedConnectComeBack()
    {
        QFETCH(bool, refused);
        Loopback::RefusingPort refusing;
        if (refused)
            m_port = quint16(refusing.port());
        createClient();
        type(txtInput(), QStringLiteral("alice"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        type(txtInput(), QStringLiteral("hi"));
        QTest::keyClick(txtInput(), Qt::Key_Return);
        // This piece is typed but not entered, so it is in the box when the queued lines return.
        type(txtInput(), QStringLiteral(" there"));
        QCOMPARE(txtInput()->text(), QStringLiteral(" there"));
        if (refused)
            QTRY_VERIFY(output()->toPlainText().startsWith(QStringLiteral("Error: Not connected")));
        else
            button("cmdConnect")->click();
        // The queued lines go in front of the unsent text, in the order entered and without
        // separators: "alice", "hi" and " there" give "alicehi there".
        QCOMPARE(txtInput()->text(), QStringLiteral("alicehi there"));
        const QString notSent = QStringLiteral("Error: Not connected, the line was not sent\n");
        const QString newStatus = shown(statusLine(m_host, m_server->port()) + "\r\n");
        // Newest text is on top, so after "Connect" the new status line stands above the error:
        // the queue is given back before the new attempt is announced.
        QVERIFY(output()->toPlainText().startsWith(refused ? notSent : newStatus + notSent));
        if (refused)
            return;
        QTRY_VERIFY(m_server->hasPeer());
        // Lines that came back into the box must not go out as well, so the new connection is
        // given time to show that it stays silent.
        QTest::qWait(100);
        QCOMPARE(m_server->received(), QByteArray());
    }

    void leavingClosesTheConnection_data()
    {
        QTest::addColumn<bool>("fromFrame");
        QTest::newRow("Close button") << false;
        QTest::newRow("window frame") << true;
    }

    void leavingClosesTheConnection()
    {
        QFETCH(bool, fromFrame);
        createClient();
        m_client->show();
        QTRY_VERIFY(m_server->hasPeer());
        if (fromFrame) {
            // As the start window opens it: closing the window deletes it.
            m_client->setAttribute(Qt::WA_DeleteOnClose);
            // The window deletes itself on closing, so the unique_ptr has to give it up first or
            // it would be deleted twice. The QPointer turns null when the deletion happens.
            QPointer<frmClient> client(m_client.release());
            client->close();
            QTRY_VERIFY(!client);
        } else {
            button("cmdClose")->click();
            // The window is hidden but still exists until cleanup, so the connection must end
            // through the closing itself and not through the destructor.
            QVERIFY(!m_client->isVisible());
        }
        QTRY_VERIFY(m_server->peerEnded());
        QCOMPARE(m_server->received(), QByteArray());
    }

private:
    void createClient()
    {
        m_client = std::make_unique<frmClient>(m_host, m_port, &SocketControl::Make);
    }
    // These lookups go by object name and need a window: they must not be used before createClient
    // or after m_client was released.
    NewestFirstBox* output() { return m_client->findChild<NewestFirstBox*>("txtOutput"); }
    QLineEdit* txtInput() { return m_client->findChild<QLineEdit*>("txtInput"); }
    QPushButton* button(const char* name) { return m_client->findChild<QPushButton*>(name); }

    // Declared before m_client, so that the window is also destroyed first when the test object
    // goes, in the same order as in cleanup.
    std::unique_ptr<ScriptedServer> m_server;
    QString m_host;
    quint16 m_port = 0;
    std::unique_ptr<frmClient> m_client;
};

QTEST_MAIN(TestFrmClient)
#include "tst_frm_client.moc"
