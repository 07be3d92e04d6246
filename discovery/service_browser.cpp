#include "discovery/service_browser.h"

#include "discovery/announced_tls.h"
#include "discovery/service_check.h"
#include "discovery/service_type.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

namespace {
int clientCount(AvahiStringList* txt)
{
    AvahiStringList* entry = avahi_string_list_find(txt, ServiceType::ClientsKey);
    char* value = nullptr;
    if (!entry || avahi_string_list_get_pair(entry, nullptr, &value, nullptr) != 0 || !value)
        return -1;
    bool ok = false;
    const int count = QByteArray(value).toInt(&ok);
    avahi_free(value);
    return ok && count >= 0 ? count : -1;
}

// The value of a TXT entry "key=value"; empty when there is none.
QByteArray txtValue(AvahiStringList* txt, const char* key)
{
    AvahiStringList* entry = avahi_string_list_find(txt, key);
    char* value = nullptr;
    if (!entry || avahi_string_list_get_pair(entry, nullptr, &value, nullptr) != 0 || !value)
        return {};
    QByteArray bytes(value);
    avahi_free(value);
    return bytes;
}

// An IPv6 link-local address only connects with the interface it was found on.
QString addressText(const AvahiAddress& address, int interface)
{
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, &address);
    QString result = QString::fromLatin1(text);
    char name[IF_NAMESIZE] = {};
    if (address.proto == AVAHI_PROTO_INET6 && result.startsWith(QLatin1String("fe80:")) &&
        if_indextoname(unsigned(interface), name))
        result += QLatin1Char('%') + QString::fromLatin1(name);
    return result;
}
} // namespace

ServiceBrowser::ServiceBrowser(QObject* parent) : QObject(parent)
{
    m_retry.setSingleShot(true);
    m_retry.setInterval(RetryMs);
    connect(&m_retry, &QTimer::timeout, this, &ServiceBrowser::connectToDaemon);
}

ServiceBrowser::~ServiceBrowser()
{
    // The client frees its browser and resolvers with it.
    if (m_client)
        avahi_client_free(m_client);
}

bool ServiceBrowser::Start(Daemon daemon)
{
    m_daemon = daemon;
    return connectToDaemon();
}

bool ServiceBrowser::connectToDaemon()
{
    int error = 0;
    // Awaited, a missing daemon leaves the client waiting for one to appear on the bus.
    m_client = avahi_client_new(
        m_poll.api(), m_daemon == Daemon::Awaited ? AVAHI_CLIENT_NO_FAIL : AvahiClientFlags(0),
        [](AvahiClient* client, AvahiClientState state, void* userdata) {
            onClientState(client, int(state), userdata);
        },
        this, &error);
    if (!m_client) {
        m_error = QString::fromUtf8(avahi_strerror(error));
        // No system bus at all: tried again now and then.
        if (m_daemon == Daemon::Awaited)
            m_retry.start();
        return false;
    }
    return m_daemon == Daemon::Awaited || m_browser;
}

void ServiceBrowser::onClientState(AvahiClient* client, int state, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    if (AvahiClientState(state) == AVAHI_CLIENT_S_RUNNING && !self->m_browser) {
        // The first call comes from inside avahi_client_new, before it has returned the client.
        self->m_client = client;
        self->browse();
        return;
    }
    if (AvahiClientState(state) != AVAHI_CLIENT_FAILURE)
        return;
    // The daemon went away: nothing it found can be trusted any more.
    self->m_error = QString::fromUtf8(avahi_strerror(avahi_client_errno(client)));
    QStringList names;
    for (const auto& [name, candidate] : self->m_candidates)
        names.append(name);
    for (const QString& name : names)
        self->forget(name);
    if (self->m_daemon != Daemon::Awaited)
        return;
    // Freed later: this call comes from inside the client.
    QMetaObject::invokeMethod(
        self,
        [self] {
            self->m_browser = nullptr; // freed with its client
            if (self->m_client)
                avahi_client_free(std::exchange(self->m_client, nullptr));
            self->connectToDaemon();
        },
        Qt::QueuedConnection);
}

void ServiceBrowser::browse()
{
    m_browser = avahi_service_browser_new(
        m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, ServiceType::Name, nullptr,
        AvahiLookupFlags(0),
        [](AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
           AvahiBrowserEvent event, const char* name, const char*, const char* domain,
           AvahiLookupResultFlags, void* userdata) {
            onBrowse(browser, interface, protocol, int(event), name, domain, userdata);
        },
        this);
    if (!m_browser)
        m_error = QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client)));
}

void ServiceBrowser::onBrowse(AvahiServiceBrowser*, int interface, int protocol, int event,
                              const char* name, const char* domain, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    switch (AvahiBrowserEvent(event)) {
    case AVAHI_BROWSER_NEW: {
        Candidate& candidate = self->m_candidates[QString::fromUtf8(name)];
        candidate.instances.push_back({interface, protocol, QByteArray(domain)});
        // Seen over IPv4 after IPv6: asked again there, for the address that needs no
        // interface to connect.
        if (candidate.resolver && protocol == AVAHI_PROTO_INET && !candidate.overIPv4)
            avahi_service_resolver_free(std::exchange(candidate.resolver, nullptr));
        if (!candidate.resolver && !candidate.check)
            self->resolve(QString::fromUtf8(name), candidate);
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        const auto found = self->m_candidates.find(QString::fromUtf8(name));
        if (found == self->m_candidates.end())
            break;
        std::erase_if(found->second.instances, [&](const Instance& instance) {
            return instance.interface == interface && instance.protocol == protocol &&
                   instance.domain == domain;
        });
        if (found->second.instances.empty())
            self->forget(found->first);
        break;
    }
    case AVAHI_BROWSER_ALL_FOR_NOW:
        emit self->AllForNow();
        break;
    case AVAHI_BROWSER_CACHE_EXHAUSTED:
    case AVAHI_BROWSER_FAILURE:
        break;
    }
}

void ServiceBrowser::ResolveAll()
{
    for (auto& [name, candidate] : m_candidates)
        if (!candidate.resolver && !candidate.check)
            resolve(name, candidate);
}

int ServiceBrowser::PendingResolves() const
{
    return int(std::count_if(m_candidates.begin(), m_candidates.end(), [](const auto& entry) {
        return entry.second.resolver || entry.second.check;
    }));
}

void ServiceBrowser::resolve(const QString& name, Candidate& candidate)
{
    // Each stack gives its own addresses; IPv4 is preferred where the service was seen on it.
    const auto v4 = std::find_if(
        candidate.instances.begin(), candidate.instances.end(),
        [](const Instance& instance) { return instance.protocol == AVAHI_PROTO_INET; });
    const Instance& chosen = v4 != candidate.instances.end() ? *v4 : candidate.instances.front();
    candidate.resolver = avahi_service_resolver_new(
        m_client, chosen.interface, chosen.protocol, name.toUtf8().constData(), ServiceType::Name,
        chosen.domain.constData(), chosen.protocol, AvahiLookupFlags(0),
        [](AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
           AvahiResolverEvent event, const char* name, const char*, const char* domain,
           const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
           AvahiLookupResultFlags, void* userdata) {
            onResolve(resolver, interface, protocol, int(event), name, domain, host, address, port,
                      txt, userdata);
        },
        this);
    candidate.overIPv4 = chosen.protocol == AVAHI_PROTO_INET;
}

void ServiceBrowser::onResolve(AvahiServiceResolver* resolver, int interface, int, int event,
                               const char* name, const char* domain, const char* host,
                               const void* address, quint16 port, void* txt, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    const QString key = QString::fromUtf8(name);
    const auto found = self->m_candidates.find(key);
    const bool current = found != self->m_candidates.end() && found->second.resolver == resolver;
    if (current)
        found->second.resolver = nullptr;
    avahi_service_resolver_free(resolver);
    if (!current)
        return;
    if (AvahiResolverEvent(event) != AVAHI_RESOLVER_FOUND) {
        // Kept as a candidate, tried again on the next ResolveAll; offered only once it answers.
        emit self->Lost(key);
        return;
    }
    Candidate& candidate = found->second;
    FoundServer& server = candidate.resolved;
    server.name = key;
    server.host = QString::fromUtf8(host);
    server.address = addressText(*static_cast<const AvahiAddress*>(address), interface);
    server.port = port;
    server.clients = clientCount(static_cast<AvahiStringList*>(txt));
    server.tlsPort =
        AnnouncedTlsPort(txtValue(static_cast<AvahiStringList*>(txt), ServiceType::TlsPortKey));
    server.keyCode =
        AnnouncedKeyCode(txtValue(static_cast<AvahiStringList*>(txt), ServiceType::KeyCodeKey));
    candidate.check = new ServiceCheck(server.address, QByteArray(name), ServiceType::Name,
                                       QByteArray(domain), self);
    connect(candidate.check, &ServiceCheck::Finished, self,
            [self, key](bool answered) { self->checked(key, answered); });
    candidate.check->Start();
}

void ServiceBrowser::checked(const QString& name, bool answered)
{
    const auto found = m_candidates.find(name);
    if (found == m_candidates.end())
        return;
    // Finished is being emitted by it: it goes once that is over.
    std::exchange(found->second.check, nullptr)->deleteLater();
    if (answered)
        emit Resolved(found->second.resolved);
    else
        emit Lost(name);
}

void ServiceBrowser::forget(const QString& name)
{
    const auto found = m_candidates.find(name);
    if (found == m_candidates.end())
        return;
    if (found->second.resolver)
        avahi_service_resolver_free(found->second.resolver);
    delete found->second.check;
    m_candidates.erase(found);
    emit Lost(name);
}
