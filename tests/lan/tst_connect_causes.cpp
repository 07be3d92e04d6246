// What the client says when a connect fails, for the failures that need a network of the test's
// own: a name nobody knows, a name server that does not answer, an address with no route, one a
// firewall rule forbids. Each from a real socket and a real lookup, in namespaces this program
// makes for itself (own_network.h), with its own hosts file and resolver.
#include "chat/chat_client.h"
#include "net/socket.h"
#include "net/socket_control.h"
#include "own_network.h"
#include "support/scripted_server.h"
#include "support/wire_texts.h"

#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>
#include <QtTest>
#include <arpa/inet.h>
#include <memory>

namespace {

const QByteArray Hosts = "127.0.0.1 localhost\n127.0.0.1 qmhost\n";
// A name server on loopback, which this test runs, and one at an address where nothing answers.
const QByteArray AnsweringResolver = "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
const QByteArray SilentResolver = "nameserver 127.0.0.53\noptions timeout:1 attempts:1\n";
// Documentation addresses, routed here to "no route" and to "forbidden".
const char* const Unroutable = "198.51.100.7";
const char* const Forbidden = "203.0.113.7";

QString g_cannotEnter; // why the own network could not be had, empty when it was

// A name server that knows no name: every question is answered "no such name".
class NoSuchNameServer {
public:
    NoSuchNameServer()
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { answer(); });
    }
    ~NoSuchNameServer()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool listening() const { return m_notifier != nullptr; }
    int questions() const { return m_questions; }

private:
    void answer()
    {
        char query[512];
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t length = ::recvfrom(m_fd, query, sizeof query, 0,
                                          reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (length < 12)
            return;
        ++m_questions;
        // The header and the question, without any further records.
        qsizetype end = 12;
        while (end < length && query[end] != 0)
            end += 1 + static_cast<unsigned char>(query[end]);
        end += 1 + 4;
        if (end > length)
            return;
        QByteArray reply(query, end);
        reply[2] = char(0x80 | (query[2] & 0x79)); // a response, to the same kind of question
        reply[3] = char(0x80 | 3);                 // recursion available; no such name
        for (int count = 6; count < 12; ++count)   // no answers, authorities or additions
            reply[count] = 0;
        ::sendto(m_fd, reply.constData(), size_t(reply.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), fromLength);
    }

    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    int m_questions = 0;
};

bool route(const char* kind, const char* address)
{
    return QProcess::execute(QStringLiteral("ip"),
                             {"route", "add", QLatin1String(kind), QLatin1String(address)}) == 0;
}

} // namespace

class TestConnectCauses : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (!g_cannotEnter.isEmpty())
            QSKIP(qPrintable(g_cannotEnter));
        QVERIFY(route("unreachable", "198.51.100.0/24"));
        QVERIFY(route("prohibit", "203.0.113.0/24"));
        m_nameServer = std::make_unique<NoSuchNameServer>();
        QVERIFY(m_nameServer->listening());
    }

    // The hosts file the test wrote is the one read: a name in it connects.
    void nameFromTheHostsFileConnects()
    {
        ScriptedServer server;
        ChatClient client(&SocketControl::Make);
        client.Connect(QStringLiteral("qmhost"), server.port());
        QTRY_VERIFY(server.hasPeer());
    }

    void failureNamesCauseAndFix_data()
    {
        QTest::addColumn<QByteArray>("resolver");
        QTest::addColumn<QString>("host");
        QTest::addColumn<SocketError::Cause>("cause");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("line");
        QTest::newRow("host not found")
            << AnsweringResolver << "nobody.example" << SocketError::Cause::HostNotFound
            << "EAI_NONAME"
            << "Error: Host not found. The name is not known on this network: try the server's "
               "address.";
        QTest::newRow("no name server answers")
            << SilentResolver << "nobody.example" << SocketError::Cause::NameLookupFailed
            << "EAI_AGAIN"
            << "Error: Name lookup failed. No name server answered, so the name could not be "
               "looked up: try the server's address.";
        QTest::newRow("no route") << AnsweringResolver << Unroutable
                                  << SocketError::Cause::Unreachable << "EHOSTUNREACH"
                                  << "Error: Host is unreachable. There is no way to that "
                                     "address from here: check the address and that this "
                                     "machine is on the server's network.";
        QTest::newRow("forbidden")
            << AnsweringResolver << Forbidden << SocketError::Cause::PermissionDenied << "EACCES"
            << "Error: Permission denied. The system did not allow the "
               "connection: a firewall rule on this machine may forbid "
               "it.";
    }

    void failureNamesCauseAndFix()
    {
        QFETCH(QByteArray, resolver);
        QFETCH(QString, host);
        QFETCH(SocketError::Cause, cause);
        QFETCH(QString, name);
        QFETCH(QString, line);
        QVERIFY(OwnNetwork::rewrite("/etc/resolv.conf", resolver));
        const int questionsBefore = m_nameServer->questions();
        ChatClient client(&SocketControl::Make);
        QStringList lines;
        connect(&client, &ChatClient::LineAdded, this,
                [&lines](const QString& added) { lines << added; });
        auto* socket = client.findChild<Socket*>(QStringLiteral("sktClient"));
        QVERIFY(socket);
        QList<SocketError> errors;
        connect(socket, &Socket::Error, this,
                [&errors](int, const SocketError& error) { errors << error; });
        client.Connect(host, 1212);
        QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 2, 10000);
        QCOMPARE(lines.last(), line);
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.front().cause, cause);
        QCOMPARE(errors.front().name, name);
        QVERIFY(errors.front().code < 0);
        // Only an unknown name asks the test's name server.
        QCOMPARE(m_nameServer->questions() > questionsBefore,
                 cause == SocketError::Cause::HostNotFound);
    }

private:
    std::unique_ptr<NoSuchNameServer> m_nameServer;
};

int main(int argc, char** argv)
{
    g_cannotEnter = OwnNetwork::enter(Hosts, AnsweringResolver);
    QCoreApplication app(argc, argv);
    TestConnectCauses test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_connect_causes.moc"
