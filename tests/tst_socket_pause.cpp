// A connection whose reading is paused is not read, costs nothing while its peer's bytes wait,
// and once resumed delivers everything, whole and in order; one whose text has not been fetched
// reads no further ahead than a limit.
#include "net/socket_control.h"
#include "net/uv_loop.h"
#include "support/loopback.h"

#include <QSignalSpy>
#include <QtTest>
#include <memory>

namespace {
QByteArray numbered(int count)
{
    QByteArray text;
    for (int n = 0; n < count; ++n)
        text += QByteArray::number(n) + ' ';
    return text;
}
} // namespace

class TestSocketPause : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_listener = std::make_unique<Loopback::BoundPort>();
        QVERIFY(m_listener->port() > 0);
        m_socket = std::make_unique<SocketControl>(3);
        m_socket->RemoteHost = QStringLiteral("127.0.0.1");
        m_socket->RemotePort = m_listener->port();
        QSignalSpy connected(m_socket.get(), &SocketControl::Connected);
        m_socket->Connect();
        QVERIFY(connected.wait());
        m_peer = ::accept(m_listener->fd(), nullptr, nullptr);
        QVERIFY(m_peer >= 0);
        fcntl(m_peer, F_SETFL, fcntl(m_peer, F_GETFL) | O_NONBLOCK);
        connect(m_socket.get(), &SocketControl::DataArrival, this, [this] {
            ++m_arrivals;
            if (m_holding)
                return;
            QString text;
            m_socket->GetData(text);
            m_arrived += text.toUtf8();
        });
    }

    void cleanup()
    {
        m_socket.reset();
        if (m_peer >= 0)
            ::close(m_peer);
        m_peer = -1;
        m_listener.reset();
        m_arrived.clear();
        m_holding = false;
        m_arrivals = 0;
    }

    void pausedSocketIsNotReadThenDeliversAll()
    {
        QVERIFY(send("before "));
        QTRY_COMPARE(m_arrived, QByteArray("before "));
        QVERIFY(m_socket->PauseReading());
        QVERIFY(m_socket->ReadingPaused());

        // More than the system's buffers hold: the peer is held back, and nothing is lost.
        const QByteArray waiting = numbered(2'000'000);
        qsizetype sent = 0;
        for (qsizetype more; (more = sendSome(waiting.sliced(sent))) > 0;)
            sent += more;
        QVERIFY(sent > 0);
        QVERIFY(sent < waiting.size());
        QTest::qWait(200);
        QCOMPARE(m_arrived, QByteArray("before "));
        QCOMPARE(m_socket->State(), SocketState::Connected);

        // Bytes wait on a socket libuv no longer reads: the loop must stay asleep all the same.
        const quint64 wakesBefore = UvLoop::instance().wakeCount();
        QTest::qWait(500);
        const quint64 wakes = UvLoop::instance().wakeCount() - wakesBefore;
        QVERIFY2(wakes < 20, qPrintable(QStringLiteral("%1 wakes in 500 ms").arg(wakes)));
        QCOMPARE(m_arrived, QByteArray("before "));

        QVERIFY(m_socket->ResumeReading());
        QVERIFY(!m_socket->ReadingPaused());
        QTRY_VERIFY_WITH_TIMEOUT((sent += sendSome(waiting.sliced(sent))) == waiting.size() &&
                                     m_arrived.size() == 7 + waiting.size(),
                                 30000);
        QVERIFY(m_arrived == "before " + waiting);
    }

    // A peer sending far more than the limit, to a handler that does not fetch it at once: what
    // is held unfetched stays within the limit and one read, and nothing is lost.
    void readAheadIsBoundedUntilFetched()
    {
        m_holding = true;
        const QByteArray waiting = numbered(300'000);
        qsizetype sent = sendSome(waiting);
        QTRY_VERIFY(m_arrivals > 0);
        QTest::qWait(200);
        QCOMPARE(m_arrivals, 1);
        for (qsizetype more; (more = sendSome(waiting.sliced(sent))) > 0;)
            sent += more;
        QString held;
        m_socket->GetData(held);
        QVERIFY(held.size() >= SocketControl::ReadAheadBytes);
        // libuv reads at most 64 KiB at a time.
        QVERIFY(held.size() < SocketControl::ReadAheadBytes + 64 * 1024);
        m_arrived = held.toUtf8();
        m_holding = false;
        QTRY_VERIFY_WITH_TIMEOUT((sent += sendSome(waiting.sliced(sent))) == waiting.size() &&
                                     m_arrived.size() == waiting.size(),
                                 30000);
        QVERIFY(m_arrived == waiting);
    }

    // A peer that leaves while its connection is paused is noticed once reading resumes.
    void peerClosedWhilePausedIsSeenOnResume()
    {
        QVERIFY(m_socket->PauseReading());
        QVERIFY(send("last words"));
        ::close(m_peer);
        m_peer = -1;
        QSignalSpy closed(m_socket.get(), &SocketControl::PeerClosed);
        QTest::qWait(200);
        QCOMPARE(closed.count(), 0);
        QVERIFY(m_socket->ResumeReading());
        QVERIFY(closed.wait());
        QCOMPARE(m_arrived, QByteArray("last words"));
    }

    void notConnectedCannotPause()
    {
        SocketControl idle;
        QVERIFY(!idle.PauseReading());
        QVERIFY(!idle.ResumeReading());
        // A connection that closes forgets that it was paused.
        QVERIFY(m_socket->PauseReading());
        m_socket->Close();
        QVERIFY(!m_socket->ReadingPaused());
    }

private:
    bool send(QByteArrayView bytes)
    {
        return ::send(m_peer, bytes.data(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    qsizetype sendSome(QByteArrayView bytes)
    {
        const ssize_t sent =
            ::send(m_peer, bytes.data(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent > 0 ? sent : 0;
    }

    std::unique_ptr<Loopback::BoundPort> m_listener;
    std::unique_ptr<SocketControl> m_socket;
    int m_peer = -1;
    QByteArray m_arrived;
    bool m_holding = false; // arrivals are counted and left unfetched
    int m_arrivals = 0;
};

QTEST_GUILESS_MAIN(TestSocketPause)
#include "tst_socket_pause.moc"
