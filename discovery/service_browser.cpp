/*
 * Turns Avahi's browse events into servers offered through Resolved and withdrawn through Lost. A
 * service seen becomes a candidate under its name, waits in the queue, is resolved to an address,
 * counted against that address and then checked with its host before it is offered. One slot of
 * m_inFlight is held from the start of a resolve to the end of its check, so every way out of that
 * path must give it back exactly once; startResolves then fills it from the queue. When the daemon
 * fails, all candidates are forgotten and, if it is awaited, a new client starts over.
 */
#include "discovery/service_browser.h"

#include "discovery/announced_tls.h"
#include "discovery/service_check.h"
#include "discovery/service_name.h"
#include "discovery/service_type.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <net/if.h>

namespace {
// A missing entry, one without a value, text that is no number and a negative number all give -1:
// "12" gives 12, while "abc" and "-3" give -1. avahi_string_list_get_pair allocates the value,
// which must go back through avahi_free.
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
    // Found on eth0, fe80::1 becomes "fe80::1%eth0". When the index no longer has a name, the
    // address is left bare.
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
    // With a daemon already running, the callback has called browse from inside avahi_client_new,
    // so for a required daemon the browser tells here whether the start worked. An awaited one may
    // have none yet.
    return m_daemon == Daemon::Awaited || m_browser;
}

void ServiceBrowser::onClientState(AvahiClient* client, int state, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    // One client can report running more than once, for instance after the host's name was settled
    // anew; the browser it has is then kept.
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
    // Emptied first: forget calls startResolves, which would otherwise open resolves on the failed
    // client.
    while (self->m_queue.Pop()) {
    }
    // The names are copied because forget erases from the map being walked.
    std::vector<QByteArray> names;
    for (const auto& [name, candidate] : self->m_candidates)
        names.push_back(name);
    for (const QByteArray& name : names)
        self->forget(name);
    if (self->m_daemon != Daemon::Awaited)
        return;
    // Freed later: this call comes from inside the client.
    QMetaObject::invokeMethod(
        self,
        [self] {
            // Left set, it would keep onClientState from browsing with the new client.
            self->m_browser = nullptr; // freed with its client
            if (self->m_client)
                avahi_client_free(std::exchange(self->m_client, nullptr));
            self->connectToDaemon();
        },
        Qt::QueuedConnection);
}

void ServiceBrowser::browse()
{
    // All interfaces and both protocols are browsed, so a service is reported once for each pair
    // it is seen on; onBrowse gathers these under one name.
    m_browser = avahi_service_browser_new(
        m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, ServiceType::Name, nullptr,
        AvahiLookupFlags(0),
        [](AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
           AvahiBrowserEvent event, const char* name, const char*, const char* domain,
           AvahiLookupResultFlags flags, void* userdata) {
            onBrowse(browser, interface, protocol, int(event), name, domain, int(flags), userdata);
        },
        this);
    if (!m_browser)
        m_error = QString::fromUtf8(avahi_strerror(avahi_client_errno(m_client)));
}

void ServiceBrowser::onBrowse(AvahiServiceBrowser*, int interface, int protocol, int event,
                              const char* name, const char* domain, int flags, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    switch (AvahiBrowserEvent(event)) {
    case AVAHI_BROWSER_NEW: {
        const QByteArray key(name);
        // Makes the candidate on first sight; further reports of the same name add an instance to
        // it.
        Candidate& candidate = self->m_candidates[key];
        candidate.shownName = ShownServiceName(key);
        candidate.instances.push_back({interface, protocol, QByteArray(domain)});
        candidate.local = candidate.local || (flags & AVAHI_LOOKUP_RESULT_LOCAL);
        // Seen over IPv4 after IPv6: asked again there, for the address that needs no
        // interface to connect.
        if (candidate.resolver && protocol == AVAHI_PROTO_INET && !candidate.overIPv4) {
            // The slot already held in m_inFlight passes to the new resolver, so the count is not
            // touched here.
            avahi_service_resolver_free(std::exchange(candidate.resolver, nullptr));
            self->resolve(key, candidate);
        } else if (!candidate.resolver && !candidate.check) {
            // Also reached by a candidate resolved earlier and now seen on another interface or
            // protocol: it is resolved anew.
            self->queue(key, candidate);
            self->startResolves();
        } else if (candidate.check && protocol == AVAHI_PROTO_INET && !candidate.overIPv4) {
            // Under many announcements the IPv4 one may come only once the IPv6 one resolved.
            candidate.resolveAgain = true;
        }
        break;
    }
    case AVAHI_BROWSER_REMOVE: {
        const auto found = self->m_candidates.find(QByteArray(name));
        if (found == self->m_candidates.end())
            break;
        // Only the instance that went is dropped; the service stays a candidate while another
        // interface or protocol still has it.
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
            queue(name, candidate);
    // Started after the loop, so that the free slots are given out by tier and turn over all
    // candidates, not by the order of the map.
    startResolves();
}

int ServiceBrowser::PendingResolves() const
{
    // A name leaves the queue as its slot is taken, so the sum holds: of 100 names queued with
    // nothing open, 32 go in flight and 68 wait, still 100.
    return int(m_queue.Size()) + m_inFlight;
}

void ServiceBrowser::queue(const QByteArray& name, const Candidate& candidate)
{
    using Tier = ResolveQueue::Tier;
    // The first that holds decides: a crowded candidate of this machine still goes first, and one
    // that answered before keeps its tier among the known.
    m_queue.Push(name, candidate.local     ? Tier::Local
                       : candidate.known   ? Tier::Known
                       : candidate.crowded ? Tier::Crowded
                                           : Tier::Other);
}

void ServiceBrowser::startResolves()
{
    while (m_client && m_inFlight < MaxInFlight) {
        const std::optional<QByteArray> name = m_queue.Pop();
        if (!name)
            return;
        const auto found = m_candidates.find(*name);
        if (found != m_candidates.end()) {
            // Taken before the call, because resolve gives the slot back itself when no resolver
            // can be made; the loop then goes on to the next name.
            ++m_inFlight;
            resolve(found->first, found->second);
        }
    }
}

// Counted in m_inFlight by the caller, and until the resolve and the check after it are over.
void ServiceBrowser::resolve(const QByteArray& name, Candidate& candidate)
{
    // Each stack gives its own addresses; IPv4 is preferred where the service was seen on it.
    const auto v4 = std::find_if(
        candidate.instances.begin(), candidate.instances.end(),
        [](const Instance& instance) { return instance.protocol == AVAHI_PROTO_INET; });
    // There is a front to take: an instance is added before any resolve, and a candidate that
    // loses its last one is forgotten.
    const Instance& chosen = v4 != candidate.instances.end() ? *v4 : candidate.instances.front();
    candidate.resolver = avahi_service_resolver_new(
        m_client, chosen.interface, chosen.protocol, name.constData(), ServiceType::Name,
        chosen.domain.constData(), chosen.protocol, AvahiLookupFlags(0),
        [](AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
           AvahiResolverEvent event, const char* name, const char*, const char* domain,
           const char* host, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
           AvahiLookupResultFlags, void* userdata) {
            onResolve(resolver, interface, protocol, int(event), name, domain, host, address, port,
                      txt, userdata);
        },
        this);
    // onBrowse reads this to tell whether a later IPv4 report calls for another resolve.
    candidate.overIPv4 = chosen.protocol == AVAHI_PROTO_INET;
    if (!candidate.resolver) {
        // The daemon refused it: tried again on the next ResolveAll.
        --m_inFlight;
        // Queued, so that those who handle Lost run only after the callers are done with their
        // reference to the candidate.
        QMetaObject::invokeMethod(
            this, [this, shown = candidate.shownName] { emit Lost(shown); }, Qt::QueuedConnection);
    }
}

void ServiceBrowser::onResolve(AvahiServiceResolver* resolver, int interface, int, int event,
                               const char* name, const char* domain, const char* host,
                               const void* address, quint16 port, void* txt, void* userdata)
{
    auto* self = static_cast<ServiceBrowser*>(userdata);
    const QByteArray key(name);
    const auto found = self->m_candidates.find(key);
    // Only the resolver the candidate holds now may answer for it. Any other is freed without
    // touching m_inFlight.
    const bool current = found != self->m_candidates.end() && found->second.resolver == resolver;
    if (current)
        found->second.resolver = nullptr;
    // The first event is enough: the resolver is freed instead of being left to report later
    // changes.
    avahi_service_resolver_free(resolver);
    if (!current)
        return;
    Candidate& candidate = found->second;
    if (AvahiResolverEvent(event) != AVAHI_RESOLVER_FOUND) {
        // Kept as a candidate, tried again on the next ResolveAll; offered only once it answers.
        --self->m_inFlight;
        // The address loses this entry, which makes room there for another service.
        self->uncount(candidate);
        emit self->Lost(candidate.shownName);
        self->startResolves();
        return;
    }
    // Kept in the candidate and not sent out yet: checked emits it once the host has answered.
    FoundServer& server = candidate.resolved;
    server.name = candidate.shownName;
    server.host = ShownServiceName(QByteArray(host));
    server.address = addressText(*static_cast<const AvahiAddress*>(address), interface);
    server.port = port;
    server.clients = clientCount(static_cast<AvahiStringList*>(txt));
    server.tlsPort =
        AnnouncedTlsPort(txtValue(static_cast<AvahiStringList*>(txt), ServiceType::TlsPortKey));
    server.keyCode =
        AnnouncedKeyCode(txtValue(static_cast<AvahiStringList*>(txt), ServiceType::KeyCodeKey));
    // A refusal ends the path before any check, so the slot is given back here; otherwise it
    // passes on to the check.
    if (!self->countAt(candidate, server.address)) {
        --self->m_inFlight;
        emit self->Lost(candidate.shownName);
        self->startResolves();
        return;
    }
    candidate.check =
        new ServiceCheck(server.address, key, ServiceType::Name, QByteArray(domain), self);
    // The name is captured by value and looked up again in checked, so no reference to the
    // candidate has to outlast this call.
    connect(candidate.check, &ServiceCheck::Finished, self,
            [self, key](bool answered) { self->checked(key, answered); });
    candidate.check->Start();
}

// Whether the candidate may be one of the address's entries; it then is, until uncounted.
bool ServiceBrowser::countAt(Candidate& candidate, const QString& address)
{
    // Resolved again at the same address, it is already counted and must not take a second place.
    if (candidate.countedAt == address)
        return true;
    uncount(candidate);
    int& entries = m_entriesAt[address];
    // With a limit of 8, a candidate that finds seven entries becomes the eighth, and one that
    // finds eight is refused. The flag is worked out anew each time, so a candidate refused once
    // gets in when a place has come free.
    candidate.crowded = entries >= EntriesPerAddress;
    if (candidate.crowded)
        return false;
    ++entries;
    candidate.countedAt = address;
    return true;
}

void ServiceBrowser::uncount(Candidate& candidate)
{
    if (candidate.countedAt.isEmpty())
        return;
    // Clearing countedAt along with the decrement keeps each number in m_entriesAt equal to the
    // candidates counted at that address, and makes a second call do nothing. An address goes from
    // the map at zero, so the map does not grow with those no longer used.
    const auto entries = m_entriesAt.find(std::exchange(candidate.countedAt, {}));
    if (--entries->second == 0)
        m_entriesAt.erase(entries);
}

void ServiceBrowser::checked(const QByteArray& name, bool answered)
{
    const auto found = m_candidates.find(name);
    if (found == m_candidates.end())
        return;
    Candidate& candidate = found->second;
    // Finished is being emitted by it: it goes once that is over.
    std::exchange(candidate.check, nullptr)->deleteLater();
    --m_inFlight;
    if (answered) {
        // Stays set through later failures, so that the candidate is asked again ahead of those
        // that never answered.
        candidate.known = true;
        emit Resolved(candidate.resolved);
    } else {
        // The candidate itself is kept, and the next ResolveAll tries it again.
        uncount(candidate);
        emit Lost(candidate.shownName);
    }
    // The address just checked came from IPv6. The next resolve prefers the IPv4 instance if it is
    // still there, and an answer offers the same name again with that address.
    if (std::exchange(candidate.resolveAgain, false))
        queue(name, candidate);
    startResolves();
}

void ServiceBrowser::forget(const QByteArray& name)
{
    const auto found = m_candidates.find(name);
    if (found == m_candidates.end())
        return;
    Candidate& candidate = found->second;
    if (candidate.resolver)
        avahi_service_resolver_free(candidate.resolver);
    // A candidate has a resolver or a check but not both, as onResolve clears the one before it
    // makes the other; so at most one slot is given back.
    if (candidate.resolver || candidate.check)
        --m_inFlight;
    delete candidate.check;
    uncount(candidate);
    m_queue.Remove(name);
    const QString shown = candidate.shownName;
    // The name passed in may be the key of this very element, as it is from onBrowse, so it must
    // not be read after the erase. The shown name was copied above for the same reason.
    m_candidates.erase(found);
    emit Lost(shown);
    startResolves();
}
