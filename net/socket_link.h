#pragma once

#include "net/socket_control.h"
#include "net/uv_loop.h"

#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <uv.h>

namespace SocketDetail {

// One libuv TCP handle. It outlives its owner whenever libuv still needs it: uv_close is
// asynchronous, and text still queued is let out before the connection closes.
struct Link final : UvOwned {
    static Link* open(SocketControl* owner, unsigned family, int& error)
    {
        auto* link = new Link(owner);
        error = uv_tcp_init_ex(UvLoop::instance().loop(), &link->tcp, family);
        if (error < 0) {
            delete link;
            return nullptr;
        }
        // Every handle's data is its UvOwned, so that exit can close whatever is left.
        link->tcp.data = static_cast<UvOwned*>(link);
        return link;
    }

    static Link* from(void* data) { return static_cast<Link*>(static_cast<UvOwned*>(data)); }

    uv_handle_t* handle() { return reinterpret_cast<uv_handle_t*>(&tcp); }
    uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(&tcp); }

    void closeNow() override
    {
        owner = nullptr;
        if (closing)
            return;
        closing = true;
        uv_close(handle(), onClosed);
    }

    // Closes with a reset, so that neither this process nor the system keeps the text queued
    // for a peer that stopped reading.
    void resetNow()
    {
        owner = nullptr;
        if (closing)
            return;
        closing = true;
        uv_read_stop(stream());
        if (uv_tcp_close_reset(&tcp, onClosed) != 0)
            uv_close(handle(), onClosed);
    }

    static void onClosed(uv_handle_t* closed)
    {
        auto* link = from(closed->data);
        if (link->flushing)
            UvLoop::instance().flushEnded();
        delete link;
    }

    // The owner lets go of the connection; what it queued still goes out first.
    void release()
    {
        owner = nullptr;
        uv_read_stop(stream());
        if (uv_stream_get_write_queue_size(stream()) > 0 && uv_is_writable(stream()) &&
            shutDownThenClose()) {
            flushing = true;
            UvLoop::instance().flushStarted();
            return;
        }
        closeNow();
    }

    // Requests are allocated only when used: most connections never need either.
    bool shutDownThenClose()
    {
        auto* request = new uv_shutdown_t{};
        request->data = tcp.data;
        const int error = uv_shutdown(request, stream(), [](uv_shutdown_t* done, int) {
            Link* link = from(done->data);
            delete done;
            link->closeNow();
        });
        if (error < 0)
            delete request;
        return error == 0;
    }

    int connectTo(const sockaddr* address)
    {
        auto* request = new uv_connect_t{};
        request->data = tcp.data;
        const int error = uv_tcp_connect(request, &tcp, address, onConnect);
        if (error < 0)
            delete request;
        return error;
    }

    static void onConnect(uv_connect_t* request, int status)
    {
        auto* link = from(request->data);
        delete request;
        if (link->owner && status != UV_ECANCELED)
            link->owner->onAttemptDone(link, status);
    }

    static void onConnection(uv_stream_t* server, int status)
    {
        auto* link = from(server->data);
        if (link->owner)
            link->owner->onIncomingConnection(link, status);
    }

    static void allocate(uv_handle_t*, size_t, uv_buf_t* buffer)
    {
        // One thread, and the bytes are decoded before the read callback returns.
        static char shared[64 * 1024];
        *buffer = uv_buf_init(shared, sizeof shared);
    }

    static void onRead(uv_stream_t* stream, ssize_t length, const uv_buf_t* buffer)
    {
        auto* link = from(stream->data);
        if (!link->owner)
            return;
        if (length > 0)
            link->owner->onReceived(buffer->base, length);
        else if (length == UV_EOF || length == UV_ECONNRESET)
            link->owner->onPeerGone(length == UV_ECONNRESET);
        else if (length < 0)
            link->owner->onFailed(int(length));
    }

    // libuv's keepalive call sets only the idle time, and leaves the probes 1 s apart and ten
    // of them: the rest is set on the descriptor.
    int detectDeadPeer()
    {
        int error = uv_tcp_keepalive(&tcp, 1, SocketControl::KeepAliveIdleSeconds);
        uv_os_fd_t fd = -1;
        if (error == 0)
            error = uv_fileno(handle(), &fd);
        const auto set = [&error, fd](int option, int value) {
            if (error == 0 && setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value) != 0)
                error = uv_translate_sys_error(errno);
        };
        set(TCP_KEEPINTVL, SocketControl::KeepAliveIntervalSeconds);
        set(TCP_KEEPCNT, SocketControl::KeepAliveProbes);
        set(TCP_USER_TIMEOUT, SocketControl::UserTimeoutMs);
        return error;
    }

    int startReading()
    {
        int error = uv_tcp_nodelay(&tcp, 1);
        if (error == 0)
            error = detectDeadPeer();
        if (error == 0)
            error = uv_read_start(stream(), allocate, onRead);
        return error;
    }

    int resumeReading() { return uv_read_start(stream(), allocate, onRead); }

    PeerHost peerHost() const
    {
        sockaddr_storage address{};
        int length = sizeof address;
        if (uv_tcp_getpeername(&tcp, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return {};
        return PeerHost::of(reinterpret_cast<const sockaddr*>(&address));
    }

    uv_tcp_t tcp{};
    SocketControl* owner;
    bool closing = false;
    bool flushing = false;

private:
    explicit Link(SocketControl* owner) : owner(owner) {}
};

} // namespace SocketDetail
