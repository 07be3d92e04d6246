// The chat on a virtual LAN with faults a real one has: machines that vanish without a word,
// an address family that does not answer, lost packets, a slow link. Each case runs through
// lan_net.sh, which builds the namespaces and runs this program inside the first client's.
#include "chat/chat_client.h"
#include "chat/global_vars.h"
#include "chat/protocol_texts.h"
#include "client/frm_client.h"
#include "lan_setup.h"
#include "ui/newest_first_box.h"

#include <QApplication>
#include <QLineEdit>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>
#include <memory>
#include <netdb.h>
#include <optional>
#include <vector>

namespace {

// A vanished peer must be noticed well inside this: the system's own defaults took 15 minutes
// with text waiting for it, and forever without.
constexpr int NoticeWithinMs = 120000;

const QByteArray Welcome = QByteArray(Protocol::WelcomeText.data(), Protocol::WelcomeText.size());

// Polls, letting the event loop run meanwhile, until done() or the time is up.
template <typename Done> bool waitUntil(int timeoutMs, Done done, int stepMs = 250)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QTest::qWait(stepMs);
    }
    return true;
}

// A real client window connected to the server in its namespace.
class Client {
public:
    Client(const QString& host, int port)
    {
        gIPAddress = host;
        gPort = qint16(quint16(port));
        m_window = std::make_unique<frmClient>();
    }

    QString output() const
    {
        return m_window->findChild<NewestFirstBox*>(QStringLiteral("txtOutput"))->toPlainText();
    }
    QLineEdit* input() const { return m_window->findChild<QLineEdit*>(QStringLiteral("txtInput")); }
    void say(const QString& line)
    {
        input()->setText(line);
        QTest::keyClick(input(), Qt::Key_Return);
    }
    bool shows(const QString& text) const { return output().contains(text); }

private:
    std::unique_ptr<frmClient> m_window;
};

// Text as the box shows it: a line longer than the box's limit goes on in further lines.
QString asShown(const QString& text)
{
    QStringList lines;
    for (const QString& line : text.split(QLatin1Char('\n'))) {
        qsizetype at = 0;
        do {
            lines << line.mid(at, NewestFirstBox::LineLimit);
            at += NewestFirstBox::LineLimit;
        } while (at < line.size());
    }
    return lines.join(QLatin1Char('\n'));
}

QStringList markersIn(const QString& text)
{
    static const QRegularExpression marker(QStringLiteral("<L\\d{3}>"));
    QStringList found;
    for (const QRegularExpressionMatch& match : marker.globalMatch(text))
        found << match.captured();
    return found;
}

// Places where the box, read from the top, goes on to something newer than what it just
// showed: each is a block shown out of its turn. Given as "<older> above <newer>".
QStringList misorderedPlaces(const QStringList& shownOrder, const QStringList& transcriptOrder)
{
    QStringList places;
    for (qsizetype i = 1; i < shownOrder.size(); ++i)
        if (transcriptOrder.indexOf(shownOrder[i]) < transcriptOrder.indexOf(shownOrder[i - 1]))
            places << shownOrder[i - 1] + QStringLiteral(" above ") + shownOrder[i];
    return places;
}

// The families the server's name resolves to here, in the resolver's order.
QList<int> familiesOfServerName()
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    QList<int> families;
    if (getaddrinfo(Lan::ServerName, "1212", &hints, &found) != 0)
        return families;
    for (const addrinfo* address = found; address; address = address->ai_next)
        families << address->ai_family;
    freeaddrinfo(found);
    return families;
}

} // namespace

class TestLan : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (Lan::prefix().isEmpty())
            QSKIP("runs inside the namespaces that tests/lan/lan_net.sh makes");
    }

    void init()
    {
        gIPAddress.clear();
        gPort = 0;
    }

    void clientVanishes_data()
    {
        QTest::addColumn<bool>("chatting");
        QTest::newRow("idle") << false;
        QTest::newRow("mid-chat") << true;
    }

    // A client whose machine vanishes is announced as gone and its slot is taken again, whether
    // the others are quiet (the probes find it) or chatting (the text queued for it does).
    void clientVanishes()
    {
        QFETCH(bool, chatting);
        // Every slot is taken until the vanished one is given up, so a newcomer proves reuse.
        Lan::Server server({"--slots", chatting ? "2" : "1"});
        QVERIFY(server.port() > 0);
        Lan::Peer ghost(Lan::ns("c2"), Lan::ServerV4, server.port());
        QVERIFY(ghost.isOpen());
        QVERIFY(waitUntil(5000, [&] { return ghost.received() == Welcome; }));
        QVERIFY(ghost.send("ghost"));
        std::optional<Lan::Peer> chatter;
        if (chatting) {
            chatter.emplace(Lan::ns("c3"), Lan::ServerV4, server.port());
            QVERIFY(chatter->isOpen());
            QVERIFY(waitUntil(5000, [&] { return chatter->received() == Welcome; }));
            QVERIFY(chatter->send("chatter"));
        }
        // The ghost has had its turn: nothing is left unsent to it.
        QVERIFY(waitUntil(5000, [&] { return ghost.received().contains("ghost just joined"); }));

        QVERIFY(Lan::vanish("c2"));
        QElapsedTimer clock;
        clock.start();
        QTimer chat;
        int said = 0;
        connect(&chat, &QTimer::timeout, this, [&] {
            chatter->send("line " + QByteArray::number(++said));
            chatter->received();
        });
        if (chatting)
            chat.start(1000);
        const QString left = QStringLiteral("ghost") + Protocol::JustLeft + Protocol::LineEnd;
        const auto noticed = [&] {
            // Timed out, or unreachable once the neighbour entry for it has failed too.
            return server.ask("entries").contains(left) ||
                   server.ask("log").contains(QStringLiteral("Socket error on #1 "));
        };
        QVERIFY2(waitUntil(NoticeWithinMs, noticed, 1000), "the vanished client was not noticed");
        qInfo("vanished client noticed after %s", qPrintable(Lan::seconds(clock)));
        chat.stop();

        QVERIFY(waitUntil(5000, [&] { return server.ask("entries").contains(left); }));
        Lan::Peer newcomer(Lan::ns("c3"), Lan::ServerV4, server.port());
        QVERIFY(newcomer.isOpen());
        QVERIFY(waitUntil(5000, [&] { return newcomer.received() == Welcome; }));
        QVERIFY(newcomer.send("newcomer"));
        QVERIFY(waitUntil(5000, [&] {
            return server.ask("entries").contains(QStringLiteral("newcomer just joined"));
        }));
        QVERIFY(!server.ask("log").contains(QStringLiteral("Connection refused")));
    }

    void serverVanishes_data()
    {
        QTest::addColumn<bool>("sendAfter");
        QTest::newRow("idle") << false;
        QTest::newRow("after-a-send") << true;
    }

    // The client notices a server whose machine vanished, says so, and gives back the line it
    // sent that the server never showed back; the lines it did show back stay sent.
    void serverVanishes()
    {
        QFETCH(bool, sendAfter);
        Lan::Server server;
        QVERIFY(server.port() > 0);
        Client client(QString::fromLatin1(Lan::ServerV4), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QString::fromLatin1(Welcome)), 5000);
        client.say(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QStringLiteral("alice just joined")), 5000);
        client.say(QStringLiteral("hello"));
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QStringLiteral("alice:: hello")), 5000);

        QVERIFY(Lan::vanish("srv"));
        QElapsedTimer clock;
        clock.start();
        if (sendAfter) {
            QTest::qWait(2000);
            client.say(QStringLiteral("are you there"));
            QCOMPARE(client.input()->text(), QString());
        }
        // Timed out, or unreachable once the neighbour entry for the server has failed too.
        const QString failed = QStringLiteral("Error: ");
        const QString givenBack = QStringLiteral("Error: These lines may not have arrived");
        const auto saidSo = [&] {
            const QStringList lines = client.output().split(QLatin1Char('\n'));
            const qsizetype at = lines.front().startsWith(givenBack) ? 1 : 0;
            return at < lines.size() && lines[at].startsWith(failed) &&
                   !lines[at].startsWith(givenBack);
        };
        QVERIFY2(waitUntil(NoticeWithinMs, saidSo), qPrintable(client.output()));
        qInfo("the client said its server was gone after %s: %s", qPrintable(Lan::seconds(clock)),
              qPrintable(client.output().section(QLatin1Char('\n'), 0, sendAfter ? 1 : 0)));
        if (sendAfter) {
            QCOMPARE(client.input()->text(), QStringLiteral("are you there"));
            QVERIFY2(client.output().startsWith(givenBack), qPrintable(client.output()));
        } else {
            QCOMPARE(client.input()->text(), QString());
            QVERIFY2(!client.output().startsWith(givenBack), qPrintable(client.output()));
        }
    }

    // A server whose SYN-ACKs never come: the connect gives up after its own time.
    void synBlackholed()
    {
        QVERIFY(Lan::switchDrops({QStringLiteral("tcp flags & (syn | ack) == syn drop")}));
        Lan::Server server;
        QVERIFY(server.port() > 0);
        QElapsedTimer clock;
        clock.start();
        Client client(QString::fromLatin1(Lan::ServerV4), server.port());
        const QString timedOut = QStringLiteral("Error: Connection timed out after %1 seconds. "
                                                "The host did not answer: a firewall may be "
                                                "dropping the port.\n")
                                     .arg(ChatClient::ConnectTimeoutMs / 1000);
        QVERIFY2(
            waitUntil(ChatClient::ConnectTimeoutMs * 2, [&] { return client.shows(timedOut); }),
            qPrintable(client.output()));
        qInfo("connect timed out after %s", qPrintable(Lan::seconds(clock)));
        QVERIFY(!client.shows(QString::fromLatin1(Welcome)));
    }

    void oneFamilyFails_data()
    {
        QTest::addColumn<bool>("atTheServer"); // otherwise on the switch
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("family");
        QTest::newRow("ipv6-swallowed") << false << "ip6 nexthdr tcp drop" << int(AF_INET);
        QTest::newRow("ipv6-refused")
            << true << "meta nfproto ipv6 meta l4proto tcp reject with tcp reset" << int(AF_INET);
        QTest::newRow("ipv4-swallowed") << false << "ip protocol tcp drop" << int(AF_INET6);
    }

    // The server's name gives an IPv6 address, then an IPv4 one, and one of the two swallows
    // every packet or refuses: the client gets in over the other one instead of timing out.
    void oneFamilyFails()
    {
        QFETCH(bool, atTheServer);
        QFETCH(QString, rule);
        QFETCH(int, family);
        const QList<int> families = familiesOfServerName();
        QVERIFY2(!families.isEmpty() && families.front() == AF_INET6 && families.contains(AF_INET),
                 "the server's name must resolve to IPv6 first, then IPv4");
        QVERIFY(atTheServer ? Lan::filter(Lan::ns("srv"), "inet", "input", {rule})
                            : Lan::switchDrops({rule}));
        Lan::Server server;
        QVERIFY(server.port() > 0);
        QElapsedTimer clock;
        clock.start();
        Client client(QString::fromLatin1(Lan::ServerName), server.port());
        QVERIFY2(waitUntil(
                     ChatClient::ConnectTimeoutMs * 2,
                     [&] {
                         return client.shows(QString::fromLatin1(Welcome)) ||
                                client.shows(QStringLiteral("Error: "));
                     },
                     20),
                 qPrintable(client.output()));
        qInfo("connected after %s", qPrintable(Lan::seconds(clock)));
        QVERIFY2(client.shows(QString::fromLatin1(Welcome)), qPrintable(client.output()));
        QCOMPARE(Lan::familyOfConnectionTo(server.port()), family);
        client.say(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QStringLiteral("alice just joined")), 5000);
        QVERIFY(!client.shows(QStringLiteral("Error: ")));
    }

    // One packet in five lost, both ways, while three clients chat: every line reaches every
    // client exactly once. Blocks shown out of turn are counted and printed.
    void lossyLink()
    {
        Lan::Server server;
        QVERIFY(server.port() > 0);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 1; i <= 3; ++i) {
            clients.push_back(
                std::make_unique<Client>(QString::fromLatin1(Lan::ServerV4), server.port()));
            QTRY_VERIFY_WITH_TIMEOUT(clients.back()->shows(QString::fromLatin1(Welcome)), 5000);
            clients.back()->say(QStringLiteral("c%1").arg(i));
        }
        for (const auto& client : clients)
            QTRY_VERIFY_WITH_TIMEOUT(client->shows(QStringLiteral("c3 just joined")), 5000);
        QVERIFY(
            Lan::switchDrops({QStringLiteral("ip protocol tcp numgen random mod 100 < 20 drop"),
                              QStringLiteral("ip6 nexthdr tcp numgen random mod 100 < 20 drop")}));

        constexpr int Lines = 120;
        QRandomGenerator random(1212);
        QStringList sent;
        for (int line = 1; line <= Lines; ++line) {
            sent << QStringLiteral("<L%1>").arg(line, 3, 10, QLatin1Char('0'));
            clients[random.bounded(3)]->say(sent.back());
            QTest::qWait(100 + int(random.bounded(901)));
        }
        const auto allArrived = [&] {
            for (const auto& client : clients)
                if (!client->shows(sent.back()) || markersIn(client->output()).size() < Lines)
                    return false;
            return true;
        };
        QVERIFY(waitUntil(60000, allArrived));
        QTest::qWait(1000);

        const QStringList transcript = markersIn(server.ask("entries"));
        QCOMPARE(transcript.size(), Lines);
        int total = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            const QStringList shownOrder = markersIn(clients[i]->output());
            for (const QString& marker : sent)
                QVERIFY2(shownOrder.count(marker) == 1,
                         qPrintable(QStringLiteral("client %1 shows %2 %3 times")
                                        .arg(i + 1)
                                        .arg(marker)
                                        .arg(shownOrder.count(marker))));
            const QStringList places = misorderedPlaces(shownOrder, transcript);
            total += int(places.size());
            qInfo("client %zu: %d misordered places in %d lines: %s", i + 1, int(places.size()),
                  Lines, qPrintable(places.join(QStringLiteral(", "))));
        }
        qInfo("misordered places, all clients: %d", total);
    }

    // A long line reaches a client on a 256 kbit/s link in several reads, and shows whole.
    void slowLink()
    {
        QVERIFY(Lan::run(Lan::ns("sw"), {"tc", "qdisc", "add", "dev", "c1", "root", "tbf", "rate",
                                         "256kbit", "burst", "2kb", "latency", "2s"}));
        Lan::Server server;
        QVERIFY(server.port() > 0);
        Client client(QString::fromLatin1(Lan::ServerV4), server.port());
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QString::fromLatin1(Welcome)), 5000);
        client.say(QStringLiteral("alice"));
        QTRY_VERIFY_WITH_TIMEOUT(client.shows(QStringLiteral("alice just joined")), 5000);
        const QString before = client.output();

        QString line;
        for (int i = 0; line.size() < 5000; ++i)
            line += QStringLiteral("%1 ").arg(i, 4, 10, QLatin1Char('0'));
        line.truncate(5000);
        QElapsedTimer clock;
        clock.start();
        client.say(line);
        const QString echo = asShown(QStringLiteral("alice:: ") + line + QStringLiteral("\n"));
        QVERIFY(waitUntil(
            20000, [&] { return client.shows(line.right(20)); }, 20));
        qInfo("shown after %s", qPrintable(Lan::seconds(clock)));
        QTest::qWait(1000);
        const QString output = client.output();
        qsizetype differs = 0;
        while (differs < output.size() && differs < (echo + before).size() &&
               output[differs] == (echo + before)[differs])
            ++differs;
        QVERIFY2(output == echo + before,
                 qPrintable(QStringLiteral("differs from character %1: \"%2\"")
                                .arg(differs)
                                .arg(output.mid(qMax(0, differs - 40), 120))));
    }
};

QTEST_MAIN(TestLan)
#include "tst_lan.moc"
