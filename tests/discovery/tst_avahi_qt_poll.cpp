/*
 * Checks the AvahiPoll interface that AvahiQtPoll offers, with real local sockets and wall-clock
 * times. Each test puts a Hook behind the C callback, passes its address as userdata, lets the Qt
 * event loop run and compares the number of calls. QTRY_COMPARE waits for calls that must come;
 * settle() gives surplus ones time to show. The hook and the sockets must outlive the watch or
 * timeout, so each test declares its Owned after them: locals are destroyed in reverse order.
 */
#include "discovery/avahi_qt_poll.h"

#include <QElapsedTimer>
#include <QTest>
#include <functional>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {
// A connected pair of local sockets, closed with the test.
struct SocketPair {
    SocketPair() { QVERIFY(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd) == 0); }
    ~SocketPair()
    {
        for (int& end : fd)
            if (end >= 0)
                ::close(end);
    }
    void closeEnd(int which)
    {
        ::close(fd[which]);
        // Marks the end as closed, so that the destructor does not close the number again when it
        // may already belong to another descriptor.
        fd[which] = -1;
    }
    int fd[2] = {-1, -1};
};

// What a test's callback does on each call, with the calls counted.
struct Hook {
    int calls = 0;
    AvahiWatchEvent lastEvent = AvahiWatchEvent(0);
    int lastFd = -1;
    std::function<void()> action;
};

void onWatch(AvahiWatch*, int fd, AvahiWatchEvent event, void* userdata)
{
    auto* hook = static_cast<Hook*>(userdata);
    // Counted before the action runs, so an action finds its own call included: on the third call
    // it reads 3.
    ++hook->calls;
    hook->lastFd = fd;
    hook->lastEvent = event;
    if (hook->action)
        hook->action();
}

void onTimeout(AvahiTimeout*, void* userdata)
{
    auto* hook = static_cast<Hook*>(userdata);
    ++hook->calls;
    if (hook->action)
        hook->action();
}

// A wall-clock time ms from now, since AvahiPoll takes absolute times. Full seconds are carried
// over: 150 ms after 10 s and 900000 µs makes 1050000 µs, which becomes 11 s and 50000 µs.
struct timeval inMs(int ms)
{
    struct timeval when {};
    gettimeofday(&when, nullptr);
    when.tv_usec += ms * 1000;
    when.tv_sec += when.tv_usec / 1000000;
    when.tv_usec %= 1000000;
    return when;
}

// Frees what a test made even when a check fails on the way, so that no callback outlives
// its test.
struct Owned {
    // A test that frees a handle itself must set the field to null, or the destructor would free
    // it a second time.
    const AvahiPoll* api;
    AvahiWatch* watch = nullptr;
    AvahiTimeout* timeout = nullptr;
    ~Owned()
    {
        if (watch)
            api->watch_free(watch);
        if (timeout)
            api->timeout_free(timeout);
    }
};

// Lets the event loop run for a while, so that a call that should not come has its chance.
void settle()
{
    QTest::qWait(100);
}
} // namespace

class TestAvahiQtPoll : public QObject {
    Q_OBJECT
    AvahiQtPoll m_poll;
    const AvahiPoll* api() { return m_poll.api(); }

private slots:
    void watchReportsWhatHappened_data()
    {
        QTest::addColumn<int>("wanted");
        QTest::addColumn<bool>("peerWrites");
        QTest::addColumn<bool>("peerCloses");
        QTest::addColumn<int>("expected");
        QTest::newRow("readable") << int(AVAHI_WATCH_IN) << true << false << int(AVAHI_WATCH_IN);
        QTest::newRow("writable") << int(AVAHI_WATCH_OUT) << false << false << int(AVAHI_WATCH_OUT);
        // The peer writes nothing, so the readable half of the request must be missing from the
        // report.
        QTest::newRow("both, only writable")
            << int(AVAHI_WATCH_IN | AVAHI_WATCH_OUT) << false << false << int(AVAHI_WATCH_OUT);
        // Only IN is wanted, yet HUP must be reported too; IN comes with it because end of file
        // counts as readable.
        QTest::newRow("hang-up") << int(AVAHI_WATCH_IN) << false << true
                                 << int(AVAHI_WATCH_IN | AVAHI_WATCH_HUP);
    }

    void watchReportsWhatHappened()
    {
        QFETCH(int, wanted);
        QFETCH(bool, peerWrites);
        QFETCH(bool, peerCloses);
        QFETCH(int, expected);
        SocketPair pair;
        Hook hook;
        Owned owned{api()};
        // Read inside the callback, as the interface promises it there.
        AvahiWatchEvent seenInside = AvahiWatchEvent(0);
        // Captures owned by reference because the handle is stored only when watch_new returns.
        // Wanting nothing from here on holds the count at 1: a socket that stays writable or
        // unread would be reported again and again.
        hook.action = [&] {
            seenInside = api()->watch_get_events(owned.watch);
            api()->watch_update(owned.watch, AvahiWatchEvent(0));
        };
        owned.watch = api()->watch_new(api(), pair.fd[0], AvahiWatchEvent(wanted), onWatch, &hook);
        if (peerWrites)
            QCOMPARE(::write(pair.fd[1], "x", 1), 1);
        if (peerCloses)
            pair.closeEnd(1);
        QTRY_COMPARE(hook.calls, 1);
        QCOMPARE(hook.lastFd, pair.fd[0]);
        QCOMPARE(int(hook.lastEvent), expected);
        QCOMPARE(int(seenInside), expected);
        settle();
        QCOMPARE(hook.calls, 1); // updated to want nothing, it stays quiet
    }

    void quietDescriptorIsNeverReported()
    {
        SocketPair pair;
        Hook hook;
        Owned owned{api()};
        hook.action = [&] { api()->watch_update(owned.watch, AvahiWatchEvent(0)); };
        owned.watch = api()->watch_new(api(), pair.fd[0], AVAHI_WATCH_IN, onWatch, &hook);
        settle();
        QCOMPARE(hook.calls, 0);
        // An idle socket can be written to at once, so this call shows that the silence before
        // came from the descriptor and not from a dead watch.
        api()->watch_update(owned.watch, AVAHI_WATCH_OUT);
        QTRY_COMPARE(hook.calls, 1);
        QCOMPARE(int(hook.lastEvent), int(AVAHI_WATCH_OUT));
    }

    void watchKeepsReportingUntilRead()
    {
        SocketPair pair;
        Hook hook;
        char byte = 0;
        // The byte is left unread on calls 1 and 2 and taken on call 3, so a ready descriptor must
        // be reported anew until then, and no more afterwards.
        hook.action = [&] {
            if (hook.calls == 3)
                QCOMPARE(::read(pair.fd[0], &byte, 1), 1);
        };
        Owned owned{api(), api()->watch_new(api(), pair.fd[0], AVAHI_WATCH_IN, onWatch, &hook)};
        QCOMPARE(::write(pair.fd[1], "y", 1), 1);
        QTRY_COMPARE(hook.calls, 3);
        settle();
        QCOMPARE(hook.calls, 3);
        QCOMPARE(byte, 'y');
    }

    // Two watches ready in the same round: the first one's callback frees the other, and then
    // itself; neither is called again.
    void watchFreedWhileDispatching()
    {
        SocketPair pair;
        Hook first;
        Hook second;
        Owned a{api()};
        Owned b{api()};
        // std::exchange empties the field before the free, so nothing frees the handle again. Both
        // hooks share this action and the test compares the sum of their calls, so either watch
        // may go first.
        const auto freeBoth = [&] {
            if (b.watch)
                api()->watch_free(std::exchange(b.watch, nullptr));
            if (a.watch)
                api()->watch_free(std::exchange(a.watch, nullptr));
        };
        first.action = freeBoth;
        second.action = freeBoth;
        a.watch = api()->watch_new(api(), pair.fd[0], AVAHI_WATCH_OUT, onWatch, &first);
        b.watch = api()->watch_new(api(), pair.fd[0], AVAHI_WATCH_OUT, onWatch, &second);
        QTRY_COMPARE(first.calls + second.calls, 1);
        settle();
        QCOMPARE(first.calls + second.calls, 1);
    }

    void timeoutFiresOnceWhenDue()
    {
        Hook hook;
        QElapsedTimer clock;
        clock.start();
        const struct timeval when = inMs(150);
        Owned owned{api(), nullptr, api()->timeout_new(api(), &when, onTimeout, &hook)};
        QTRY_COMPARE(hook.calls, 1);
        // The limit is 149 and not 150 because the due time is in microseconds of the wall clock
        // and elapsed() in whole milliseconds, which can differ by rounding.
        QVERIFY2(clock.elapsed() >= 149, qPrintable(QString::number(clock.elapsed())));
        settle();
        QCOMPARE(hook.calls, 1);
    }

    void timeoutUpdates_data()
    {
        QTest::addColumn<bool>("disable");
        QTest::newRow("disabled") << true;
        QTest::newRow("moved earlier") << false;
    }

    void timeoutUpdates()
    {
        QFETCH(bool, disable);
        Hook hook;
        // A minute is far longer than QTRY_COMPARE waits by default, so a call within the test can
        // only come from the update.
        const struct timeval late = inMs(60000);
        Owned owned{api(), nullptr, api()->timeout_new(api(), &late, onTimeout, &hook)};
        const struct timeval past = inMs(-1000);
        // A null time disarms the timeout; one already past makes it due at once.
        api()->timeout_update(owned.timeout, disable ? nullptr : &past);
        if (!disable)
            QTRY_COMPARE(hook.calls, 1);
        settle();
        QCOMPARE(hook.calls, disable ? 0 : 1);
    }

    void disabledTimeoutNeverFires()
    {
        Hook hook;
        Owned owned{api(), nullptr, api()->timeout_new(api(), nullptr, onTimeout, &hook)};
        settle();
        QCOMPARE(hook.calls, 0);
    }

    void timeoutRearmedFromItsCallback()
    {
        Hook hook;
        Owned owned{api()};
        // A timeout is spent once it fires, so calls 1 and 2 each set it again, 10 ms on. Call 3
        // does not, and the count must rest at 3.
        hook.action = [&] {
            if (hook.calls < 3) {
                const struct timeval next = inMs(10);
                api()->timeout_update(owned.timeout, &next);
            }
        };
        const struct timeval when = inMs(10);
        owned.timeout = api()->timeout_new(api(), &when, onTimeout, &hook);
        QTRY_COMPARE(hook.calls, 3);
        settle();
        QCOMPARE(hook.calls, 3);
    }

    // Two timeouts due at once: whichever fires first frees the other, and itself.
    void timeoutFreedWhileDispatching()
    {
        Hook first;
        Hook second;
        Owned a{api()};
        Owned b{api()};
        const auto freeBoth = [&] {
            if (a.timeout)
                api()->timeout_free(std::exchange(a.timeout, nullptr));
            if (b.timeout)
                api()->timeout_free(std::exchange(b.timeout, nullptr));
        };
        first.action = freeBoth;
        second.action = freeBoth;
        // One time for both, already reached when the loop next runs, so they fall due together.
        const struct timeval now = inMs(0);
        a.timeout = api()->timeout_new(api(), &now, onTimeout, &first);
        b.timeout = api()->timeout_new(api(), &now, onTimeout, &second);
        QTRY_COMPARE(first.calls + second.calls, 1);
        settle();
        QCOMPARE(first.calls + second.calls, 1);
    }

    // A ready watch and a due timeout in the same round: whichever is called first frees both.
    void watchAndTimeoutFreeEachOther()
    {
        SocketPair pair;
        Hook watched;
        Hook timed;
        Owned owned{api()};
        // Either callback frees a handle of the other kind, so a watch call must be able to cancel
        // a due timeout, and a timeout call a ready watch.
        const auto freeBoth = [&] {
            if (owned.watch)
                api()->watch_free(std::exchange(owned.watch, nullptr));
            if (owned.timeout)
                api()->timeout_free(std::exchange(owned.timeout, nullptr));
        };
        watched.action = freeBoth;
        timed.action = freeBoth;
        const struct timeval now = inMs(0);
        owned.timeout = api()->timeout_new(api(), &now, onTimeout, &timed);
        owned.watch = api()->watch_new(api(), pair.fd[0], AVAHI_WATCH_OUT, onWatch, &watched);
        QTRY_COMPARE(watched.calls + timed.calls, 1);
        settle();
        QCOMPARE(watched.calls + timed.calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestAvahiQtPoll)
#include "tst_avahi_qt_poll.moc"
