// The in-memory sockets the fuzzers and benchmarks run the chat objects on: they must behave as
// the libuv adapter does where the chat objects can tell, or what runs on them proves nothing.
#include "support/memory_socket.h"

#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {
// A listener that takes every request onto a fresh socket, and one client connected to it.
struct Pair {
    explicit Pair(MemoryNetwork& network) : listener(network, 0), client(network, 0)
    {
        QObject::connect(&listener, &Socket::ConnectionRequest, &listener,
                         [this, &network](int, quint64 requestID) {
                             served = std::make_unique<MemorySocket>(network, 1);
                             served->Accept(requestID);
                         });
        listener.Listen();
        client.RemotePort = listener.LocalPort;
    }

    MemorySocket listener;
    MemorySocket client;
    std::unique_ptr<MemorySocket> served;
};

QString readAll(Socket& socket)
{
    QString text;
    socket.GetData(text);
    return text;
}
} // namespace

class TestMemorySocket : public QObject {
    Q_OBJECT
private slots:
    // Text sent while connecting goes first; then both ways in order, a character cut in two
    // arrives whole, once, with one arrival for each part that completes text.
    void exchange()
    {
        MemoryNetwork network;
        Pair pair(network);
        QSignalSpy connected(&pair.client, &Socket::Connected);
        pair.client.Connect();
        QCOMPARE(pair.client.State(), SocketState::Connecting);
        QVERIFY(pair.client.SendData(QStringLiteral("early ")));
        QVERIFY(connected.wait());
        QVERIFY(pair.served);
        QCOMPARE(pair.served->State(), SocketState::Connected);
        QVERIFY(pair.client.SendBytes("caf\xc3"));
        QSignalSpy arrived(pair.served.get(), &Socket::DataArrival);
        QVERIFY(arrived.wait());
        QCOMPARE(readAll(*pair.served), QStringLiteral("early caf"));
        QVERIFY(pair.client.SendBytes("\xa9"));
        QVERIFY(arrived.wait());
        QCOMPARE(arrived.size(), 2);
        QCOMPARE(readAll(*pair.served), QStringLiteral("\u00e9"));
        QVERIFY(pair.served->SendData(QStringLiteral("back")));
        QSignalSpy back(&pair.client, &Socket::DataArrival);
        QVERIFY(back.wait());
        QCOMPARE(readAll(pair.client), QStringLiteral("back"));
        QVERIFY(pair.served->PeerAddress().startsWith(QStringLiteral("127.0.0.1:")));
    }

    // What was sent arrives before the close; a reset says so; either end is then refused text.
    void peerGone_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::newRow("closed") << false;
        QTest::newRow("reset") << true;
    }

    void peerGone()
    {
        QFETCH(bool, reset);
        MemoryNetwork network;
        Pair pair(network);
        pair.client.Connect();
        QTRY_VERIFY(pair.served && pair.served->State() == SocketState::Connected);
        QVERIFY(pair.served->SendData(QStringLiteral("last words")));
        QSignalSpy closed(&pair.client, &Socket::PeerClosed);
        if (reset)
            pair.served->Drop();
        else
            pair.served->Close();
        QVERIFY(closed.wait());
        QCOMPARE(readAll(pair.client), QStringLiteral("last words"));
        QCOMPARE(pair.client.PeerWasReset(), reset);
        QCOMPARE(pair.client.State(), SocketState::PeerClosed);
        QVERIFY(!pair.client.SendData(QStringLiteral("x")));
        QVERIFY(!pair.served->SendData(QStringLiteral("x")));
    }

    // Paused, a socket holds what comes and raises nothing; resumed, it all arrives.
    void pausedReadingHoldsText()
    {
        MemoryNetwork network;
        Pair pair(network);
        pair.client.Connect();
        QTRY_VERIFY(pair.served && pair.served->State() == SocketState::Connected);
        QVERIFY(pair.served->PauseReading());
        QSignalSpy arrived(pair.served.get(), &Socket::DataArrival);
        QVERIFY(pair.client.SendData(QStringLiteral("held")));
        QTest::qWait(20);
        QCOMPARE(arrived.size(), 0);
        QVERIFY(pair.served->ResumeReading());
        QVERIFY(arrived.wait());
        QCOMPARE(readAll(*pair.served), QStringLiteral("held"));
    }

    // A scripted peer that keeps bytes gets them as they were sent, slices joined and a character
    // cut in two left so, with no arrival raised; what came before a close is not kept after it.
    void keptBytesAreAsSent()
    {
        MemoryNetwork network;
        Pair pair(network);
        pair.client.KeepBytes();
        pair.client.Connect();
        QTRY_VERIFY(pair.served && pair.served->State() == SocketState::Connected);
        QSignalSpy arrived(&pair.client, &Socket::DataArrival);
        const auto block = std::make_shared<QByteArray>("one\r\ncaf\xc3\xa9");
        QVERIFY(pair.served->SendData(
            SharedSlices{{block, block->data(), 5}, {block, block->data() + 5, 4}}));
        QCOMPARE(pair.client.TakeBytes(), QByteArray("one\r\ncaf\xc3"));
        QVERIFY(pair.served->SendData(SharedSlices{{block, block->data() + 9, 1}}));
        QCOMPARE(pair.client.TakeBytes(), QByteArray("\xa9"));
        QTest::qWait(20);
        QCOMPARE(arrived.size(), 0);
        QVERIFY(pair.served->SendData(QStringLiteral("gone")));
        pair.client.Close();
        QVERIFY(pair.client.TakeBytes().isEmpty());
    }

    void failures()
    {
        MemoryNetwork network;
        MemorySocket client(network, 0);
        QSignalSpy failed(&client, &Socket::Error);
        client.RemotePort = 1212;
        client.Connect();
        QCOMPARE(failed.size(), 0); // never from inside the call
        QVERIFY(failed.wait());
        QCOMPARE(client.LastError().cause, SocketError::Cause::Refused);

        MemorySocket first(network, 0);
        MemorySocket second(network, 0);
        QVERIFY(first.Listen());
        second.LocalPort = first.LocalPort;
        QVERIFY(!second.Listen());
        QCOMPARE(second.LastError().cause, SocketError::Cause::AddressInUse);
    }

    // A request nobody accepts ends with a close at the dialer, as from a real listener.
    void unacceptedRequestIsClosed()
    {
        MemoryNetwork network;
        MemorySocket listener(network, 0);
        QVERIFY(listener.Listen());
        MemorySocket client(network, 0);
        client.RemotePort = listener.LocalPort;
        QSignalSpy closed(&client, &Socket::PeerClosed);
        client.Connect();
        QVERIFY(closed.wait());
    }
};

QTEST_GUILESS_MAIN(TestMemorySocket)
#include "tst_memory_socket.moc"
