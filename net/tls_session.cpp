/*
 * Runs TLS sessions without a socket: GnuTLS reads ciphertext through pull from a view of the
 * caller's bytes, and what it writes through push gathers in m_output until the owner takes it.
 * handshake and receive each set that view with offer, drive GnuTLS until it needs more, and clear
 * the view before returning, because it only borrows. handshake has to reach Done before receive
 * or send is used, and bytes that arrived behind it wait in m_kept. The plaintext and gathering
 * buffers are shared by all sessions, so these calls belong on one thread, and deliver must use or
 * copy its bytes before it returns.
 */
#include "net/tls_session.h"

#include "net/certificate_key.h"
#include "net/key_code.h"

#include <cerrno>

namespace {
// TLS 1.3 and nothing older; %NO_TICKETS keeps tickets off on both sides.
constexpr const char* Priorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%NO_TICKETS";

// Parsed once, on first use, and shared by the sessions. The string is a constant, so a failure
// would recur for each session and ends the program instead.
gnutls_priority_t priorities()
{
    static const auto cache = [] {
        gnutls_priority_t made = nullptr;
        if (gnutls_priority_init(&made, Priorities, nullptr) < 0)
            qFatal("GnuTLS rejects the TLS 1.3 priorities");
        return std::unique_ptr<gnutls_priority_st, decltype(&gnutls_priority_deinit)>(
            made, gnutls_priority_deinit);
    }();
    return cache.get();
}

// A client presents no certificate and trusts none: it only needs credentials to take the
// server's certificate in.
gnutls_certificate_credentials_t clientCredentials()
{
    static const auto credentials = [] {
        gnutls_certificate_credentials_t made = nullptr;
        if (gnutls_certificate_allocate_credentials(&made) < 0)
            qFatal("GnuTLS cannot allocate credentials");
        return std::unique_ptr<gnutls_certificate_credentials_st,
                               decltype(&gnutls_certificate_free_credentials)>(
            made, gnutls_certificate_free_credentials);
    }();
    return credentials.get();
}

// The caller owns the result and must gnutls_deinit it. GnuTLS stores only the pointer to the
// credentials, so they have to outlive the session.
gnutls_session_t newSession(unsigned role, gnutls_certificate_credentials_t credentials)
{
    gnutls_session_t session = nullptr;
    if (gnutls_init(&session, role | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS) < 0)
        return nullptr;
    if (gnutls_priority_set(session, priorities()) < 0 ||
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) < 0) {
        gnutls_deinit(session);
        return nullptr;
    }
    return session;
}

// Plaintext is handed on before the next record is read, so one buffer serves every session.
char plaintext[16 * 1024];
} // namespace

std::unique_ptr<TlsSession> TlsSession::server(gnutls_certificate_credentials_t credentials)
{
    gnutls_session_t session = newSession(GNUTLS_SERVER, credentials);
    return session ? std::unique_ptr<TlsSession>(new TlsSession(session)) : nullptr;
}

std::unique_ptr<TlsSession> TlsSession::client()
{
    gnutls_session_t session = newSession(GNUTLS_CLIENT, clientCredentials());
    return session ? std::unique_ptr<TlsSession>(new TlsSession(session)) : nullptr;
}

TlsSession::TlsSession(gnutls_session_t session) : m_session(session)
{
    // GnuTLS hands this address back to pull and push as self, so the object has to stay where it
    // was made.
    gnutls_transport_set_ptr(m_session, this);
    gnutls_transport_set_pull_function(m_session, pull);
    gnutls_transport_set_push_function(m_session, push);
}

TlsSession::~TlsSession()
{
    // This sends nothing to the peer; an orderly end needs close() first, and its output taken.
    gnutls_deinit(m_session);
}

ssize_t TlsSession::pull(gnutls_transport_ptr_t self, void* into, size_t size)
{
    auto* session = static_cast<TlsSession*>(self);
    // Running out is reported as EAGAIN, since returning 0 would tell GnuTLS that the stream had
    // ended. Asked for 5 bytes with 3 left, pull gives 3, and the next call lands here.
    if (session->m_incoming.isEmpty()) {
        gnutls_transport_set_errno(session->m_session, EAGAIN);
        return -1;
    }
    const qsizetype taken = qMin(qsizetype(size), session->m_incoming.size());
    memcpy(into, session->m_incoming.data(), size_t(taken));
    session->m_incoming = session->m_incoming.sliced(taken);
    return taken;
}

ssize_t TlsSession::push(gnutls_transport_ptr_t self, const void* bytes, size_t size)
{
    auto* session = static_cast<TlsSession*>(self);
    // Takes the whole write, so GnuTLS has no partial write to retry.
    session->m_output.append(static_cast<const char*>(bytes), qsizetype(size));
    return ssize_t(size);
}

void TlsSession::offer(QByteArrayView incoming)
{
    // With nothing kept, the view points straight at the caller's bytes and nothing is copied.
    // With 10 bytes kept and 20 new, they are joined into 30, in m_joined because the view needs
    // storage that lasts through the call.
    if (m_kept.isEmpty()) {
        m_incoming = incoming;
        return;
    }
    m_joined = std::exchange(m_kept, {});
    m_joined.append(incoming);
    m_incoming = m_joined;
}

// GnuTLS pulls a record's bytes only as it needs them: what it left is the peer's next records.
void TlsSession::keepRest()
{
    // Copied before m_joined is cleared, since the view may point into it.
    m_kept = m_incoming.toByteArray();
    m_incoming = {};
    m_joined.clear();
}

TlsSession::Progress TlsSession::handshake(QByteArrayView incoming)
{
    offer(incoming);
    int result = GNUTLS_E_AGAIN;
    // Goes round again on codes that are not fatal, such as a warning alert. GNUTLS_E_AGAIN ends
    // the loop because pull has no more to give until the next call.
    do
        result = gnutls_handshake(m_session);
    while (result < 0 && !gnutls_error_is_fatal(result) && result != GNUTLS_E_AGAIN);
    keepRest();
    if (result == 0)
        return Progress::Done;
    if (result == GNUTLS_E_AGAIN)
        return Progress::Again;
    m_error = result;
    return Progress::Failed;
}

TlsSession::Progress TlsSession::receive(QByteArrayView incoming,
                                         const std::function<void(const char*, qsizetype)>& deliver)
{
    offer(incoming);
    Progress progress = Progress::Again;
    for (;;) {
        // Tells progress from a standstill when GnuTLS asks for more. If 300 bytes were unread and
        // a record without plaintext took 100, the 200 left are fewer, so the loop goes on; if
        // none were taken, it stops instead of spinning.
        const qsizetype unread = m_incoming.size();
        const ssize_t result = gnutls_record_recv(m_session, plaintext, sizeof plaintext);
        if (result > 0) {
            deliver(plaintext, qsizetype(result));
            continue;
        }
        if (result == 0) {
            progress = Progress::Done;
        } else if (result == GNUTLS_E_AGAIN && !m_incoming.isEmpty() &&
                   m_incoming.size() < unread) {
            continue; // a session ticket was read, and records came after it
        } else if (result == GNUTLS_E_AGAIN) {
            progress = Progress::Again;
        } else if (!gnutls_error_is_fatal(int(result))) {
            continue; // a warning alert, or a key update the session answers itself
        } else {
            m_error = int(result);
            progress = Progress::Failed;
        }
        break;
    }
    // The view must not outlast the call: it borrows from the caller or from m_joined.
    m_incoming = {};
    m_joined.clear();
    return progress;
}

// One gnutls_record_send seals at most one record and may take less than it was given. With
// records of 16384 bytes, 40000 bytes go as 16384, 16384 and 7232. On failure, records already
// sealed stay in m_output.
bool TlsSession::send(const char* bytes, qsizetype length)
{
    while (length > 0) {
        const ssize_t sent = gnutls_record_send(m_session, bytes, size_t(length));
        if (sent < 0) {
            m_error = int(sent);
            return false;
        }
        bytes += sent;
        length -= sent;
    }
    return true;
}

bool TlsSession::send(const SharedSlices& slices)
{
    // One thread: what is gathered here is sealed before the call returns.
    static char gathered[16 * 1024];
    constexpr qsizetype Record = sizeof gathered;
    qsizetype filled = 0;
    for (const SharedSlice& slice : slices) {
        const char* bytes = slice.data;
        qsizetype length = slice.size;
        // Whole records are sealed in place only while nothing is gathered, or they would overtake
        // earlier bytes. A first slice of 40000 seals 32768 directly and copies 7232; after 100
        // gathered bytes, the same slice is copied, its first 16284 filling the buffer.
        if (filled == 0 && length >= Record) {
            const qsizetype whole = length - length % Record;
            if (!send(bytes, whole))
                return false;
            bytes += whole;
            length -= whole;
        }
        while (length > 0) {
            const qsizetype taken = qMin(length, Record - filled);
            memcpy(gathered + filled, bytes, size_t(taken));
            filled += taken;
            bytes += taken;
            length -= taken;
            // Emptied as soon as it is full, so there is room for at least one byte whenever the
            // copying loop starts a round.
            if (filled == Record) {
                if (!send(gathered, Record))
                    return false;
                filled = 0;
            }
        }
    }
    return filled == 0 || send(gathered, filled);
}

void TlsSession::close()
{
    // GNUTLS_SHUT_WR sends our close_notify without waiting for the peer's.
    gnutls_bye(m_session, GNUTLS_SHUT_WR);
}

QString TlsSession::errorText() const
{
    // GnuTLS remembers the last alert received, so it is asked only when that alert is the
    // failure.
    if (alertReceived())
        return QString::fromUtf8(gnutls_alert_get_name(gnutls_alert_get(m_session)));
    return QString::fromUtf8(gnutls_strerror(m_error));
}

void TlsSession::alertFailure()
{
    // GnuTLS picks the alert from m_error, so this belongs after a call that failed.
    gnutls_alert_send_appropriate(m_session, m_error);
}

QByteArray TlsSession::peerKeyHash() const
{
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(m_session, &count);
    if (!certificates || count == 0)
        return {};
    // The peer's own certificate comes first in the list; others are ignored. If its key cannot be
    // read the result is empty, not the hash of nothing.
    const QByteArray spki = CertificatePublicKeyDer(
        QByteArray(reinterpret_cast<const char*>(certificates[0].data), certificates[0].size));
    return spki.isEmpty() ? QByteArray() : PublicKeyHash(spki);
}
