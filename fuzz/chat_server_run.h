#pragma once

// The chat server, driven by a few peers over a transport the target chooses (transport.h):
// each peer's bytes go out in chunks the input cuts anywhere (inside a character too), the server
// takes in what has come whenever the input lets it, ticks hand the transcript out, peers close or
// reset and others take their slots. Checks that the transcript holds each peer's text exactly
// once, in order, decoded and made harmless as the intake does, under its handle and split only
// where the server took it in, and that each peer is sent the welcome and then exactly the entries
// added after it joined, newest first within each block.
//
// Input: a first byte whose low two bits give the number of peer places (2 to 4), then
// operations of one byte each: the top three bits say what, the low two bits at which place.
//   0-2  send: the next byte is the chunk's length, the chunk follows; the server takes it in
//   3    send the same way, but leave the chunk waiting, so that the next ones join it
//   4    tick: bits 2-4, plus one, give how many times
//   5    close the place's connection; 6 reset it
//   7    connect a new peer at the place if it has none; the server takes in what waits
// A send at a place without a connection connects one first. An input makes at most six
// connections; a send at a place without one after that is left out.

#include "chat/chat_server.h"
#include "chat/message_intake.h"
#include "chat/protocol_texts.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/transport.h"
#include "net/socket.h"
#include "support/own_records.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QStringDecoder>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Connecting costs more than all else an input does, so one input makes at most this many
// connections: enough for every place to be left and taken again.
constexpr std::size_t MostConnections = 6;

// Long enough for a loaded machine; only a fault makes a wait run out.
constexpr int WaitMs = 5000;

// Runs the event loop until done, the quick way first: a few turns take an event and what it
// makes happen. Done is any callable, taken as it is: wrapping it would cost an allocation on
// every wait.
template <typename Done> void waitUntil(const Done& done, const char* what)
{
    const QDeadlineTimer deadline(WaitMs);
    while (!done()) {
        for (int turn = 0; turn < 4; ++turn) {
            transport().runEvents();
            if (done())
                return;
        }
        QCoreApplication::processEvents();
        if (deadline.hasExpired())
            failFuzzCheck(__FILE__, __LINE__, what);
    }
}

const QByteArray& welcome()
{
    static const QByteArray bytes = QString(Protocol::WelcomeText).toUtf8();
    return bytes;
}

QString decode(QByteArrayView bytes)
{
    static QStringDecoder decoder(QStringDecoder::Utf8,
                                  QStringDecoder::Flag::Stateless |
                                      QStringDecoder::Flag::ConvertInitialBom);
    return decoder.decode(bytes);
}

// Bytes at the end that start a character whose lead byte asks for more than follow it: the
// server holds them back until the rest comes, or the peer leaves and they become U+FFFD.
qsizetype heldBack(QByteArrayView bytes)
{
    for (qsizetype tail = 1; tail <= qMin<qsizetype>(4, bytes.size()); ++tail) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - tail]);
        if ((byte & 0xC0) == 0x80)
            continue;
        const qsizetype needed = (byte & 0xF8) == 0xF0   ? 4
                                 : (byte & 0xF0) == 0xE0 ? 3
                                 : (byte & 0xE0) == 0xC0 ? 2
                                                         : 1;
        return needed > tail ? tail : 0;
    }
    return 0;
}

// The bytes the text takes as UTF-8, counted as they are written. Every entry is whole characters:
// the intake decodes what it is sent and never cuts a handle inside a surrogate pair.
qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i].unicode();
        if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
            QChar::isLowSurrogate(text[i + 1].unicode())) {
            bytes += 4;
            ++i;
            continue;
        }
        CHECK(!QChar::isSurrogate(unit)); // half of a character in an entry
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
    }
    return bytes;
}

// The handle of a connection that has none yet, one copy for all.
const QString& placeholder()
{
    static const QString unknown = Protocol::UnknownHandle;
    return unknown;
}

// One peer's connection, from connect to close or to the end of the input.
struct Connection {
    enum class End { Open, Closed, Reset };

    std::unique_ptr<PeerLink> stream;
    int localPort = 0;
    int slot = 0;
    bool onServer = false;   // taken on, until the server lets the connection go
    qsizetype joinedAt = -1; // the transcript's entry count when the server took it on
    QByteArray sent;
    qsizetype untaken = 0; // bytes sent since the server last took everything in
    QByteArray received;
    End end = End::Open;

    // What the transcript shows of it: the handle, the arrivals' text joined, where each arrival
    // ended in that text, and where the server took in everything sent so far.
    QString handle = placeholder();
    QString text;
    // On the stack for the arrivals an input of at most 1024 bytes mostly makes.
    QVarLengthArray<qsizetype, 16> arrivalEnds;
    QVarLengthArray<qsizetype, 16> takenAt;
    bool left = false;
    // The bytes sent whose text the server took in: they end between characters, where a stateless
    // decoder makes the same text of what comes before and after as of the two together.
    qsizetype bytesTaken = 0;

    // Matches what one arrival of the decoded text adds to the transcript's text of this
    // connection, by the intake's own rule (whose cases are tested on their own), against the
    // text from at on: where the match ends, or -1. The arrivals, one after the other, each go on
    // from the handle the one before left.
    qsizetype matchMadeOf(const QString& arrival, qsizetype at, QString& current) const
    {
        if (at < 0 || arrival.isEmpty())
            return at;
        MessageIntake intake = TakeMessage(current, arrival);
        const QStringView made =
            current == Protocol::UnknownHandle
                ? QStringView(intake.handle)
                : QStringView(intake.entry).sliced(current.size() + Protocol::ChatSeparator.size());
        // Not startsWith: an empty text that was never given any does not start with "".
        const bool matches =
            made.size() <= text.size() - at && QStringView(text).sliced(at, made.size()) == made;
        const qsizetype end = at + made.size();
        current = std::move(intake.handle);
        return matches ? end : -1;
    }

    void drain() { received += stream->take(); }

    // One transcript entry the server made for this connection.
    void take(QStringView entry)
    {
        // Compared in place, without building the texts it is compared with.
        if (entry.size() == handle.size() + Protocol::JustLeft.size() && entry.startsWith(handle) &&
            entry.endsWith(Protocol::JustLeft)) {
            CHECK(end != End::Open); // a peer that is still there and reading never leaves
            CHECK(!left);
            left = true;
            onServer = false;
            return;
        }
        CHECK(!left); // nothing after the departure
        // A line end alone makes an entry with no text.
        QStringView arrival;
        if (handle == Protocol::UnknownHandle) {
            CHECK(entry.endsWith(Protocol::JustJoined));
            arrival = entry.chopped(Protocol::JustJoined.size());
            handle = arrival.toString();
        } else {
            CHECK(entry.startsWith(handle) &&
                  entry.sliced(handle.size()).startsWith(Protocol::ChatSeparator));
            arrival = entry.sliced(handle.size() + Protocol::ChatSeparator.size());
        }
        text += arrival;
        arrivalEnds.push_back(text.size());
    }
};

// One server for the whole run: it keeps listening, and each input's peers take the slots the
// last input's peers left, as the lowest closed slots, so that an input gets the same slots as
// on a fresh server.
// The one server's records, which each input starts over.
OwnRecords gRecords;
ChatServer* gServer = nullptr;
int gServerPort = 0;

// Everything one input makes.
struct Run {
    std::vector<std::unique_ptr<Connection>> connections;
    std::array<Connection*, 4> places{};
    std::vector<Connection*> slotOwner;
    Connection* joining = nullptr;
    QStringList entries; // oldest first
    qsizetype recordedLength = 0;
    std::vector<qsizetype> tickCounts; // the entry count at each tick, each count once
};

Run* gRun = nullptr;

void recordEntry(QObject* receiver)
{
    Run& run = *gRun;
    CHECK(gRecords.transcript.entryCount() == run.entries.size() + 1); // one entry per event
    const auto* socket = qobject_cast<const Socket*>(receiver);
    CHECK(socket != nullptr); // only a client slot's arrival or departure adds one
    const int slot = socket->Index();
    CHECK(slot > 0 && slot < int(run.slotOwner.size()) && run.slotOwner[slot]);
    QString entry = gRecords.transcript.leading(gRecords.transcript.length() - run.recordedLength);
    CHECK(entry.endsWith(Protocol::LineEnd));
    entry.chop(Protocol::LineEnd.size());
    run.recordedLength = gRecords.transcript.length();
    run.entries.append(entry);
    run.slotOwner[slot]->take(entry);
}

// Sees each event that adds to the transcript, so that every entry is known with the slot whose
// event made it.
class ObservingApplication : public QCoreApplication {
public:
    using QCoreApplication::QCoreApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        const bool handled = QCoreApplication::notify(receiver, event);
        if (gRun && gRecords.transcript.entryCount() > gRun->entries.size())
            recordEntry(receiver);
        return handled;
    }
};

void onClientConnected(int slot)
{
    Run& run = *gRun;
    Connection* joining = std::exchange(run.joining, nullptr);
    CHECK(joining != nullptr); // only the peers here connect
    char address[32];          // compared as it is written, without building a QString for it
    std::snprintf(address, sizeof address, "127.0.0.1:%d", joining->localPort);
    CHECK(gServer->PeerAddress(slot) == QLatin1StringView(address));
    if (int(run.slotOwner.size()) <= slot)
        run.slotOwner.resize(slot + 1);
    run.slotOwner[slot] = joining;
    joining->slot = slot;
    joining->joinedAt = gRecords.transcript.entryCount();
    joining->onServer = true;
    CHECK(joining->stream->takenOn());
}

// Lets the server take in everything sent so far, and waits until it has.
void takeIn()
{
    Run& run = *gRun;
    // Everything sent is in the server's socket before it reads, so that one read takes it all
    // and the arrivals fall where the input says.
    for (const auto& c : run.connections) {
        if (c->untaken == 0 || !c->onServer)
            continue;
        if (!c->stream->reachServer(c->untaken, WaitMs))
            failFuzzCheck(__FILE__, __LINE__, "a peer's bytes never reached the server");
    }
    // The text the server makes of what was sent, once it has taken everything in. A character
    // cut short is let go when the peer leaves, as an arrival of its own or with the text before
    // it, and the two make different text when that text ends in a line end.
    // The connection's text only grows, so what is expected is only what it grows by.
    struct Expected {
        Connection* connection;
        qsizetype from = 0; // the connection's text before
        QString handle;     // the connection's handle before
        QString before;
        QString cutShort;
        bool ended = false;
        qsizetype bytesTaken = 0;
        std::size_t arrivals = 0; // the connection's arrival count once the server took it in
    };
    QVarLengthArray<Expected, MostConnections> expected;
    for (const auto& c : run.connections) {
        if (c->untaken == 0 && (c->end == Connection::End::Open || c->left))
            continue;
        Expected& e = expected.emplace_back();
        e.connection = c.get();
        e.from = c->text.size();
        e.handle = c->handle;
        // The whole characters sent since the last take-in, and what starts one after them.
        const QByteArrayView untaken = QByteArrayView(c->sent).sliced(c->bytesTaken);
        const qsizetype whole = untaken.size() - heldBack(untaken);
        e.before = decode(untaken.first(whole));
        e.bytesTaken = c->bytesTaken + whole;
        e.arrivals = c->arrivalEnds.size() + (e.before.isEmpty() ? 0 : 1);
        e.ended = c->end != Connection::End::Open;
        if (e.ended) {
            e.cutShort = decode(untaken.sliced(whole));
            e.bytesTaken = c->sent.size();
        }
    }
    // What a peer sent that is only the start of a character may be left unread: it makes no
    // text, and is read with what completes it.
    waitUntil(
        [&] {
            if (run.joining)
                return false;
            for (const auto& c : run.connections) {
                if (c->end != Connection::End::Open && !c->left)
                    return false;
            }
            // The ones that left have made all their entries.
            return std::all_of(expected.begin(), expected.end(), [](const Expected& e) {
                return e.ended || e.connection->arrivalEnds.size() >= e.arrivals;
            });
        },
        "the server did not take in what was sent");
    for (const Expected& e : expected) {
        Connection& c = *e.connection;
        // Nothing lost, doubled or changed on the way in but what the intake's rule changes.
        QString handle = e.handle;
        const bool whole = c.matchMadeOf(e.ended ? e.before + e.cutShort : e.before, e.from,
                                         handle) == c.text.size();
        qsizetype splitAt = -1;
        if (e.ended) {
            handle = e.handle;
            splitAt = c.matchMadeOf(e.before, e.from, handle);
            if (c.matchMadeOf(e.cutShort, splitAt, handle) != c.text.size())
                splitAt = -1;
        }
        CHECK(whole || splitAt >= 0);
        if (splitAt >= 0 && splitAt < c.text.size())
            c.takenAt.push_back(splitAt);
        c.takenAt.push_back(c.text.size());
        c.bytesTaken = e.bytesTaken;
        c.untaken = 0;
    }
}

Connection& connectAt(int place)
{
    Run& run = *gRun;
    auto connection = std::make_unique<Connection>();
    connection->stream = transport().connect(gServerPort);
    CHECK(connection->stream != nullptr);
    connection->localPort = connection->stream->localPort();
    run.joining = connection.get();
    run.places[place] = connection.get();
    run.connections.push_back(std::move(connection));
    takeIn();
    return *run.places[place];
}

void send(int place, QByteArrayView chunk, bool takeInNow)
{
    Run& run = *gRun;
    if (!run.places[place] && run.connections.size() == MostConnections)
        return;
    Connection& c = run.places[place] ? *run.places[place] : connectAt(place);
    CHECK(c.stream->send(chunk));
    c.sent += chunk;
    c.untaken += chunk.size();
    if (takeInNow)
        takeIn();
}

void tick(int times)
{
    Run& run = *gRun;
    for (int i = 0; i < times; ++i) {
        gServer->BroadcastNext();
        CHECK(gRecords.transcript.entryCount() == run.entries.size()); // no reader is dropped
        const qsizetype count = run.entries.size();
        if (run.tickCounts.empty() || run.tickCounts.back() != count)
            run.tickCounts.push_back(count);
    }
}

void leave(int place, Connection::End how)
{
    Run& run = *gRun;
    Connection* c = std::exchange(run.places[place], nullptr);
    if (!c)
        return;
    if (how == Connection::End::Reset) {
        // A reset may throw away what the server has not read yet: once its write to the peer
        // fails, the server reads no more. So it reads everything first, the start of a
        // character too, which the reset then makes U+FFFD.
        takeIn();
        waitUntil([c] { return c->stream->allReadByServer(); },
                  "the server did not read what was sent");
        c->drain();
        c->stream->reset();
    } else {
        c->drain();
        c->stream->close();
    }
    c->end = how;
}

// Whether the connection was sent the welcome and then blocks of the entries from its join on,
// each block the entries since the one before up to a tick, newest first. A peer that left may
// have gone before it read all it was sent. transcript holds the entries' bytes newest first, so
// the entries from i to t - 1 are transcript[endOf[t], endOf[i]).
bool sentInBlocks(const Connection& c, QByteArrayView transcript,
                  const std::vector<qsizetype>& endOf, const std::vector<qsizetype>& tickCounts)
{
    const QByteArrayView received(c.received);
    const bool gone = c.end != Connection::End::Open;
    if (received.size() < welcome().size())
        return gone && welcome().startsWith(received);
    if (!received.startsWith(welcome()))
        return false;
    const qsizetype last = qsizetype(endOf.size()) - 1;
    const qsizetype from = c.joinedAt;
    // On the stack for the entry counts an input of at most 1024 bytes makes.
    QVarLengthArray<bool, 1024> seen(endOf.size(), false);
    QVarLengthArray<qsizetype, 256> toTry{from};
    while (!toTry.empty()) {
        const qsizetype i = toTry.back();
        toTry.pop_back();
        if (seen[i])
            continue;
        seen[i] = true;
        const qsizetype at = welcome().size() + endOf[from] - endOf[i];
        const qsizetype rest = received.size() - at;
        if (rest == 0 && (i == last || gone))
            return true;
        for (auto t = std::upper_bound(tickCounts.begin(), tickCounts.end(), i);
             t != tickCounts.end(); ++t) {
            const qsizetype length = endOf[i] - endOf[*t];
            if (length <= rest &&
                received.sliced(at, length) == transcript.sliced(endOf[*t], length))
                toTry.push_back(*t);
            else if (length > rest && gone &&
                     received.sliced(at) == transcript.sliced(endOf[*t], rest))
                return true;
        }
    }
    return false;
}

// After the input: the server takes in the rest, the ticks of what is left of the round and of one
// round more hand out the rest of the transcript, every peer still there reads it all, and each
// is checked.
void finish()
{
    Run& run = *gRun;
    takeIn();
    // A tick serves one waiting client or ends the round. Each client still there is served in
    // what is left of this round or waits for the next: at most one tick for each, one to end the
    // round, and one tick for each again.
    const auto open = std::count_if(run.connections.begin(), run.connections.end(),
                                    [](const auto& c) { return c->end == Connection::End::Open; });
    tick(int(2 * open + 1));

    // The transcript is the entries, newest first, each ending in a line end: read piece by piece
    // rather than built again.
    const QString kept = gRecords.transcript.text();
    QStringView unread(kept);
    std::vector<qsizetype> endOf(run.entries.size() + 1, 0);
    for (qsizetype i = run.entries.size() - 1; i >= 0; --i) {
        const QString& entry = run.entries[i];
        CHECK(unread.startsWith(entry) &&
              unread.sliced(entry.size()).startsWith(Protocol::LineEnd));
        unread = unread.sliced(entry.size() + Protocol::LineEnd.size());
        endOf[i] = endOf[i + 1] + utf8Size(entry) + Protocol::LineEnd.size();
    }
    CHECK(unread.isEmpty());
    const QByteArray transcript = kept.toUtf8();
    CHECK(transcript.size() == endOf[0]);

    waitUntil(
        [&] {
            bool all = true;
            for (const auto& c : run.connections) {
                if (c->end != Connection::End::Open)
                    continue;
                c->drain();
                all = all && c->received.size() >= welcome().size() + endOf[c->joinedAt];
            }
            return all;
        },
        "a peer was not sent the whole transcript after it joined");

    for (const auto& c : run.connections) {
        CHECK(c->left == (c->end != Connection::End::Open));
        for (const qsizetype arrivalEnd : c->arrivalEnds) // split only where it was taken in
            CHECK(std::binary_search(c->takenAt.begin(), c->takenAt.end(), arrivalEnd));
        CHECK(sentInBlocks(*c, transcript, endOf, run.tickCounts));
    }
}

// The peers still there reset, the server lets their slots go, and the transcript and the log
// start again empty; the slot count stays, as the server's tables are as long.
void tearDown()
{
    Run& run = *gRun;
    for (const auto& c : run.connections) {
        if (c->end == Connection::End::Open) {
            c->stream->reset(); // no time-wait left behind for the next thousands of inputs
            c->end = Connection::End::Reset;
        }
    }
    waitUntil(
        [&] {
            for (const auto& c : run.connections) {
                if (!c->left)
                    return false;
            }
            for (int slot = 1; slot <= gRecords.slotCount; ++slot) {
                if (gServer->SlotState(slot) != SocketState::Closed)
                    return false;
            }
            return transport().idle();
        },
        "the server did not let a connection go");
    delete gRun;
    gRun = nullptr;
    gRecords.transcript.clear();
    gRecords.log.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Qt's own dispatcher polls for less than GLib's, and the server does not care which runs it.
    qputenv("QT_NO_GLIB", "1");
    static ObservingApplication app(*argc, *argv);
    // One server for the whole run.
    static ChatServer server(gRecords, 0, transport().sockets);
    gServer = &server;
    // The properties read the whole transcript back, so none of it may be let go.
    gServer->setNewestKept(ChatServer::KeepWholeTranscript);
    QObject::connect(gServer, &ChatServer::ClientConnected, gServer, &onClientConnected);
    CHECK(gServer->Listen());
    gServerPort = gServer->ListeningPort();
    transport().started();
    gRecords.log = NewestFirstText();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    gRun = new Run;
    Run& run = *gRun;
    run.slotOwner.resize(gRecords.slotCount + 1);

    const int places = 2 + (data[0] & 3) % 3;
    const auto* bytes = reinterpret_cast<const char*>(data);
    std::size_t at = 1;
    while (at < size) {
        const std::uint8_t op = data[at++];
        const int place = (op & 3) % places;
        switch (op >> 5) {
        case 0:
        case 1:
        case 2:
        case 3: {
            if (at == size)
                break;
            const std::size_t wanted = data[at++];
            const std::size_t length = std::min(wanted, size - at);
            send(place, QByteArrayView(bytes + at, qsizetype(length)), (op >> 5) != 3);
            at += length;
            break;
        }
        case 4:
            tick(1 + ((op >> 2) & 7));
            break;
        case 5:
            leave(place, Connection::End::Closed);
            break;
        case 6:
            leave(place, Connection::End::Reset);
            break;
        default:
            if (!run.places[place] && run.connections.size() < MostConnections)
                connectAt(place);
            else
                takeIn();
            break;
        }
    }
    finish();
    tearDown();
    return 0;
}
