#pragma once

#include "net/socket_link.h"

#include <vector>

namespace SocketDetail {

struct Resolve {
    explicit Resolve(SocketControl* owner) : owner(owner) { request.data = this; }

    static void onDone(uv_getaddrinfo_t* request, int status, addrinfo* addresses)
    {
        auto* self = static_cast<Resolve*>(request->data);
        SocketControl* owner = self->owner;
        delete self;
        if (owner) {
            owner->m_resolve = nullptr;
            owner->onResolved(status, addresses);
        } else {
            uv_freeaddrinfo(addresses);
        }
    }

    uv_getaddrinfo_t request{};
    SocketControl* owner;
};

// The attempts of one Connect: the addresses still to try, and those being tried.
struct Dialer {
    std::vector<sockaddr_storage> addresses;
    size_t next = 0;
    std::vector<Link*> attempts;
    quint64 step = 0; // which head-start timer is the current one
    int lastError = UV_EAI_NONAME;

    ~Dialer()
    {
        for (Link* attempt : attempts)
            attempt->closeNow();
    }
};

} // namespace SocketDetail
