// Memory per idle connection on the server's side, TLS against plain: N loopback clients connect,
// shake hands where TLS, send one line each (their handle) and stay. The server is a process of
// its own, so that only its side is counted: the growth of its resident memory from before the
// first connection to all N idle, after malloc_trim, divided by N.
//
//   bench_tls_memory [N]      (default 10000; needs N descriptors and some in each process)
#include "net/descriptor_limit.h"
#include "net/socket_control.h"
#include "net/tls_credentials.h"
#include "net/tls_session.h"
#include "net/tls_socket_control.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>
#include <arpa/inet.h>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The second number in statm is the resident size in pages; the first is read only to get past it.
// With pages of 4096 bytes, 2,500 pages give 10,000 KB. If the file can't be opened or parsed, the
// result is 0.
long residentKb()
{
    FILE* statm = fopen("/proc/self/statm", "r");
    long size = 0;
    long resident = 0;
    if (!statm || fscanf(statm, "%ld %ld", &size, &resident) != 2)
        resident = 0;
    if (statm)
        fclose(statm);
    return resident * sysconf(_SC_PAGESIZE) / 1024;
}

// The clients' process: connects, shakes hands, says its handle, and holds every connection
// until its standard input ends.
int runClients(int port, int count, bool tls)
{
    // Each connection keeps its descriptor until the process ends, so the limit has to go up
    // before the first socket.
    raiseOpenFileLimit();
    std::vector<int> descriptors;
    std::vector<std::unique_ptr<TlsSession>> sessions;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(quint16(port));
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            perror("connect");
            return 1;
        }
        descriptors.push_back(fd);
        QByteArray line = "user" + QByteArray::number(i) + "\n";
        if (tls) {
            auto session = TlsSession::client();
            // The client speaks first: a handshake step with no input leaves its opening message
            // in the session's output.
            TlsSession::Progress progress = session->handshake({});
            char bytes[16 * 1024];
            // Each turn sends what the session has ready, then blocks for the server's answer.
            // When only part of an answer has come there may be nothing to send, and the next turn
            // just reads on.
            while (progress == TlsSession::Progress::Again) {
                const QByteArray out = session->takeOutput();
                if (!out.isEmpty() && ::send(fd, out.constData(), size_t(out.size()), 0) < 0)
                    return 1;
                const ssize_t length = ::recv(fd, bytes, sizeof bytes, 0);
                if (length <= 0)
                    return 1;
                progress = session->handshake(QByteArrayView(bytes, length));
            }
            if (progress != TlsSession::Progress::Done)
                return 1;
            // The loop ends at Done without taking the last output, so what the handshake still
            // had to send leaves here together with the sealed line. Reusing line lets the send
            // below serve both modes.
            session->send(line.constData(), line.size());
            line = session->takeOutput();
            sessions.push_back(std::move(session));
        }
        if (::send(fd, line.constData(), size_t(line.size()), 0) != line.size())
            return 1;
    }
    char rest;
    // Blocks until the server closes its end of the pipe, which keeps all connections open and
    // idle while it measures.
    while (::read(STDIN_FILENO, &rest, 1) > 0) {
    }
    for (const int fd : descriptors)
        ::close(fd);
    return 0;
}

// Takes every connection onto a socket of its own and counts those whose line has come.
class Server final : public SocketEvents {
public:
    Server(SocketMaker make, int count) : m_make(std::move(make)), m_count(count) {}

    std::unique_ptr<Socket> listener;
    // The socket with index i is at position i - 1; index 0 is the listener's.
    std::vector<std::unique_ptr<Socket>> accepted;
    int registered = 0;

    void ConnectionRequest(int, quint64 requestID) override
    {
        // The index is worked out before the vector grows, so the first connection gets 1.
        auto& socket = accepted.emplace_back(m_make(int(accepted.size()) + 1));
        socket->SetEventHandler(this);
        socket->Accept(requestID);
    }
    void DataArrival(int index) override
    {
        QString text;
        accepted[size_t(index - 1)]->GetData(text);
        // Each client sends a single line, so the piece that ends in a newline counts it once,
        // even if the line came in parts. The pause lets the last work settle before the event
        // loop ends.
        if (text.endsWith(QLatin1Char('\n')) && ++registered == m_count)
            QTimer::singleShot(300, qApp, &QCoreApplication::quit);
    }
    void PeerClosed(int) override {}
    void Error(int, const SocketError& error) override
    {
        fprintf(stderr, "%s\n", qPrintable(error.description));
    }

private:
    SocketMaker m_make;
    int m_count;
};

int runServer(int argc, char** argv, int count, bool tls)
{
    QCoreApplication app(argc, argv);
    raiseOpenFileLimit();
    const std::shared_ptr<TlsServerKey> key = TlsServerKey::Generate();
    Server server(tls ? TlsSocketControl::Maker(key->credentials())
                      : SocketMaker(SocketControl::Make),
                  count);
    // With room for all connections the array never moves, so no outgrown copies of it are left in
    // the heap during the measurement.
    server.accepted.reserve(size_t(count));
    server.listener = tls ? TlsSocketControl::Maker(key->credentials())(0) : SocketControl::Make(0);
    server.listener->LocalAddresses = {QStringLiteral("127.0.0.1")};
    server.listener->SetEventHandler(&server);
    if (!server.listener->Listen())
        return 1;
    // Gives freed startup memory back first; otherwise connections could fill it unseen and the
    // growth would come out too small.
    malloc_trim(0);
    const long before = residentKb();

    QProcess clients;
    clients.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    clients.start(QCoreApplication::applicationFilePath(),
                  {QStringLiteral("--clients"), QString::number(server.listener->LocalPort),
                   QString::number(count), tls ? QStringLiteral("tls") : QStringLiteral("plain")});
    // The clients wait on their standard input once all are connected, so an end while the event
    // loop runs means that they failed.
    QObject::connect(&clients, &QProcess::finished, &app, [] { QCoreApplication::exit(1); });
    if (app.exec() != 0) {
        fprintf(stderr, "the clients gave up after %d\n", server.registered);
        return 1;
    }
    // Buffers freed since the handshakes are given back too, so that what is left is held by idle
    // connections. Growth from 12,000 to 92,000 KB with 10,000 connections prints 8.00 KB.
    malloc_trim(0);
    const long after = residentKb();
    printf("%-5s  N=%6d  resident before %7ld KB, with N idle %7ld KB: %6.2f KB per connection\n",
           tls ? "TLS" : "plain", count, before, after, double(after - before) / count);
    fflush(stdout);
    // From here on the clients' end is expected and must not ask for exit code 1. Closing the
    // channel then ends their read loop.
    QObject::disconnect(&clients, nullptr, &app, nullptr);
    clients.closeWriteChannel();
    clients.waitForFinished(30000);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // The program starts itself in two further roles: the plain call runs one --serve process per
    // mode, and each of those starts a --clients process.
    if (argc == 5 && qstrcmp(argv[1], "--clients") == 0)
        return runClients(atoi(argv[2]), atoi(argv[3]), qstrcmp(argv[4], "tls") == 0);
    if (argc == 4 && qstrcmp(argv[1], "--serve") == 0)
        return runServer(argc, argv, atoi(argv[2]), qstrcmp(argv[3], "tls") == 0);

    const int count = argc > 1 ? atoi(argv[1]) : 10000;
    // A fresh process per mode keeps the heap left by the plain run out of the TLS baseline.
    for (const char* mode : {"plain", "tls"}) {
        QProcess server;
        server.setProcessChannelMode(QProcess::ForwardedChannels);
        server.start(QString::fromLocal8Bit(argv[0]),
                     {QStringLiteral("--serve"), QString::number(count), QLatin1String(mode)});
        if (!server.waitForFinished(-1) || server.exitCode() != 0)
            return 1;
    }
    return 0;
}
