/*
 * Runs libuv inside Qt's event loop on one thread. Activity on the backend descriptor and calls to
 * scheduleRun both end in run(), which makes one non-blocking pass. The loop is created on first
 * use and torn down by a Qt post routine, which gives queued text a limited time to leave.
 */
#include "net/uv_loop.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <csignal>
#include <poll.h>

namespace {
UvLoop* theLoop = nullptr;

constexpr qint64 FlushAtExitMs = 2000;
constexpr qint64 CloseAtExitMs = 1000;

} // namespace

UvLoop& UvLoop::instance()
{
    if (!theLoop) {
        theLoop = new UvLoop;
        qAddPostRoutine(&UvLoop::shutDown);
    }
    return *theLoop;
}

UvLoop::UvLoop()
{
    // libuv writes with write(), so a peer that reset would kill the process with SIGPIPE;
    // ignored, the write fails with EPIPE and the peer is reported gone.
    std::signal(SIGPIPE, SIG_IGN);
    uv_loop_init(&m_loop);
    uv_async_init(&m_loop, &m_keepAlive, nullptr);
    m_notifier = new QSocketNotifier(uv_backend_fd(&m_loop), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &UvLoop::run);
}

UvLoop::~UvLoop()
{
    delete m_notifier;
    // Let queued text reach the peers first, then close whatever is still open.
    runUntil(QDeadlineTimer(FlushAtExitMs).deadline(), [this] { return m_flushing == 0; });
    uv_walk(
        &m_loop,
        [](uv_handle_t* handle, void*) {
            // m_keepAlive has no data and is closed separately below.
            if (handle->data && !uv_is_closing(handle))
                static_cast<UvOwned*>(handle->data)->closeNow();
        },
        nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&m_keepAlive), nullptr);
    runUntil(QDeadlineTimer(CloseAtExitMs).deadline(), [this] { return !uv_loop_alive(&m_loop); });
    uv_loop_close(&m_loop);
}

void UvLoop::shutDown()
{
    // Close callbacks call instance() while the destructor runs, so theLoop is cleared only
    // afterwards; cleared earlier, they would create a second loop.
    delete theLoop;
    theLoop = nullptr;
}

void UvLoop::scheduleRun()
{
    // Many calls before the next pass share one queued run.
    if (m_runQueued)
        return;
    m_runQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_runQueued = false;
            run();
        },
        Qt::QueuedConnection);
}

void UvLoop::run()
{
    // uv_run must not be entered again from one of its own callbacks.
    if (m_running)
        return;
    m_running = true;
    ++m_wakes;
    uv_run(&m_loop, UV_RUN_NOWAIT);
    m_running = false;
}

template <typename Done> void UvLoop::runUntil(qint64 deadlineMs, Done done)
{
    pollfd backend{uv_backend_fd(&m_loop), POLLIN, 0};
    uv_run(&m_loop, UV_RUN_NOWAIT);
    while (!done() && QDeadlineTimer::current().deadline() < deadlineMs) {
        ::poll(&backend, 1, 10);
        uv_run(&m_loop, UV_RUN_NOWAIT);
    }
}
