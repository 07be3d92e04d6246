#pragma once

#include "net/socket.h"
#include "net/wire_decoder.h"

#include <memory>
#include <optional>
#include <vector>

struct addrinfo;
struct uv_getaddrinfo_s;
namespace SocketDetail {
struct Dialer;
struct Link;
struct Resolve;
struct WriteRequest;
} // namespace SocketDetail

// The socket on libuv: a client connection, a listener or an accepted connection, on the
// process's one loop.
class SocketControl : public Socket {
    Q_OBJECT
public:
    // Every connection, made or accepted, probes a quiet peer and gives up on one that stopped
    // answering: the system's defaults never notice a machine that vanished while nothing was
    // said, and take some 15 minutes while text is waiting for it. A peer that is merely idle
    // answers the probes and stays.
    static constexpr int KeepAliveIdleSeconds = 30;
    static constexpr int KeepAliveIntervalSeconds = 10;
    static constexpr int KeepAliveProbes = 6;
    // Linux ends the probing early once this much time has passed unanswered, so it must not
    // be shorter than the probes take.
    static constexpr int UserTimeoutMs = 90000;
    static_assert(UserTimeoutMs >=
                  1000 * (KeepAliveIdleSeconds + KeepAliveIntervalSeconds * KeepAliveProbes));
    // A host with several addresses: the next is tried when the last one tried has not
    // answered in this long, while the earlier attempts go on; the first to connect wins.
    static constexpr int NextAttemptDelayMs = 250;
    // Text taken off a connection and not yet fetched with GetData: past this the connection is
    // read no further until it is fetched, so that what one arrival holds stays small however
    // fast the peer sends, even across thousands of connections read in one pass. The system's
    // buffers hold the rest, and TCP slows the sender.
    static constexpr qsizetype ReadAheadBytes = 64 * 1024;

    explicit SocketControl(int index = 0, QObject* parent = nullptr);
    ~SocketControl() override;

    // Makes the libuv adapter, for the chat objects that are given a maker.
    static std::unique_ptr<Socket> Make(int index);
    static SocketKind Kind() { return {&Make, ReadAheadBytes}; }

    SocketState State() const override { return m_state; }
    void Connect() override;
    bool Listen() override;
    void Accept(quint64 requestID) override;
    PeerHost RequestHost(quint64 requestID) const override;
    void Refuse(quint64 requestID, const QString& text) override;
    bool SendData(const QString& text) override;
    // Written in one write and without a copy: each slice is held until the system has taken it.
    bool SendData(SharedSlices slices) override;
    void GetData(QString& text) override;
    // While paused the system's buffers fill and TCP slows the sender.
    bool PauseReading() override;
    bool ResumeReading() override;
    bool ReadingPaused() const { return m_readingPaused; }
    void Close() override;
    void Drop() override;
    // The bytes the system has not taken yet.
    qint64 QueuedBytes() const override;
    QString PeerAddress() const override;
    bool PeerWasReset() const override { return m_peerReset; }
    SocketError LastError() const override { return m_lastError; }

protected:
    friend struct SocketDetail::Link;
    friend struct SocketDetail::Resolve;
    friend struct SocketDetail::WriteRequest;

    // The steps a transport over this stream (TLS) takes over: bytes off the wire, the wire's
    // end or failure, what is written, a made connection, and an accepted one.
    virtual void onReceived(const char* bytes, qsizetype length);
    virtual void onPeerGone(bool reset);
    virtual void onFailed(int code);
    virtual void write(const QByteArray& bytes);
    virtual void write(SharedSlices slices);
    // Connect has a stream: the text queued meanwhile goes out and Connected is raised.
    virtual void connectionMade();
    // A listener has an accepted connection no instance owns yet: it is offered by
    // ConnectionRequest.
    virtual void offerConnection(SocketDetail::Link* link);
    // Takes an accepted connection over and starts reading it.
    void adopt(SocketDetail::Link* link);
    void setState(SocketState state) { m_state = state; }
    SocketDetail::Link* link() const { return m_link; }
    // Lets go of the stream without closing it, for another instance to adopt.
    SocketDetail::Link* takeLink();
    void fail(const SocketError& error);
    quint64 generation() const { return m_generation; }

private:
    void onResolved(int status, addrinfo* addresses);
    void startNextAttempt();
    void onAttemptDone(SocketDetail::Link* link, int status);
    void beginStream();
    bool listenEverywhere(int& error);
    std::optional<SocketError> listenOn(const QString& address);
    void onIncomingConnection(SocketDetail::Link* listening, int status);
    void finishWrite(int error);
    void fetched();
    void queueDataArrival();
    void stopDialing();
    void startOver();
    template <typename Emit> void queueEvent(Emit emitEvent);

    SocketState m_state = SocketState::Closed;
    quint64 m_generation = 0; // events queued for an earlier connection are dropped
    SocketDetail::Link* m_link = nullptr;
    std::vector<SocketDetail::Link*> m_moreListeners; // for the LocalAddresses after the first
    SocketDetail::Resolve* m_resolve = nullptr;
    std::unique_ptr<SocketDetail::Dialer> m_dialer; // only while connecting
    QByteArray m_outgoingWhileConnecting;
    WireDecoder m_decoder;
    QString m_received;
    qint64 m_receivedBytes = 0;
    bool m_dataArrivalQueued = false;
    bool m_peerReset = false;
    bool m_readingPaused = false;
    bool m_readAheadFull = false; // not read until GetData takes what was read ahead
    SocketError m_lastError;
};

template <typename Emit> void SocketControl::queueEvent(Emit emitEvent)
{
    const quint64 generation = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, generation, emitEvent] {
            if (generation == m_generation)
                emitEvent();
        },
        Qt::QueuedConnection);
}
