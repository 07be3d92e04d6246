#pragma once

#include <QObject>
#include <uv.h>

class QSocketNotifier;

// Something that owns libuv handles and can be told to close them now, at process exit.
class UvOwned {
public:
    virtual ~UvOwned() = default;
    virtual void closeNow() = 0;
};

// The process's one libuv loop, driven from the Qt event loop: one notifier watches libuv's
// backend descriptor, so Qt polls a handful of descriptors whatever the number of connections.
class UvLoop : public QObject {
    Q_OBJECT
public:
    static UvLoop& instance();

    uv_loop_t* loop() { return &m_loop; }
    // Write and close callbacks only run on the next uv_run, and finishing a write does not wake
    // the backend descriptor: every call into libuv from Qt code is followed by this.
    void scheduleRun();
    // How many times the loop has been run; lets a test see that an idle loop stays idle.
    quint64 wakeCount() const { return m_wakes; }
    // Connections that are letting queued text go out before they close; exit waits for them.
    void flushStarted() { ++m_flushing; }
    void flushEnded() { --m_flushing; }

private:
    UvLoop();
    ~UvLoop() override;
    void run();
    template <typename Done> void runUntil(qint64 deadlineMs, Done done);
    static void shutDown();

    uv_loop_t m_loop{};
    uv_async_t m_keepAlive{}; // a loop with nothing active is never polled, and Qt would then spin
    QSocketNotifier* m_notifier = nullptr;
    bool m_runQueued = false;
    bool m_running = false;
    quint64 m_wakes = 0;
    int m_flushing = 0;
};
