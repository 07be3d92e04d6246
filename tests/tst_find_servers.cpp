// What `quillmoor --find` prints of each server: its columns, tab-separated, and "-" for what
// the announcement does not carry.
#include "app/find_servers.h"
#include "discovery/service_browser.h"

#include <QTest>

// Pins the exact text FoundServerLine returns for a FoundServer filled in by hand, so no browsing
// takes part. The rows vary the client count, TLS port and key code; the other fields are fixed
// twice, in the expected prefix and in the test body, and have to change together.
class TestFindServers : public QObject {
    Q_OBJECT
private slots:
    void line_data()
    {
        QTest::addColumn<int>("clients");
        QTest::addColumn<int>("tlsPort");
        QTest::addColumn<QString>("keyCode");
        QTest::addColumn<QString>("line");
        const QString start = QStringLiteral("Quillmoor Chat on h1\th1.local\t10.78.0.1\t1212\t");
        QTest::newRow("all announced")
            << 3 << 1213 << "k7q2-m4xa-b3rt-zp5e" << start + "3\t1213\tk7q2-m4xa-b3rt-zp5e";
        QTest::newRow("no encryption") << 0 << 0 << QString() << start + "0\t-\t-";
        // A client count of -1 prints as "-", while 0 is a real count and prints as 0; for the TLS
        // port it is 0 that prints as "-".
        QTest::newRow("a port, no code") << -1 << 1213 << QString() << start + "-\t1213\t-";
        QTest::newRow("a code, no port")
            << 1 << 0 << "k7q2-m4xa-b3rt-zp5e" << start + "1\t-\tk7q2-m4xa-b3rt-zp5e";
    }

    void line()
    {
        QFETCH(int, clients);
        QFETCH(int, tlsPort);
        QFETCH(QString, keyCode);
        QFETCH(QString, line);
        FoundServer server;
        server.name = QStringLiteral("Quillmoor Chat on h1");
        server.host = QStringLiteral("h1.local");
        server.address = QStringLiteral("10.78.0.1");
        server.port = 1212;
        server.clients = clients;
        server.tlsPort = quint16(tlsPort);
        server.keyCode = keyCode;
        QCOMPARE(FoundServerLine(server), line);
    }
};

QTEST_GUILESS_MAIN(TestFindServers)
#include "tst_find_servers.moc"
