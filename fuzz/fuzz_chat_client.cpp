// The chat client on the in-memory sockets, against a server the input scripts: the welcome,
// other people's entries, echoes of what the client sent, each cut anywhere (inside a character,
// between CR and LF) into reads, with the join timer firing between them, and the server closing
// or resetting, or the client reconnecting, at any point. Checks that every character the server
// sent is shown once and in order (all of it when the server ended the connection, a beginning of
// it when the client did), and that whatever the server did not take in is given back when the
// connection fails.
//
// Input: operations of one byte each, the top three bits say what, the low five are an argument.
//   0-1  the server sends the next argument + 1 bytes of what it has to send
//   2    the client reads what has come
//   3    the next byte is a length, that many bytes follow: text from someone else, to send
//   4    the welcome, to send, when nothing else has been
//   5    the server takes in what the client sent and echoes it as the chat server would
//   6    the next byte is a length, that many bytes follow: a line the client sends
//   7    argument 0: the join timer fires; 1: the server closes; 2: it resets; 3: reconnect

#include "chat/chat_client.h"
#include "chat/protocol_texts.h"
#include "fuzz/fuzz_check.h"
#include "net/wire_decoder.h"
#include "support/memory_socket.h"

#include <QCoreApplication>
#include <QStringBuilder>
#include <QTimer>

#include <cstdint>
#include <memory>

namespace {

void runEvents()
{
    for (int turn = 0; turn < 3; ++turn)
        QCoreApplication::sendPostedEvents();
}

// Entries of someone else's, as the server makes them: whatever they say, ending in CR LF, but
// never one that could be taken for an echo of this client's lines, which only the server makes.
QByteArray someoneElses(QByteArrayView bytes)
{
    QByteArray text(bytes.data(), bytes.size());
    text.replace(':', ';').replace('j', 'J');
    if (!text.endsWith("\r\n"))
        text += "\r\n";
    return text;
}

// The server's end of one connection, and what the client made of it.
struct Connection {
    std::unique_ptr<MemorySocket> server;
    QByteArray toSend;        // what the server has yet to put on the wire
    QByteArray wire;          // every byte the server sent
    bool serverEnded = false; // closed or reset by the server
    QString shown;            // the client's blocks on this connection, in the order shown

    // The server's record of the client, as the chat server keeps it.
    QString handle = Protocol::UnknownHandle;
    QString accepted;      // the lines the client's Send took, as they went on the wire
    qsizetype takenIn = 0; // of accepted: what the server has read
    QString givenBack;
};

struct Run {
    MemoryNetwork network;
    MemorySocket listener{network, 0};
    std::unique_ptr<ChatClient> client;
    std::unique_ptr<Connection> current;
    std::unique_ptr<Connection> incoming; // accepted, until the client's end is on it
};

Run* gRun = nullptr;

void queue(Connection& c, const QByteArray& bytes)
{
    c.toSend += bytes;
}

void serverSends(Connection& c, qsizetype count)
{
    const QByteArrayView chunk = QByteArrayView(c.toSend).first(qMin(count, c.toSend.size()));
    if (chunk.isEmpty() || c.serverEnded || !c.server->SendBytes(chunk))
        return;
    c.wire += chunk;
    c.toSend.remove(0, chunk.size());
}

// What the chat server would add for what arrived, as one block.
void echo(Connection& c)
{
    QString text;
    c.server->GetData(text);
    if (text.isEmpty() || c.serverEnded)
        return;
    const bool registering = c.handle == Protocol::UnknownHandle;
    const QString entry =
        registering ? QString(text % Protocol::JustJoined % Protocol::LineEnd)
                    : QString(c.handle % Protocol::ChatSeparator % text % Protocol::LineEnd);
    if (registering)
        c.handle = text;
    c.takenIn += text.size();
    queue(c, entry.toUtf8());
}

// Every character the server sent is shown once and in order: all of it once the server ended
// the connection, else the beginning the client had read before it let the connection go.
void checkShown(const Connection& c)
{
    WireDecoder decoder;
    QString sent = decoder.decode(c.wire);
    if (c.serverEnded) {
        sent += decoder.finish();
        CHECK(c.shown == sent);
    } else {
        CHECK(sent.startsWith(c.shown));
    }
}

void onGivenBack(const QString& lines)
{
    Connection& c = *gRun->current;
    // What the server never took in is all given back, as it went on the wire. (An echo cut
    // short may leave a line's end given back too: the server has it, nothing is lost.)
    CHECK(c.givenBack.isEmpty());
    CHECK(c.accepted.endsWith(lines));
    c.givenBack = lines;
}

void endConnection()
{
    Run& run = *gRun;
    runEvents();
    const Connection& c = *run.current;
    checkShown(c);
    if (c.serverEnded)
        CHECK(c.givenBack.size() >= c.accepted.size() - c.takenIn);
    run.current.reset();
}

void reconnect()
{
    Run& run = *gRun;
    run.client->Reconnect();
    endConnection();
    runEvents();
    CHECK(run.incoming != nullptr); // the listener is always there and takes it
    run.current = std::move(run.incoming);
}

void serverEnds(bool reset)
{
    Connection& c = *gRun->current;
    if (c.serverEnded)
        return;
    c.serverEnded = true;
    if (reset)
        c.server->Drop();
    else
        c.server->Close();
    runEvents();
}

void send(QByteArrayView bytes)
{
    Connection& c = *gRun->current;
    const QString line = QString::fromUtf8(bytes);
    if (gRun->client->Send(line))
        c.accepted += line;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    qputenv("QT_NO_GLIB", "1");
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Run run;
    gRun = &run;
    CHECK(run.listener.Listen());
    QObject::connect(&run.listener, &Socket::ConnectionRequest, &run.listener,
                     [&run](int, quint64 requestID) {
                         run.incoming = std::make_unique<Connection>();
                         run.incoming->server = std::make_unique<MemorySocket>(run.network, 1);
                         run.incoming->server->Accept(requestID);
                     });
    run.client = std::make_unique<ChatClient>(run.network.Maker());
    QObject::connect(run.client.get(), &ChatClient::BlockArrived, run.client.get(),
                     [&run](const QString& block) { run.current->shown += block; });
    QObject::connect(run.client.get(), &ChatClient::LinesGivenBack, run.client.get(), &onGivenBack);
    auto* joinTimer = run.client->findChild<QTimer*>(QStringLiteral("tmBlockJoin"));
    CHECK(joinTimer != nullptr);
    run.client->Connect(QStringLiteral("127.0.0.1"), run.listener.LocalPort);
    runEvents();
    CHECK(run.incoming != nullptr);
    run.current = std::move(run.incoming);

    const auto* bytes = reinterpret_cast<const char*>(data);
    std::size_t at = 0;
    const auto takeCounted = [&]() -> QByteArrayView {
        if (at == size)
            return {};
        const std::size_t wanted = data[at++];
        const std::size_t length = std::min(wanted, size - at);
        const QByteArrayView taken(bytes + at, qsizetype(length));
        at += length;
        return taken;
    };
    while (at < size) {
        const std::uint8_t op = data[at++];
        const int argument = op & 31;
        Connection& c = *run.current;
        switch (op >> 5) {
        case 0:
        case 1:
            serverSends(c, argument + 1);
            break;
        case 2:
            runEvents();
            break;
        case 3:
            queue(c, someoneElses(takeCounted()));
            break;
        case 4:
            // As the server does: first, and once.
            if (c.wire.isEmpty() && c.toSend.isEmpty())
                queue(c, QString(Protocol::WelcomeText).toUtf8());
            break;
        case 5:
            runEvents();
            echo(c);
            break;
        case 6:
            send(takeCounted());
            break;
        default:
            switch (argument & 3) {
            case 0:
                // The timer's interval, passed at once.
                if (joinTimer->isActive())
                    CHECK(QMetaObject::invokeMethod(joinTimer, "timeout", Qt::DirectConnection));
                break;
            case 1:
            case 2:
                serverEnds((argument & 3) == 2);
                break;
            default:
                reconnect();
                break;
            }
        }
    }
    serverEnds(false);
    endConnection();
    run.client.reset();
    gRun = nullptr;
    return 0;
}
