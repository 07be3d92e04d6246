// The chat on a virtual LAN with faults a real one has: machines that vanish without a word,
// an address family that does not answer, lost packets, a slow link, a host that takes all the
// connections it can. Each case runs through
// lan_net.sh, which builds the namespaces and runs this program inside the first client's.
#include "chat/chat_client.h"
#include "chat/protocol_texts.h"
#include "client/frm_client.h"
#include "lan_setup.h"
#include "net/socket_control.h"
#include "net/tls_socket_control.h"
#include "support/wait_until.h"
#include "support/wire_texts.h"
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

// A real client window connected to the server in its namespace.
class Client {
public:
    Client(const QString& host, int port)
    {
        m_window = std::make_unique<frmClient>(host, quint16(port), &SocketControl::Make);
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

// What became of a peer that connected: "welcomed", "refused" (the reason, then an orderly end)
// or what it got instead.
QString outcome(Lan::Peer& peer, const QByteArray& reason)
{
    if (!peer.isOpen())
        return QStringLiteral("not connected: ") + peer.connectError();
    Kit::waitUntil([&] { return peer.received() == Welcome || peer.ended(); }, 10000, 20);
    const QByteArray got = peer.received();
    if (got == Welcome && !peer.ended())
        return QStringLiteral("welcomed");
    if (got == reason && peer.ended() && !peer.endedByReset())
        return QStringLiteral("refused");
    return QStringLiteral("received \"%1\"%2")
        .arg(QString::fromLatin1(got.toPercentEncoding(" ")),
             QLatin1String(!peer.ended()         ? ""
                           : peer.endedByReset() ? ", then a reset"
                                                 : ", then an end"));
}

qsizetype departuresIn(const QString& text)
{
    return text.count(Wire::left(Protocol::UnknownHandle) + Protocol::LineEnd);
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
        QVERIFY(Kit::waitUntil([&] { return ghost.received() == Welcome; }, 5000, 250));
        QVERIFY(ghost.send("ghost"));
        std::optional<Lan::Peer> chatter;
        if (chatting) {
            chatter.emplace(Lan::ns("c3"), Lan::ServerV4, server.port());
            QVERIFY(chatter->isOpen());
            QVERIFY(Kit::waitUntil([&] { return chatter->received() == Welcome; }, 5000, 250));
            QVERIFY(chatter->send("chatter"));
        }
        // The ghost has had its turn: nothing is left unsent to it.
        QVERIFY(Kit::waitUntil([&] { return ghost.received().contains("ghost just joined"); }, 5000,
                               250));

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
            return server.transcript().contains(left) ||
                   server.log().contains(QStringLiteral("Socket error on #1 "));
        };
        QVERIFY2(Kit::waitUntil(noticed, NoticeWithinMs, 1000),
                 "the vanished client was not noticed");
        qInfo("vanished client noticed after %s", qPrintable(Lan::seconds(clock)));
        chat.stop();

        QVERIFY(Kit::waitUntil([&] { return server.transcript().contains(left); }, 5000, 250));
        Lan::Peer newcomer(Lan::ns("c3"), Lan::ServerV4, server.port());
        QVERIFY(newcomer.isOpen());
        QVERIFY(Kit::waitUntil([&] { return newcomer.received() == Welcome; }, 5000, 250));
        QVERIFY(newcomer.send("newcomer"));
        QVERIFY(Kit::waitUntil(
            [&] { return server.transcript().contains(QStringLiteral("newcomer just joined")); },
            5000, 250));
        QVERIFY(!server.log().contains(QStringLiteral("Connection refused")));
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
        QVERIFY2(Kit::waitUntil(saidSo, NoticeWithinMs, 250), qPrintable(client.output()));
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
        QVERIFY2(Kit::waitUntil([&] { return client.shows(timedOut); },
                                ChatClient::ConnectTimeoutMs * 2, 250),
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
        QVERIFY2(Kit::waitUntil(
                     [&] {
                         return client.shows(QString::fromLatin1(Welcome)) ||
                                client.shows(QStringLiteral("Error: "));
                     },
                     ChatClient::ConnectTimeoutMs * 2, 20),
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
        QVERIFY(Kit::waitUntil(allArrived, 60000, 250));
        QTest::qWait(1000);

        const QStringList transcript = markersIn(server.transcript());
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

    // Three connections per address: an IPv4 address and an IPv6 /64 are each held to three, and
    // are told why when they ask for more; the refusals take no slot, leave no entry, and are
    // logged once per address. A slot let go is the address's to take again.
    void perAddressLimit()
    {
        Lan::Server server({"--max-per-address", "3"});
        QVERIFY(server.port() > 0);
        const QByteArray tooMany = Wire::refusal(Protocol::TooManyFromAddress);
        Lan::Peer reader(Lan::ns("c3"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(reader, tooMany), QStringLiteral("welcomed"));
        QVERIFY(reader.send("reader"));
        QVERIFY(Kit::waitUntil([&] { return reader.received().contains("reader just joined"); },
                               5000, 250));

        struct Knock {
            const char* from;
            const char* to;
            const char* expected;
        };
        // c2 and c3 have an IPv6 address each in one /64: one address between them.
        const Knock knocks[] = {
            {"c2", Lan::ServerV4, "welcomed"}, {"c2", Lan::ServerV4, "welcomed"},
            {"c2", Lan::ServerV4, "welcomed"}, {"c2", Lan::ServerV4, "refused"},
            {"c2", Lan::ServerV4, "refused"},  {"c2", Lan::ServerV6, "welcomed"},
            {"c2", Lan::ServerV6, "welcomed"}, {"c3", Lan::ServerV6, "welcomed"},
            {"c3", Lan::ServerV6, "refused"},  {"c3", Lan::ServerV4, "welcomed"},
            {"c3", Lan::ServerV4, "welcomed"}, {"c3", Lan::ServerV4, "refused"},
        };
        std::vector<std::unique_ptr<Lan::Peer>> peers;
        QStringList got;
        QStringList expected;
        for (const Knock& knock : knocks) {
            peers.push_back(
                std::make_unique<Lan::Peer>(Lan::ns(knock.from), knock.to, server.port()));
            got << QStringLiteral("%1 to %2: %3")
                       .arg(QLatin1String(knock.from), QLatin1String(knock.to),
                            outcome(*peers.back(), tooMany));
            expected << QStringLiteral("%1 to %2: %3")
                            .arg(QLatin1String(knock.from), QLatin1String(knock.to),
                                 QLatin1String(knock.expected));
        }
        QCOMPARE(got, expected);
        const QString log = server.log();
        for (const char* host : {"10.77.0.12", "fd77::/64", "10.77.0.13"})
            QVERIFY2(log.count(QStringLiteral("Connection refused: %1 already has 3 connections")
                                   .arg(QLatin1String(host))) == 1,
                     qPrintable(log));
        // A round of the nine connected has passed twice: nobody heard of the refused ones.
        QTest::qWait(2500);
        QCOMPARE(departuresIn(QString::fromUtf8(reader.received())), 0);
        QCOMPARE(departuresIn(server.transcript()), 0);

        peers.front()->close();
        QVERIFY(Kit::waitUntil([&] { return departuresIn(server.transcript()) == 1; }, 5000, 250));
        Lan::Peer again(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(again, tooMany), QStringLiteral("welcomed"));
        Lan::Peer over(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(over, tooMany), QStringLiteral("refused"));
        QVERIFY(Kit::waitUntil(
            [&] { return departuresIn(QString::fromUtf8(reader.received())) == 1; }, 5000, 250));
        QCOMPARE(server.log().count(QStringLiteral("Connection refused: 10.77.0.12 ")), 1);
    }

    // The program an operator runs, held to two per address: two connections from one host to
    // the TLS port that never finish their handshake hold that host's share, so its next plain
    // connection is turned away while another host is welcome. One let go frees a place, and the
    // other goes when its handshake runs out of time.
    void halfOpenHandshakesCount()
    {
        Lan::HeadlessProgram server({"--max-per-address", "2", "--tls-port", "0"});
        QVERIFY(server.port() > 0);
        const QRegularExpression tlsLine(
            QStringLiteral("Server is Listening for TLS on port (\\d+), key code "));
        int tlsPort = 0;
        QVERIFY(Kit::waitUntil(
            [&] {
                tlsPort = tlsLine.match(server.log()).captured(1).toInt();
                return tlsPort > 0;
            },
            5000, 50));
        const QByteArray tooMany = Wire::refusal(Protocol::TooManyFromAddress);
        std::vector<std::unique_ptr<Lan::Peer>> halfOpen;
        for (int i = 0; i < 2; ++i) {
            halfOpen.push_back(std::make_unique<Lan::Peer>(Lan::ns("c2"), Lan::ServerV4, tlsPort));
            QVERIFY(halfOpen.back()->isOpen());
        }
        // Time for the server to take them off its listening socket; nothing here is timed.
        QTest::qWait(500);

        Lan::Peer turnedAway(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(turnedAway, tooMany), QStringLiteral("refused"));
        Lan::Peer otherHost(Lan::ns("c3"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(otherHost, tooMany), QStringLiteral("welcomed"));

        halfOpen.front()->close();
        QTest::qWait(500);
        Lan::Peer oneFree(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(oneFree, tooMany), QStringLiteral("welcomed"));
        Lan::Peer stillHeld(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(stillHeld, tooMany), QStringLiteral("refused"));

        // The server ends a handshake that does not finish within its time.
        QVERIFY(Kit::waitUntil(
            [&] {
                halfOpen.back()->received();
                return halfOpen.back()->ended();
            },
            TlsSocketControl::DefaultHandshakeTimeoutMs + 10000, 250));
        QTest::qWait(500);
        Lan::Peer afterTimeout(Lan::ns("c2"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(afterTimeout, tooMany), QStringLiteral("welcomed"));
    }

    // The program an operator runs, held to ten per address: a hoard of forty from one host gets
    // ten slots and thirty reasons, the reader hears ten departures when the hoard leaves, not
    // forty, and the host is welcome again. Refusals a minute later are logged once more.
    void hoardFromOneAddress()
    {
        constexpr int Limit = 10;
        constexpr int Hoard = 40;
        Lan::HeadlessProgram server({"--max-per-address", QString::number(Limit)});
        QVERIFY(server.port() > 0);
        const QByteArray tooMany = Wire::refusal(Protocol::TooManyFromAddress);
        Lan::Peer reader(Lan::ns("c3"), Lan::ServerV4, server.port());
        QCOMPARE(outcome(reader, tooMany), QStringLiteral("welcomed"));
        QVERIFY(reader.send("reader"));
        QVERIFY(Kit::waitUntil([&] { return reader.received().contains("reader just joined"); },
                               5000, 250));

        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<Lan::Peer>> hoard;
        for (int i = 0; i < Hoard; ++i)
            hoard.push_back(
                std::make_unique<Lan::Peer>(Lan::ns("c2"), Lan::ServerV4, server.port()));
        QMap<QString, int> outcomes;
        for (const auto& peer : hoard)
            ++outcomes[outcome(*peer, tooMany)];
        QCOMPARE(outcomes, (QMap<QString, int>{{"welcomed", Limit}, {"refused", Hoard - Limit}}));
        const QString refusal =
            QStringLiteral("Connection refused: 10.77.0.12 already has %1 connections").arg(Limit);
        QVERIFY(Kit::waitUntil([&] { return server.log().contains(refusal); }, 5000, 250));
        QCOMPARE(server.log().count(refusal), 1);
        QCOMPARE(server.log().count(QStringLiteral("Connection from 10.77.0.12:")), Limit);

        hoard.clear();
        QVERIFY(Kit::waitUntil(
            [&] { return departuresIn(QString::fromUtf8(reader.received())) >= Limit; }, 20000,
            250));
        QTest::qWait(1000);
        QCOMPARE(departuresIn(QString::fromUtf8(reader.received())), Limit);
        QCOMPARE(server.log().count(QRegularExpression(QStringLiteral("Slot \\d+ left"))), Limit);

        std::vector<std::unique_ptr<Lan::Peer>> later;
        later.push_back(std::make_unique<Lan::Peer>(Lan::ns("c2"), Lan::ServerV4, server.port()));
        QCOMPARE(outcome(*later.back(), tooMany), QStringLiteral("welcomed"));
        QTest::qWait(int(qMax<qint64>(0, 61000 - clock.elapsed())));
        outcomes.clear();
        for (int i = 0; i < Limit + 1; ++i) {
            later.push_back(
                std::make_unique<Lan::Peer>(Lan::ns("c2"), Lan::ServerV4, server.port()));
            ++outcomes[outcome(*later.back(), tooMany)];
        }
        QCOMPARE(outcomes, (QMap<QString, int>{{"welcomed", Limit - 1}, {"refused", 2}}));
        QVERIFY(Kit::waitUntil([&] { return server.log().count(refusal) == 2; }, 5000, 250));
        for (const QString& line : server.log().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("Connection refused")))
                qInfo("%s", qPrintable(line));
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
        QVERIFY(Kit::waitUntil([&] { return client.shows(line.right(20)); }, 20000, 20));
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
