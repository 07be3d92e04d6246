/*
 * Keeps one DNS-SD service registered with the Avahi daemon and its TXT record in step with the
 * client count. Avahi's callbacks drive it: a running client leads to publish, which fills and
 * commits the entry group, and the group's own state then reports success or a name clash that
 * sends publish round again with another name. These steps share the client, the group, the name
 * and the last count sent. A count set before the service is established is only stored, and goes
 * out with the registration or right after it. A failed client is dropped and made anew from the
 * event loop.
 */
#include "discovery/service_announcer.h"

#include "discovery/service_type.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

namespace {
QString avahiError(int error)
{
    return QString::fromUtf8(avahi_strerror(error));
}

QByteArray pair(const char* key, const QByteArray& value)
{
    return QByteArray(key) + '=' + value;
}
} // namespace

QList<QByteArray> ServiceAnnouncer::TxtEntries(int clients) const
{
    QList<QByteArray> entries = {"txtvers=1", pair(ServiceType::VersionKey, QUILLMOOR_VERSION),
                                 pair(ServiceType::ClientsKey, QByteArray::number(clients))};
    // Three entries without TLS, five with it: the port and the key code are added together, so a
    // listener finds both or neither.
    if (m_tlsPort != 0)
        entries << pair(ServiceType::TlsPortKey, QByteArray::number(m_tlsPort))
                << pair(ServiceType::KeyCodeKey, m_keyCode);
    return entries;
}

// The caller owns the list and must free it with avahi_string_list_free. Each add copies the
// string and returns the new head of the list, so txt has to be reassigned every time.
AvahiStringList* ServiceAnnouncer::txtRecord(int clients) const
{
    AvahiStringList* txt = nullptr;
    for (const QByteArray& entry : TxtEntries(clients))
        txt = avahi_string_list_add(txt, entry.constData());
    return txt;
}

ServiceAnnouncer::ServiceAnnouncer(QObject* parent) : QObject(parent)
{
    m_countTimer.setSingleShot(true);
    connect(&m_countTimer, &QTimer::timeout, this, &ServiceAnnouncer::refreshCount);
    m_retryTimer.setSingleShot(true);
    m_retryTimer.setInterval(RetryMs);
    connect(&m_retryTimer, &QTimer::timeout, this, &ServiceAnnouncer::connectToDaemon);
}

// Freeing the client withdraws the service: the daemon sends the network its goodbye.
ServiceAnnouncer::~ServiceAnnouncer()
{
    dropClient();
}

void ServiceAnnouncer::Announce(quint16 port, quint16 tlsPort, const QString& keyCode)
{
    m_port = port;
    m_tlsPort = tlsPort;
    m_keyCode = keyCode.toUtf8();
    // Comes after the values are stored, because avahi_client_new may call back at once and
    // publish then already reads them.
    connectToDaemon();
}

void ServiceAnnouncer::setClientCount(int count)
{
    m_count = count;
    // Without a group the count is only kept, for publish to read. With the timer running nothing
    // more is needed: refreshCount reads m_count when it fires, and so sends the newest.
    if (!m_group || m_countTimer.isActive())
        return;
    // A count never sent passes as having waited long enough. If the last went out 4000 ms ago,
    // the timer is set for the remaining 6000 ms; from 10000 ms on, the new one goes out at once.
    const qint64 waited = m_sinceCountSent.isValid() ? m_sinceCountSent.elapsed() : CountRefreshMs;
    if (waited >= CountRefreshMs)
        refreshCount();
    else
        m_countTimer.start(int(CountRefreshMs - waited));
}

void ServiceAnnouncer::connectToDaemon()
{
    int error = 0;
    // Without a daemon the client waits for one to appear on the bus; only a missing bus
    // fails here.
    m_client = avahi_client_new(
        m_poll.api(), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* client, AvahiClientState state, void* userdata) {
            onClientState(client, int(state), userdata);
        },
        this, &error);
    if (!m_client) {
        unavailable(avahiError(error));
        // The timer is single-shot, so each failed attempt has to start it again.
        m_retryTimer.start();
    }
}

void ServiceAnnouncer::dropClient()
{
    // No count is lost with the timer: the next publish builds its record from m_count.
    m_countTimer.stop();
    m_group = nullptr; // freed with its client
    if (m_client)
        avahi_client_free(std::exchange(m_client, nullptr));
}

void ServiceAnnouncer::onClientState(AvahiClient* client, int state, void* userdata)
{
    auto* self = static_cast<ServiceAnnouncer*>(userdata);
    // The first call comes from inside avahi_client_new, before it has returned the client.
    self->m_client = client;
    switch (AvahiClientState(state)) {
    case AVAHI_CLIENT_S_RUNNING:
        // The group is empty after the reset below; one that holds the service already must not be
        // given it a second time.
        if (!self->m_group || avahi_entry_group_is_empty(self->m_group))
            self->publish();
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The host's own name is being settled; publish again once the daemon runs.
        if (self->m_group)
            avahi_entry_group_reset(self->m_group);
        break;
    case AVAHI_CLIENT_CONNECTING:
        self->unavailable(avahiError(AVAHI_ERR_NO_DAEMON));
        break;
    case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        // The reconnect has self as its context, so it is dropped if this object is destroyed
        // before the event loop gets to it.
        self->unavailable(avahiError(error));
        // Freed later: this call comes from inside the client.
        QMetaObject::invokeMethod(
            self,
            [self] {
                self->dropClient();
                self->connectToDaemon();
            },
            Qt::QueuedConnection);
        break;
    }
    }
}

void ServiceAnnouncer::publish()
{
    // Filled in only while empty, so a name taken after a clash outlives a restart of the daemon.
    if (m_name.isEmpty())
        m_name = QStringLiteral("Quillmoor Chat on ") +
                 QString::fromUtf8(avahi_client_get_host_name(m_client));
    // The group is used again after a reset; a new client needs a new one, which is why dropClient
    // clears the pointer.
    if (!m_group)
        m_group = avahi_entry_group_new(
            m_client,
            [](AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
                onGroupState(group, int(state), userdata);
            },
            this);
    if (!m_group) {
        unavailable(avahiError(avahi_client_errno(m_client)));
        return;
    }
    AvahiStringList* txt = txtRecord(m_count);
    int result = avahi_entry_group_add_service_strlst(
        m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
        m_name.toUtf8().constData(), ServiceType::Name, nullptr, nullptr, m_port, txt);
    // Freed before the result is looked at, so that the early returns below need not do it.
    avahi_string_list_free(txt);
    if (result == AVAHI_ERR_COLLISION) {
        // Another service on this host has the name (a second server here): take the next.
        char* next = avahi_alternative_service_name(m_name.toUtf8().constData());
        m_name = QString::fromUtf8(next);
        avahi_free(next);
        // The refused service was not added, so the same group can take the next name: "Foo"
        // becomes "Foo #2", then "Foo #3", until one is accepted or another error ends the round.
        publish();
        return;
    }
    // Adding only collects the entry; the commit starts the registration, whose outcome arrives in
    // onGroupState.
    if (result == AVAHI_OK)
        result = avahi_entry_group_commit(m_group);
    if (result != AVAHI_OK) {
        unavailable(avahiError(result));
        return;
    }
    // The record just committed carries m_count, so the wait before the next refresh runs from
    // here.
    m_countSent = m_count;
    m_sinceCountSent.start();
}

void ServiceAnnouncer::onGroupState(AvahiEntryGroup* group, int state, void* userdata)
{
    auto* self = static_cast<ServiceAnnouncer*>(userdata);
    // Avahi may call this from inside avahi_entry_group_new, before publish has its result.
    self->m_group = group;
    switch (AvahiEntryGroupState(state)) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // Lets a later outage be logged again.
        self->m_saidUnavailable = false;
        emit self->LogLine(QStringLiteral("Announced on the network as \"%1\"").arg(self->m_name));
        emit self->Announced(self->m_name);
        // A count that changed while registering goes out now, or when its time has come.
        if (self->m_count != self->m_countSent)
            self->setClientCount(self->m_count);
        break;
    case AVAHI_ENTRY_GROUP_COLLISION: {
        // Another host announces the same name: take Avahi's alternative and announce again.
        char* next = avahi_alternative_service_name(self->m_name.toUtf8().constData());
        self->m_name = QString::fromUtf8(next);
        avahi_free(next);
        // The reset takes the clashing entry out, so that publish fills the same group with the
        // new name alone.
        avahi_entry_group_reset(group);
        self->publish();
        break;
    }
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->unavailable(avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
    case AVAHI_ENTRY_GROUP_UNCOMMITED:
    case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
}

void ServiceAnnouncer::refreshCount()
{
    // In any other state m_countSent keeps its old value; the established state then sees the
    // difference and sends the count.
    if (!m_group || avahi_entry_group_get_state(m_group) != AVAHI_ENTRY_GROUP_ESTABLISHED)
        return;
    AvahiStringList* txt = txtRecord(m_count);
    // Avahi finds the entry by interface, protocol, name and type, so these must be the ones
    // publish used. Only the TXT record changes, and the service stays registered.
    avahi_entry_group_update_service_txt_strlst(m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                AvahiPublishFlags(0), m_name.toUtf8().constData(),
                                                ServiceType::Name, nullptr, txt);
    avahi_string_list_free(txt);
    m_countSent = m_count;
    m_sinceCountSent.start();
}

void ServiceAnnouncer::unavailable(const QString& reason)
{
    // The exchange gives back the former value, so a run of failures makes one log line until the
    // group is established again.
    if (std::exchange(m_saidUnavailable, true))
        return;
    emit LogLine(QStringLiteral("Not announced on the network (%1): clients must type this "
                                "machine's address. Start avahi-daemon to be found; the server "
                                "announces itself as soon as it runs.")
                     .arg(reason));
}
