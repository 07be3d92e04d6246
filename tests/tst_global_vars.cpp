#include "chat/global_vars.h"

#include <QtTest>

// The program's globals: the transcript and the server log, newest entry first, each followed
// by CR LF, and the port.
class TestGlobalVars : public QObject {
    Q_OBJECT
private slots:
    // Each case starts from the empty texts a process starts with.
    void init()
    {
        gTotalIncoming = NewestFirstText();
        gServerLog = NewestFirstText();
    }

    void callerTextIsNotModified()
    {
        const QString entry = QStringLiteral("  padded \r\n");
        QString copy = entry;
        AddIncoming(copy);
        QCOMPARE(copy, entry);
        QCOMPARE(gTotalIncoming.text(), entry + QStringLiteral("\r\n"));
    }

    void serverLogIsSeparateFromTranscript()
    {
        AddServerLog("Server is Listening on port 1212");
        AddServerLog("Socket error on #3 D");
        AddIncoming("chat");
        QCOMPARE(gServerLog.text(),
                 QStringLiteral("Socket error on #3 D\r\nServer is Listening on port 1212\r\n"));
        QCOMPARE(gTotalIncoming.text(), QStringLiteral("chat\r\n"));
    }

    // The global keeps a port's 16 bits; the sockets get them back whole, above 32767 too.
    void programPortReadsTheGlobalUnsigned_data()
    {
        QTest::addColumn<int>("port");
        for (const int port : {0, 1212, 32767, 32768, 50000, 65535})
            QTest::addRow("%d", port) << port;
    }

    void programPortReadsTheGlobalUnsigned()
    {
        QFETCH(int, port);
        gPort = qint16(port);
        QCOMPARE(int(ProgramPort()), port);
    }
};

QTEST_GUILESS_MAIN(TestGlobalVars)
#include "tst_global_vars.moc"
