#pragma once

// A socket that does only what a test tells it, for the chat server's parts driven without
// connections: its state and queued bytes are set by the test, what it is sent is kept, and its
// reading is paused and resumed, or a pause refused, as told. Its events are raised on demand.

#include "net/socket.h"

#include <QByteArray>
#include <QHash>
#include <QStringList>
#include <memory>
#include <vector>

class StubSocket : public Socket {
public:
    using Socket::Socket;

    // Makes stubs and remembers them, so that a test can reach the one a slot was given.
    struct Maker {
        std::vector<StubSocket*> made;
        SocketMaker operator()()
        {
            return [this](int index) {
                auto socket = std::make_unique<StubSocket>(index);
                made.push_back(socket.get());
                return socket;
            };
        }
    };

    SocketState state = SocketState::Closed;
    qint64 queued = 0;
    bool refusesPause = false;
    bool paused = false;
    int resumes = 0;
    int sends = 0; // every SendData, an empty one too
    QByteArray sent;
    // As a listener: where every request comes from, the connections from each host (by its
    // key) still shaking hands, and the words requests were turned away with.
    PeerHost requestHost;
    QHash<QByteArray, int> handshakes;
    QStringList refusals;

    void raisePeerClosedNow() { raisePeerClosed(); }
    void raiseConnectionRequestNow(quint64 requestID) { raiseConnectionRequest(requestID); }
    void raiseDataArrivalNow() { raiseDataArrival(); }

    SocketState State() const override { return state; }
    void Connect() override { state = SocketState::Connected; }
    bool Listen() override
    {
        state = SocketState::Listening;
        return true;
    }
    void Accept(quint64) override { state = SocketState::Connected; }
    PeerHost RequestHost(quint64) const override { return requestHost; }
    void Refuse(quint64, const QString& text) override { refusals << text; }
    int HandshakesFrom(const PeerHost& host) const override { return handshakes.value(host.key()); }
    bool SendData(const QString& text) override
    {
        ++sends;
        sent += text.toUtf8();
        return true;
    }
    bool SendData(SharedSlices slices) override
    {
        ++sends;
        for (const SharedSlice& slice : slices)
            sent.append(slice.data, slice.size);
        return true;
    }
    void GetData(QString& text) override { text.clear(); }
    bool PauseReading() override
    {
        if (refusesPause)
            return false;
        paused = true;
        return true;
    }
    bool ResumeReading() override
    {
        paused = false;
        ++resumes;
        return true;
    }
    void Close() override { state = SocketState::Closed; }
    void Drop() override { state = SocketState::Closed; }
    qint64 QueuedBytes() const override { return queued; }
    QString PeerAddress() const override { return {}; }
    bool PeerWasReset() const override { return false; }
    SocketError LastError() const override { return {}; }
};
