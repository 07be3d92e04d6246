#include "discovery/avahi_qt_poll.h"

#include <QSocketNotifier>
#include <QTimerEvent>
#include <algorithm>
#include <limits>
#include <memory>
#include <poll.h>
#include <sys/time.h>

struct AvahiWatch {
    int fd;
    AvahiWatchEvent wanted;
    AvahiWatchEvent happened;
    AvahiWatchCallback callback;
    void* userdata;
    std::unique_ptr<QSocketNotifier> reading;
    std::unique_ptr<QSocketNotifier> writing;
};

struct AvahiTimeout {
    AvahiQtPoll* poll;
    AvahiTimeoutCallback callback;
    void* userdata;
    int timerId;
};

namespace {
AvahiQtPoll* owner(const AvahiPoll* api)
{
    return static_cast<AvahiQtPoll*>(api->userdata);
}

// A notifier may be the one whose signal is being delivered: it is silenced now and goes once
// the delivery is over.
void retire(std::unique_ptr<QSocketNotifier>& notifier)
{
    notifier->setEnabled(false);
    notifier->disconnect();
    notifier.release()->deleteLater();
}

// What the descriptor reports now, among what the watch asked for; errors and hang-ups are
// always reported, as poll(2) does.
void dispatch(AvahiWatch* watch)
{
    pollfd ready{watch->fd, short(watch->wanted), 0};
    if (::poll(&ready, 1, 0) != 1 || ready.revents == 0)
        return;
    watch->happened = AvahiWatchEvent(ready.revents);
    // The callback may free the watch: nothing touches it afterwards.
    watch->callback(watch, watch->fd, watch->happened, watch->userdata);
}

void enable(AvahiWatch* watch)
{
    // Errors and hang-ups make a descriptor readable, so a watch for them alone reads too.
    const bool read = watch->wanted & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP);
    watch->reading->setEnabled(read);
    watch->writing->setEnabled(watch->wanted & AVAHI_WATCH_OUT);
}

int millisecondsUntil(const struct timeval& when)
{
    struct timeval now {};
    gettimeofday(&now, nullptr);
    const qint64 ms = (qint64(when.tv_sec) - now.tv_sec) * 1000 +
                      (qint64(when.tv_usec) - now.tv_usec + 999) / 1000;
    return int(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max()));
}
} // namespace

AvahiQtPoll::AvahiQtPoll(QObject* parent) : QObject(parent)
{
    m_api.userdata = this;
    m_api.watch_new = &AvahiQtPoll::watchNew;
    m_api.watch_update = &AvahiQtPoll::watchUpdate;
    m_api.watch_get_events = &AvahiQtPoll::watchGetEvents;
    m_api.watch_free = &AvahiQtPoll::watchFree;
    m_api.timeout_new = &AvahiQtPoll::timeoutNew;
    m_api.timeout_update = &AvahiQtPoll::timeoutUpdate;
    m_api.timeout_free = &AvahiQtPoll::timeoutFree;
}

// Avahi's objects free their watches and timeouts before the poll goes; a timer still running
// here would only be a leak, not a call into freed memory.
AvahiQtPoll::~AvahiQtPoll() = default;

AvahiWatch* AvahiQtPoll::watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                  AvahiWatchCallback callback, void* userdata)
{
    auto* watch = new AvahiWatch{fd, events, AvahiWatchEvent(0), callback, userdata, {}, {}};
    // Owned by the watch alone; the poll is the context that ends the connections with it.
    watch->reading = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    watch->writing = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    for (QSocketNotifier* notifier : {watch->reading.get(), watch->writing.get()})
        QObject::connect(notifier, &QSocketNotifier::activated, owner(api),
                         [watch] { dispatch(watch); });
    enable(watch);
    return watch;
}

void AvahiQtPoll::watchUpdate(AvahiWatch* watch, AvahiWatchEvent events)
{
    watch->wanted = events;
    enable(watch);
}

AvahiWatchEvent AvahiQtPoll::watchGetEvents(AvahiWatch* watch)
{
    return watch->happened;
}

void AvahiQtPoll::watchFree(AvahiWatch* watch)
{
    retire(watch->reading);
    retire(watch->writing);
    delete watch;
}

AvahiTimeout* AvahiQtPoll::timeoutNew(const AvahiPoll* api, const struct timeval* when,
                                      AvahiTimeoutCallback callback, void* userdata)
{
    auto* timeout = new AvahiTimeout{owner(api), callback, userdata, 0};
    timeout->poll->arm(timeout, when);
    return timeout;
}

void AvahiQtPoll::timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when)
{
    timeout->poll->disarm(timeout);
    timeout->poll->arm(timeout, when);
}

void AvahiQtPoll::timeoutFree(AvahiTimeout* timeout)
{
    timeout->poll->disarm(timeout);
    delete timeout;
}

void AvahiQtPoll::arm(AvahiTimeout* timeout, const struct timeval* when)
{
    if (!when)
        return;
    timeout->timerId = startTimer(millisecondsUntil(*when), Qt::PreciseTimer);
    if (timeout->timerId != 0)
        m_timers[timeout->timerId] = timeout;
}

void AvahiQtPoll::disarm(AvahiTimeout* timeout)
{
    if (timeout->timerId == 0)
        return;
    killTimer(timeout->timerId);
    m_timers.erase(timeout->timerId);
    timeout->timerId = 0;
}

void AvahiQtPoll::timerEvent(QTimerEvent* event)
{
    // A timer killed by an earlier callback of this round is no longer in the map.
    const auto found = m_timers.find(event->timerId());
    if (found == m_timers.end())
        return;
    AvahiTimeout* timeout = found->second;
    // One shot: the callback re-arms it with timeout_update if it wants another.
    disarm(timeout);
    timeout->callback(timeout, timeout->userdata);
}
