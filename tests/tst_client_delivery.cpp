// The client window against a server the test scripts byte by byte: blocks that the network
// cuts into reads, and lines given back when the connection fails before their echo came.
#include "chat/global_vars.h"
#include "chat/protocol_texts.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "support/loopback.h"
#include "support/test_support.h"
#include "ui/newest_first_box.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {

const QByteArray Welcome = QByteArray(Protocol::WelcomeText.data(), Protocol::WelcomeText.size());

// The box shows CR LF as a line break and gives it back as LF.
QString shown(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
}

// One listening loopback socket and the one connection it accepted; never blocks.
class ScriptedPeer {
public:
    ScriptedPeer() : m_listener(0, 4, SOCK_NONBLOCK) {}
    int port() const { return m_listener.port(); }
    bool accepted()
    {
        if (!m_peer.isOpen())
            m_peer.adopt(::accept4(m_listener.fd(), nullptr, nullptr, SOCK_NONBLOCK));
        return m_peer.isOpen();
    }
    QByteArray received()
    {
        Loopback::readWaiting(m_peer.fd(), [this](QByteArrayView bytes) { m_received += bytes; });
        return m_received;
    }
    bool send(const QByteArray& bytes)
    {
        return ::send(m_peer.fd(), bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
               ssize_t(bytes.size());
    }
    void reset() { m_peer.reset(); }

private:
    struct Connection : Loopback::Socket {
        void adopt(int fd) { m_fd = fd; }
    };
    Loopback::BoundPort m_listener;
    Connection m_peer;
    QByteArray m_received;
};

} // namespace

class TestClientDelivery : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        resetGlobals();
        m_server = std::make_unique<ScriptedPeer>();
        QVERIFY(m_server->port() > 0);
        gIPAddress = QStringLiteral("127.0.0.1");
        gPort = qint16(quint16(m_server->port()));
        m_client = std::make_unique<frmClient>();
        QTRY_VERIFY(m_server->accepted());
    }

    void cleanup()
    {
        m_client.reset();
        m_server.reset();
    }

    void blocksShowWholeAndInTurn_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<int>("pauseMs");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<QString>("shownOnTop");
        QTest::newRow("cut inside an entry, the rest late, as on a slow link")
            << QByteArray("b:: one\r\na:: tw") << frmClient::BlockJoinMs * 3 << QByteArray("o\r\n")
            << "b:: one\na:: two\n";
        QTest::newRow("cut at an entry's end, the rest soon")
            << QByteArray("b:: one\r\n") << frmClient::BlockJoinMs / 5 << QByteArray("a:: two\r\n")
            << "b:: one\na:: two\n";
        QTest::newRow("two turns") << QByteArray("a:: one\r\n") << frmClient::BlockJoinMs * 3
                                   << QByteArray("b:: two\r\n") << "b:: two\na:: one\n";
    }

    // A block shows whole and in order however the network cut it, unless the wire cannot tell
    // it from two turns; the next turn's block goes on top.
    void blocksShowWholeAndInTurn()
    {
        QFETCH(QByteArray, first);
        QFETCH(int, pauseMs);
        QFETCH(QByteArray, second);
        QFETCH(QString, shownOnTop);
        QVERIFY(m_server->send(Welcome));
        QTRY_VERIFY(output().startsWith(QString::fromLatin1(Welcome)));
        const QString before = output();
        QVERIFY(m_server->send(first));
        QTest::qWait(pauseMs);
        QVERIFY(m_server->send(second));
        QTRY_COMPARE(output(), shownOnTop + before);
        QTest::qWait(frmClient::BlockJoinMs * 2);
        QCOMPARE(output(), shownOnTop + before);
    }

    // The welcome has no line end, and shows by itself even when the first block comes with it.
    void welcomeAndFirstBlockInOneRead()
    {
        const QString status = output();
        QVERIFY(m_server->send(Welcome + "a just joined\r\n"));
        QTRY_COMPARE(output(),
                     QStringLiteral("a just joined\n") + QString::fromLatin1(Welcome) + status);
    }

    // Text that never ends a block waits for the rest a while, then shows all the same.
    void unfinishedTextShowsInTheEnd()
    {
        QVERIFY(m_server->send(Welcome));
        QTRY_VERIFY(output().startsWith(QString::fromLatin1(Welcome)));
        const QString before = output();
        QVERIFY(m_server->send("no line end"));
        QTest::qWait(frmClient::BlockJoinMs * 3);
        QCOMPARE(output(), before);
        QTRY_VERIFY_WITH_TIMEOUT(output() != before, frmClient::UnfinishedBlockMs * 2);
        QCOMPARE(output(), QStringLiteral("no line end") + before);
        QVERIFY(m_server->send("next\r\n"));
        QTRY_COMPARE(output(), QStringLiteral("next\nno line end") + before);
    }

    void unechoedLinesComeBack_data()
    {
        QTest::addColumn<bool>("reset"); // otherwise the connection fails with an error
        QTest::addColumn<QStringList>("typed");
        QTest::addColumn<QByteArray>("echo");
        QTest::addColumn<QString>("draft");
        QTest::addColumn<QString>("input");
        const QStringList aliceHi{"alice", "hi"};
        for (const bool reset : {false, true}) {
            const char* how = reset ? "reset" : "error";
            QTest::addRow("nothing echoed, %s", how) << reset << aliceHi << QByteArray() << ""
                                                     << "alicehi";
            QTest::addRow("echoed lines stay sent, %s", how)
                << reset << QStringList{"alice", "one", "two"}
                << QByteArray("bob:: x\r\nalice:: one\r\nalice just joined\r\n") << ""
                << "two";
            QTest::addRow("all echoed, %s", how)
                << reset << aliceHi << QByteArray("alice:: hi\r\nalice just joined\r\n") << ""
                << "";
            QTest::addRow("in front of a line being typed, %s", how)
                << reset << aliceHi << QByteArray("alice just joined\r\n") << " there"
                << "hi there";
        }
    }

    // When the connection fails, the lines the server has not shown back come back into the
    // input box, in order, with a line that says so; those it showed back stay sent.
    void unechoedLinesComeBack()
    {
        QFETCH(bool, reset);
        QFETCH(QStringList, typed);
        QFETCH(QByteArray, echo);
        QFETCH(QString, draft);
        QFETCH(QString, input);
        QVERIFY(m_server->send(Welcome));
        QTRY_VERIFY(output().startsWith(QString::fromLatin1(Welcome)));
        QString wire;
        for (const QString& line : typed) {
            txtInput()->setText(line);
            QTest::keyClick(txtInput(), Qt::Key_Return);
            wire += line;
            QTRY_COMPARE(m_server->received(), wire.toUtf8());
        }
        if (!echo.isEmpty()) {
            QVERIFY(m_server->send(echo));
            QTRY_VERIFY(output().startsWith(shown(echo)));
        }
        txtInput()->setText(draft);
        const QString before = output();

        auto* socket = m_client->findChild<SocketControl*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        QString failure;
        if (reset) {
            QSignalSpy closed(socket, &SocketControl::PeerClosed);
            m_server->reset();
            QVERIFY(closed.wait());
        } else {
            failure = QStringLiteral("Error: Connection timed out\n");
            emit socket->Error(0, SocketError{SocketError::Cause::TimedOut, -110,
                                              QStringLiteral("ETIMEDOUT"),
                                              QStringLiteral("Connection timed out")});
        }
        QCOMPARE(txtInput()->text(), input);
        const QString givenBack =
            input == draft ? QString()
                           : QStringLiteral("Error: These lines may not have arrived; they are "
                                            "back in the input box\n");
        QCOMPARE(output(), givenBack + failure + before);
    }

private:
    QString output() const
    {
        return m_client->findChild<NewestFirstBox*>(QStringLiteral("txtOutput"))->toPlainText();
    }
    QLineEdit* txtInput() const { return m_client->findChild<QLineEdit*>("txtInput"); }

    std::unique_ptr<ScriptedPeer> m_server;
    std::unique_ptr<frmClient> m_client;
};

QTEST_MAIN(TestClientDelivery)
#include "tst_client_delivery.moc"
