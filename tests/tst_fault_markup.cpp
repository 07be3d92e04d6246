// Text from peers is only ever text: markup, byte order marks and carriage returns reach every
// window as the characters they are, control characters as their pictures, a direction change
// closed at the end of the line, and nothing they name is opened.
#include "chat/global_vars.h"
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "server/frm_server.h"
#include "support/own_records.h"
#include "support/peer.h"
#include "support/server_runs.h"
#include "support/wire_texts.h"
#include "ui/newest_first_box.h"

#include <QImage>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>
#include <memory>
#include <sys/inotify.h>

namespace {
using Wire::joined;
using Wire::said;

QString boxText(QWidget& window, const char* name)
{
    return window.findChild<NewestFirstBox*>(QLatin1String(name))->toPlainText();
}

// Counts every open of one file, by anyone, from the time it is made.
class OpenWatch {
public:
    explicit OpenWatch(const QString& path)
    {
        m_fd = inotify_init1(IN_NONBLOCK);
        if (m_fd >= 0)
            m_watch =
                inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS);
    }
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool isWatching() const { return m_watch >= 0; }
    int events()
    {
        char buffer[4096];
        for (ssize_t got; (got = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                ++m_events;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return m_events;
    }

private:
    int m_fd = -1;
    int m_watch = -1;
    int m_events = 0;
};
} // namespace

class TestFaultMarkup : public QObject {
    Q_OBJECT
private slots:

    void peerTextShowsLiterally_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QByteArray>("echoed"); // when not what was sent
        QTest::newRow("bold tags")
            << QByteArray("<b>x</b>") << QStringLiteral("<b>x</b>") << QByteArray();
        QTest::newRow("image naming a real file")
            << QByteArray("<img src=\"IMAGE\">") << QStringLiteral("<img src=\"IMAGE\">")
            << QByteArray();
        QTest::newRow("less-than")
            << QByteArray("a < b") << QStringLiteral("a < b") << QByteArray();
        QTest::newRow("entity") << QByteArray("&lt;&amp;") << QStringLiteral("&lt;&amp;")
                                << QByteArray();
        QTest::newRow("modified marker")
            << QByteArray("[*]") << QStringLiteral("[*]") << QByteArray();
        QTest::newRow("right-to-left override") << QByteArray("abc\xE2\x80\xAE"
                                                              "def")
                                                << QStringLiteral("abc\u202Edef\u202C")
                                                << QByteArray("abc\xE2\x80\xAE"
                                                              "def\xE2\x80\xAC");
        QTest::newRow("NUL") << QByteArray("before\0after", 12) << QStringLiteral("before␀after")
                             << QByteArray("before\xE2\x90\x80"
                                           "after");
        QTest::newRow("terminal escape")
            << QByteArray("\x1b[2Jclear") << QStringLiteral("␛[2Jclear")
            << QByteArray("\xE2\x90\x9B[2Jclear");
        QTest::newRow("byte order mark in front") << QByteArray("\xEF\xBB\xBF"
                                                                "bom")
                                                  << QStringLiteral("\uFEFFbom") << QByteArray();
        QTest::newRow("byte order mark inside") << QByteArray("in\xEF\xBB\xBF"
                                                              "side")
                                                << QStringLiteral("in\uFEFFside") << QByteArray();
        // A lone CR breaks the line, as CR LF does: a peer can start a new line either way,
        // and every character on both sides stays.
        QTest::newRow("lone CR") << QByteArray("carriage\rreturn")
                                 << QStringLiteral("carriage\nreturn") << QByteArray();
    }

    // A raw peer sends the text as a chat line; the server's "Chat Session" box and a client
    // window both show it as the server made it, and the bytes that come back are those.
    void peerTextShowsLiterally()
    {
        QFETCH(QByteArray, sent);
        QFETCH(QString, shown);
        QFETCH(QByteArray, echoed);
        QTemporaryDir dir;
        const QString image = dir.filePath(QStringLiteral("picture.png"));
        QImage picture(8, 8, QImage::Format_RGB32);
        picture.fill(Qt::red);
        QVERIFY(picture.save(image));
        sent.replace("IMAGE", QFile::encodeName(image));
        shown.replace(QStringLiteral("IMAGE"), image);
        if (echoed.isEmpty())
            echoed = sent;
        OpenWatch watch(image);
        QVERIFY(watch.isWatching());

        OwnRecords records;
        frmServer server(adapterServerRun(records));
        server.show();
        const quint16 port = server.ListeningPort();
        frmClient client(QStringLiteral("127.0.0.1"), port, &SocketControl::Make);
        client.show();
        QTRY_VERIFY(boxText(client, "txtOutput").startsWith(Protocol::WelcomeText));
        Peer peer(server.ListeningPort());
        QVERIFY(peer.isOpen());
        QTRY_VERIFY(peer.pump().welcomed());
        QVERIFY(peer.send("peer"));
        QTRY_VERIFY(peer.pump().received().contains(Wire::Bytes::joined("peer") + "\r\n"));
        QVERIFY(peer.send(sent));

        const QByteArray entry = Wire::Bytes::said("peer", echoed) + "\r\n";
        QTRY_VERIFY(peer.pump().received().contains(entry));
        const QString shownEntry = said(QStringLiteral("peer"), shown) + QLatin1Char('\n');
        QTRY_VERIFY(boxText(client, "txtOutput").startsWith(shownEntry));
        QTRY_VERIFY(boxText(server, "txtTotalIncoming").startsWith(shownEntry));
        QCOMPARE(peer.pump().received().count(entry), qsizetype(1));
        QCOMPARE(watch.events(), 0);
        qInfo("markup %s: sent %lld bytes, echoed harmless, shown so in 2 windows, files "
              "opened 0",
              QTest::currentDataTag(), qlonglong(sent.size()));
    }

    // The client's own handle, whatever it holds, is the caption's text as typed; the entries
    // carry it as the server made it.
    void handleShowsLiterallyInCaption_data()
    {
        QTest::addColumn<QString>("handle");
        QTest::addColumn<QString>("registered");
        QTest::newRow("markup") << QStringLiteral("<b>me</b>") << QStringLiteral("<b>me</b>");
        QTest::newRow("modified marker") << QStringLiteral("[*]") << QStringLiteral("[*]");
        QTest::newRow("right-to-left override")
            << QStringLiteral("\u202Eem") << QStringLiteral("\u202Eem\u202C");
    }

    void handleShowsLiterallyInCaption()
    {
        QFETCH(QString, handle);
        QFETCH(QString, registered);
        OwnRecords records;
        frmServer server(adapterServerRun(records));
        const quint16 port = server.ListeningPort();
        frmClient client(QStringLiteral("127.0.0.1"), port, &SocketControl::Make);
        client.show();
        QTRY_VERIFY(boxText(client, "txtOutput").startsWith(Protocol::WelcomeText));
        auto* input = client.findChild<QLineEdit*>(QStringLiteral("txtInput"));
        QTest::sendKeyEvent(QTest::Click, input, Qt::Key_unknown, handle, Qt::NoModifier);
        QTest::keyClick(input, Qt::Key_Return);
        QVERIFY(client.windowHandle());
        QCOMPARE(client.windowHandle()->title(), QStringLiteral("Quillmoor Chat - ") + handle);
        QTRY_VERIFY(
            boxText(client, "txtOutput").startsWith(joined(registered) + QLatin1Char('\n')));
        QTRY_VERIFY(
            boxText(server, "txtTotalIncoming").startsWith(joined(registered) + QLatin1Char('\n')));
    }
};

QTEST_MAIN(TestFaultMarkup)
#include "tst_fault_markup.moc"
