#pragma once

#include <QObject>
#include <avahi-common/watch.h>
#include <unordered_map>

// Avahi's main-loop interface served by the Qt event loop on this thread: a watch is a pair of
// socket notifiers, a timeout a Qt timer. Nothing polls on its own or blocks; a watch or
// timeout freed from inside a callback, its own or another's, is never called again.
class AvahiQtPoll : public QObject {
    Q_OBJECT
public:
    explicit AvahiQtPoll(QObject* parent = nullptr);
    ~AvahiQtPoll() override;

    const AvahiPoll* api() const { return &m_api; }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    static AvahiWatch* watchNew(const AvahiPoll* api, int fd, AvahiWatchEvent events,
                                AvahiWatchCallback callback, void* userdata);
    static void watchUpdate(AvahiWatch* watch, AvahiWatchEvent events);
    static AvahiWatchEvent watchGetEvents(AvahiWatch* watch);
    static void watchFree(AvahiWatch* watch);
    static AvahiTimeout* timeoutNew(const AvahiPoll* api, const struct timeval* when,
                                    AvahiTimeoutCallback callback, void* userdata);
    static void timeoutUpdate(AvahiTimeout* timeout, const struct timeval* when);
    static void timeoutFree(AvahiTimeout* timeout);

    void arm(AvahiTimeout* timeout, const struct timeval* when);
    void disarm(AvahiTimeout* timeout);

    AvahiPoll m_api{};
    std::unordered_map<int, AvahiTimeout*> m_timers; // Qt timer id to the timeout it serves
};
