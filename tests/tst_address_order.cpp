/*
 * Checks how connectionOrder arranges a resolver's result for connecting: the two families
 * alternate, starting with the family of the first entry, and inside a family the resolver's order
 * stays. Answer builds a linked addrinfo list from address texts, connectionOrder gets it through
 * first(), and text() turns each returned sockaddr_storage back into a string, so that whole
 * orders compare as string lists. A second test writes ports and a scope id into the list before
 * the call and looks for them in the result.
 */
#include "net/address_order.h"

#include <QStringList>
#include <QTest>
#include <arpa/inet.h>
#include <netdb.h>
#include <vector>

namespace {

// A resolver's answer, built from address texts in the order given.
class Answer {
public:
    explicit Answer(const QStringList& texts)
    {
        // Both vectors get their full size before the loop, because the entries keep pointers into
        // them: a later reallocation would leave ai_addr and ai_next dangling. resize also zeroes
        // the new elements, so ports and unset fields start at 0.
        m_addresses.resize(size_t(texts.size()));
        m_entries.resize(size_t(texts.size()));
        for (size_t i = 0; i < m_entries.size(); ++i) {
            const QByteArray text = texts[qsizetype(i)].toLatin1();
            sockaddr_storage& address = m_addresses[i];
            addrinfo& entry = m_entries[i];
            // An IPv6 text contains a colon and a dotted IPv4 text does not, so this alone picks
            // the family.
            if (text.contains(':')) {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
                v6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, text.constData(), &v6->sin6_addr);
                entry.ai_addrlen = sizeof(sockaddr_in6);
            } else {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
                v4->sin_family = AF_INET;
                inet_pton(AF_INET, text.constData(), &v4->sin_addr);
                entry.ai_addrlen = sizeof(sockaddr_in);
            }
            entry.ai_family = address.ss_family;
            entry.ai_socktype = SOCK_STREAM;
            entry.ai_addr = reinterpret_cast<sockaddr*>(&address);
            // With three texts, entries 0 and 1 point to 1 and 2, and entry 2 gets the null that
            // ends the list.
            entry.ai_next = i + 1 < m_entries.size() ? &m_entries[i + 1] : nullptr;
        }
    }
    // An empty answer is a null list, which the "nothing" row passes on. The list lives in this
    // object's vectors, so it must not go to freeaddrinfo.
    const addrinfo* first() const { return m_entries.empty() ? nullptr : &m_entries.front(); }

private:
    std::vector<sockaddr_storage> m_addresses;
    std::vector<addrinfo> m_entries;
};

QString text(const sockaddr_storage& address)
{
    char buffer[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, buffer,
                  sizeof buffer);
    else
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, buffer,
                  sizeof buffer);
    return QString::fromLatin1(buffer);
}

} // namespace

class TestAddressOrder : public QObject {
    Q_OBJECT
private slots:
    void familiesTakeTurns_data()
    {
        QTest::addColumn<QStringList>("resolved");
        QTest::addColumn<QStringList>("tried");
        QTest::newRow("nothing") << QStringList{} << QStringList{};
        QTest::newRow("one address") << QStringList{"10.0.0.1"} << QStringList{"10.0.0.1"};
        QTest::newRow("one family keeps its order")
            << QStringList{"10.0.0.2", "10.0.0.1", "10.0.0.3"}
            << QStringList{"10.0.0.2", "10.0.0.1", "10.0.0.3"};
        QTest::newRow("IPv6 first, then alternating")
            << QStringList{"fd00::1", "fd00::2", "10.0.0.1", "10.0.0.2"}
            << QStringList{"fd00::1", "10.0.0.1", "fd00::2", "10.0.0.2"};
        QTest::newRow("IPv4 preferred by the resolver leads")
            << QStringList{"10.0.0.1", "fd00::1", "fd00::2"}
            << QStringList{"10.0.0.1", "fd00::1", "fd00::2"};
        QTest::newRow("one IPv6 before many IPv4")
            << QStringList{"fd00::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"}
            << QStringList{"fd00::1", "10.0.0.1", "10.0.0.2", "10.0.0.3"};
        // The IPv6 addresses are ::1, ::2, ::3 and the IPv4 ones .1, .2. Taking turns from IPv6
        // gives ::1, .1, ::2, .2, and the left-over ::3 goes last.
        QTest::newRow("mixed answer")
            << QStringList{"fd00::1", "10.0.0.1", "fd00::2", "fd00::3", "10.0.0.2"}
            << QStringList{"fd00::1", "10.0.0.1", "fd00::2", "10.0.0.2", "fd00::3"};
    }

    void familiesTakeTurns()
    {
        QFETCH(QStringList, resolved);
        QFETCH(QStringList, tried);
        const Answer answer(resolved);
        QStringList order;
        for (const sockaddr_storage& address : connectionOrder(answer.first()))
            order << text(address);
        QCOMPARE(order, tried);
    }

    // The port and the rest of each address come through unchanged.
    void addressesKeepTheirPort()
    {
        const Answer answer({"fd00::1", "10.0.0.1"});
        // ai_addr points to non-const data even in a const list, so the test can write into the
        // answer.
        auto* v6 = reinterpret_cast<sockaddr_in6*>(answer.first()->ai_addr);
        auto* v4 = reinterpret_cast<sockaddr_in*>(answer.first()->ai_next->ai_addr);
        v6->sin6_port = htons(1212);
        v6->sin6_scope_id = 3;
        v4->sin_port = htons(4242);
        const std::vector<sockaddr_storage> order = connectionOrder(answer.first());
        QCOMPARE(order.size(), size_t(2));
        const auto* first = reinterpret_cast<const sockaddr_in6*>(&order[0]);
        const auto* second = reinterpret_cast<const sockaddr_in*>(&order[1]);
        QCOMPARE(ntohs(first->sin6_port), 1212);
        QCOMPARE(first->sin6_scope_id, 3u);
        QCOMPARE(ntohs(second->sin_port), 4242);
    }
};

QTEST_GUILESS_MAIN(TestAddressOrder)
#include "tst_address_order.moc"
