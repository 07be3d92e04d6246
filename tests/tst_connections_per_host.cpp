// Which host a connection counts against, and how many slots each host may hold.
#include "chat/connections_per_host.h"
#include "net/peer_host.h"

#include <QStringList>
#include <QTest>
#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// The host of a peer at the address text, as the listener would see it.
PeerHost hostAt(const QString& text)
{
    // Zeroing leaves the port at 0 and, for IPv6, the scope too, so rows differ only in family and
    // address bytes.
    sockaddr_storage address{};
    const QByteArray latin = text.toLatin1();
    if (text.contains(QLatin1Char(':'))) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        // inet_pton gives 1 only for text it could parse; aborting here keeps a mistyped row from
        // being tested as some other address.
        if (inet_pton(AF_INET6, latin.constData(), &v6->sin6_addr) != 1)
            qFatal("not an IPv6 address: %s", latin.constData());
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        if (inet_pton(AF_INET, latin.constData(), &v4->sin_addr) != 1)
            qFatal("not an IPv4 address: %s", latin.constData());
    }
    return PeerHost::of(reinterpret_cast<const sockaddr*>(&address));
}

// In nanoseconds, the unit of the times handed to logRefusal.
constexpr qint64 Second = 1'000'000'000;

} // namespace

class TestConnectionsPerHost : public QObject {
    Q_OBJECT
private slots:
    // Qt Test pairs this table with hostOfAddress by the _data suffix and runs that test once per
    // row.
    void hostOfAddress_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("host");
        QTest::addColumn<bool>("loopback");
        QTest::newRow("IPv4") << "192.0.2.7"
                              << "192.0.2.7" << false;
        QTest::newRow("IPv4 mapped") << "::ffff:192.0.2.7"
                                     << "192.0.2.7" << false;
        QTest::newRow("IPv4 loopback") << "127.0.0.1"
                                       << "127.0.0.1" << true;
        QTest::newRow("IPv4 loopback, far end") << "127.255.255.254"
                                                << "127.255.255.254" << true;
        QTest::newRow("IPv4 loopback mapped") << "::ffff:127.0.0.2"
                                              << "127.0.0.2" << true;
        QTest::newRow("just below loopback") << "126.255.255.255"
                                             << "126.255.255.255" << false;
        QTest::newRow("just above loopback") << "128.0.0.1"
                                             << "128.0.0.1" << false;
        // ::1 and ::2 give the same host text, so loopback has to be told from the whole address
        // and not from the /64.
        QTest::newRow("IPv6 loopback") << "::1"
                                       << "::/64" << true;
        // The rest of ::/64 is not this machine.
        QTest::newRow("beside IPv6 loopback") << "::2"
                                              << "::/64" << false;
        QTest::newRow("IPv6") << "2001:db8:1:2:3:4:5:6"
                              << "2001:db8:1:2::/64" << false;
        // The first four groups, 2001:db8:1:2, make the host and the last 64 bits are dropped; a
        // fourth group of 3 in the next row is another host.
        QTest::newRow("IPv6, same /64") << "2001:db8:1:2:ffff::1"
                                        << "2001:db8:1:2::/64" << false;
        QTest::newRow("IPv6, next /64") << "2001:db8:1:3::1"
                                        << "2001:db8:1:3::/64" << false;
        QTest::newRow("unique local") << "fd77::11"
                                      << "fd77::/64" << false;
        QTest::newRow("link local") << "fe80::1:2"
                                    << "fe80::/64" << false;
    }

    void hostOfAddress()
    {
        QFETCH(QString, address);
        QFETCH(QString, host);
        QFETCH(bool, loopback);
        const PeerHost peer = hostAt(address);
        QVERIFY(peer.isKnown());
        QCOMPARE(peer.toString(), host);
        QCOMPARE(peer.isLoopback(), loopback);
    }

    void unknownFamilyIsNotKnown()
    {
        // A family that is neither IPv4 nor IPv6 has to give an unknown host instead of one made
        // from the zero bytes.
        sockaddr_storage address{};
        address.ss_family = AF_UNIX;
        QVERIFY(!PeerHost::of(reinterpret_cast<const sockaddr*>(&address)).isKnown());
    }

    // In "families apart", a4d:1:: starts with the bytes 0a 4d 00 01, the very bytes of 10.77.0.1.
    // Both are admitted at limit 1, and the second arrival of each is refused.
    void limitPerHost_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("arrivals");
        QTest::addColumn<QString>("admitted"); // one letter per arrival: y or n
        QTest::newRow("IPv4 and its mapped form are one host")
            << 2 << QStringList{"10.77.0.12", "::ffff:10.77.0.12", "10.77.0.12", "10.77.0.13"}
            << "yyny";
        QTest::newRow("one /64 is one host")
            << 2 << QStringList{"fd77::12", "fd77::13", "fd77::ffff:1", "fd77:0:0:1::12"} << "yyny";
        // Four bytes of IPv4 never stand for the first bytes of an IPv6 /64.
        QTest::newRow("families apart")
            << 1 << QStringList{"10.77.0.1", "a4d:1::", "10.77.0.1", "a4d:1::1"} << "yynn";
        // Five arrivals pass a limit of 1, in IPv4, IPv6 and mapped form alike.
        QTest::newRow("loopback is not limited")
            << 1 << QStringList{"127.0.0.1", "127.0.0.1", "::1", "::1", "::ffff:127.0.0.1"}
            << "yyyyy";
        QTest::newRow("0 is no limit")
            << 0 << QStringList{"10.0.0.1", "10.0.0.1", "10.0.0.1"} << "yyy";
    }

    // Each connection admitted takes the next slot and keeps it.
    void limitPerHost()
    {
        QFETCH(int, limit);
        QFETCH(QStringList, arrivals);
        QFETCH(QString, admitted);
        ConnectionsPerHost hosts(limit);
        QString got;
        int slot = 0;
        for (const QString& address : arrivals) {
            const PeerHost host = hostAt(address);
            const bool admits = hosts.admits(host);
            got += QLatin1Char(admits ? 'y' : 'n');
            // A refused arrival uses up no slot number and is never recorded, so it cannot weigh
            // on later ones.
            if (admits)
                hosts.taken(++slot, host);
        }
        QCOMPARE(got, admitted);
    }

    // A slot let go is the host's to take again, once: letting it go twice frees nothing more.
    void releasedSlotsAdmitAgain()
    {
        ConnectionsPerHost hosts(2);
        const PeerHost host = hostAt("192.0.2.7");
        hosts.taken(1, host);
        hosts.taken(2, host);
        QVERIFY(!hosts.admits(host));
        hosts.released(1);
        QVERIFY(hosts.admits(host));
        // Slot 2 is the only one held here. Had either of these calls lowered the count, taking
        // slot 3 would leave room and the next check would fail.
        hosts.released(1);
        hosts.released(3); // never taken
        hosts.taken(3, host);
        QVERIFY(!hosts.admits(host));
        hosts.released(2);
        hosts.released(3);
        hosts.taken(4, host);
        hosts.taken(5, host);
        QVERIFY(!hosts.admits(host));
    }

    // A lower limit set later holds back newcomers only: the slots already held stay.
    void limitLoweredLater()
    {
        ConnectionsPerHost hosts(0);
        const PeerHost host = hostAt("192.0.2.7");
        for (int slot = 1; slot <= 3; ++slot)
            hosts.taken(slot, host);
        // Three slots are held against a limit of 2. Releasing one leaves 2, still full; releasing
        // another leaves 1, and a newcomer fits.
        hosts.setLimit(2);
        QVERIFY(!hosts.admits(host));
        hosts.released(1);
        QVERIFY(!hosts.admits(host));
        hosts.released(2);
        QVERIFY(hosts.admits(host));
    }

    // logRefusal is true when the refusal is due for the log. The caller passes the time, so whole
    // intervals go by here without waiting.
    void refusalLoggedOncePerInterval()
    {
        ConnectionsPerHost hosts(1);
        const PeerHost a = hostAt("192.0.2.7");
        const PeerHost b = hostAt("2001:db8::7");
        const qint64 start = 5 * Second;
        QVERIFY(hosts.logRefusal(a, start));
        QVERIFY(!hosts.logRefusal(a, start + 1));
        QVERIFY(hosts.logRefusal(b, start + Second));
        // 2001:db8::8 shares its /64 with b, which logged one second before, so it stays quiet as
        // the same host.
        QVERIFY(!hosts.logRefusal(hostAt("2001:db8::8"), start + 2 * Second));
        // The interval runs from the last refusal logged, not from the quiet ones between, and
        // ends exactly at RefusalLogIntervalNs.
        QVERIFY(!hosts.logRefusal(a, start + ConnectionsPerHost::RefusalLogIntervalNs - 1));
        QVERIFY(hosts.logRefusal(a, start + ConnectionsPerHost::RefusalLogIntervalNs));
        QVERIFY(!hosts.logRefusal(a, start + ConnectionsPerHost::RefusalLogIntervalNs + Second));
        // Forgetting the hosts of long ago keeps the ones of the last interval.
        QVERIFY(hosts.logRefusal(b, start + 3 * ConnectionsPerHost::RefusalLogIntervalNs));
        QVERIFY(!hosts.logRefusal(b, start + 3 * ConnectionsPerHost::RefusalLogIntervalNs + 1));
        // a last logged at one interval after start, so two have passed and it is due, whatever b
        // has just logged.
        QVERIFY(hosts.logRefusal(a, start + 3 * ConnectionsPerHost::RefusalLogIntervalNs + 2));
    }
};

// No application object is made: the tests are plain calls that need no event loop.
QTEST_APPLESS_MAIN(TestConnectionsPerHost)
#include "tst_connections_per_host.moc"
