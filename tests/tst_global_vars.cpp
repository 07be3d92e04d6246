#include "chat/global_vars.h"

#include <QtTest>

// The transcript and the server log: newest entry first, each followed by CR LF.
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
};

QTEST_GUILESS_MAIN(TestGlobalVars)
#include "tst_global_vars.moc"
