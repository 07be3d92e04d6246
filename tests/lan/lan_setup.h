#pragma once

// What the LAN cases share: the namespaces lan_net.sh made (a switch, a server and three
// clients on one bridge), commands run inside them, the server in its own namespace and plain
// TCP peers in any of them. The test program itself runs in the first client's namespace.

#include "support/harness_process.h"
#include "support/loopback.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Lan {

inline const char* const ServerV4 = "10.77.0.1";
inline const char* const ServerV6 = "fd77::1";
// Resolves to ServerV6, then ServerV4, in every client namespace.
inline const char* const ServerName = "qmserver";

// The namespaces' common prefix, or empty when the program was not started by lan_net.sh.
inline QString prefix()
{
    return qEnvironmentVariable("LAN_PREFIX");
}

inline QString ns(const char* role)
{
    return prefix() + QLatin1Char('-') + QLatin1String(role);
}

// Runs a command in a namespace; its error output is shown when it fails.
inline bool run(const QString& name, const QStringList& command, const QByteArray& input = {})
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(QStringLiteral("ip"), QStringList{"netns", "exec", name} + command);
    if (!process.waitForStarted(10000))
        return false;
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(10000);
    if (!finished || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        qWarning("%s: %s", qPrintable(command.join(QLatin1Char(' '))),
                 process.readAll().constData());
        return false;
    }
    return true;
}

// Packets of the namespace's `hook` (the switch's "forward" for frames crossing the bridge, a
// host's "input" for its own) go through these nftables rules first: the case's faults.
inline bool filter(const QString& name, const char* family, const char* hook,
                   const QStringList& rules)
{
    const QByteArray table = QByteArray(family) + " lan";
    QByteArray script = "table " + table + " {\n  chain filter { type filter hook " + hook +
                        " priority 0; policy accept; }\n}\n";
    for (const QString& rule : rules)
        script += "add rule " + table + " filter " + rule.toUtf8() + '\n';
    return run(name, {"nft", "-f", "-"}, script);
}

// The ports on the bridge are named srv, c1, c2 and c3 after the namespace behind each.
inline bool switchDrops(const QStringList& rules)
{
    return filter(ns("sw"), "bridge", "forward", rules);
}

// The port behind `port` drops off the network, as a machine whose cable was pulled does.
inline bool vanish(const char* port)
{
    return switchDrops({QStringLiteral("iifname \"%1\" drop").arg(QLatin1String(port)),
                        QStringLiteral("oifname \"%1\" drop").arg(QLatin1String(port))});
}

// The chat server in the server's namespace, steered as on loopback.
class Server : public HarnessServer {
public:
    explicit Server(const QStringList& arguments = {})
        : HarnessServer(
              QStringList{"netns", "exec", ns("srv"), qEnvironmentVariable("LAN_HARNESS_SERVER")} +
                  arguments,
              QStandardPaths::findExecutable(QStringLiteral("ip")))
    {
    }
};

// The program itself, headless, in a namespace (the server's unless another is named), with
// `--server`, the arguments given and, unless they name a port, `--port 0`: what an operator
// runs, and the log it prints. Its TLS key lives in keyFolder, or in a folder of its own.
class HeadlessProgram {
public:
    explicit HeadlessProgram(const QStringList& arguments, const QString& keyFolder = {},
                             const char* host = "srv")
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Its TLS key goes in a folder of the case's, never the home of whoever runs it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("STATE_DIRECTORY"),
                           keyFolder.isEmpty() ? m_keyFolder.path() : keyFolder);
        m_process.setProcessEnvironment(environment);
        QStringList command{"netns", "exec", ns(host), qEnvironmentVariable("LAN_QUILLMOOR"),
                            "--server"};
        if (!arguments.contains(QStringLiteral("--port")))
            command << "--port"
                    << "0";
        m_process.start(QStringLiteral("ip"), command + arguments);
        if (!m_process.waitForStarted(10000))
            return;
        // Until the plain port is named, or the TLS one first where nothing listens on plain.
        do {
            // Whole lines only: a port cut off mid-number would read as another one.
            const QString printed = log();
            for (const QString& line :
                 printed.left(printed.lastIndexOf(QLatin1Char('\n'))).split(QLatin1Char('\n')))
                if (m_port < 0)
                    m_port = listeningPortIn(line.toUtf8());
        } while (m_port < 0 && !log().contains(QLatin1String(TlsListening)) &&
                 m_process.waitForReadyRead(10000));
    }
    ~HeadlessProgram() { stop(); }
    HeadlessProgram(const HeadlessProgram&) = delete;
    HeadlessProgram& operator=(const HeadlessProgram&) = delete;

    int port() const { return m_port; }
    // What it has printed so far, oldest first, time stamps and all.
    QString log()
    {
        m_log += QString::fromUtf8(m_process.readAllStandardOutput());
        return m_log;
    }
    // The TLS port and the key's code its log names, once it listens for TLS: 0 and empty
    // until then.
    int tlsPort() { return tlsListening().captured(1).toInt(); }
    QString keyCode() { return tlsListening().captured(2); }
    // Whether its log has the text within ms.
    bool logs(const QString& text, int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (!log().contains(text) && clock.elapsed() < ms)
            m_process.waitForReadyRead(int(qMax<qint64>(1, ms - clock.elapsed())));
        return log().contains(text);
    }
    // Stops it as SIGTERM does, killing it if it does not end in time.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
        log();
    }

private:
    static constexpr const char* TlsListening = "Server is Listening for TLS on port ";
    QRegularExpressionMatch tlsListening()
    {
        static const QRegularExpression line(QLatin1String(TlsListening) +
                                             QStringLiteral("(\\d+), key code ([a-z2-7-]+)"));
        return line.match(log());
    }

    QTemporaryDir m_keyFolder;
    QProcess m_process;
    QString m_log;
    int m_port = -1;
};

// A command-line program in a namespace, fed lines on its standard input and heard on its
// standard output, as a user at a terminal would use it: nc, openssl s_client, ncat.
class LineTool {
public:
    LineTool(const QString& name, const QStringList& command)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("ip"), QStringList{"netns", "exec", name} + command);
        m_process.waitForStarted(10000);
    }
    ~LineTool()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    LineTool(const LineTool&) = delete;
    LineTool& operator=(const LineTool&) = delete;

    bool say(const QByteArray& line) { return m_process.write(line + '\n') == line.size() + 1; }
    // Everything it printed so far.
    QByteArray received()
    {
        m_received += m_process.readAllStandardOutput();
        return m_received;
    }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QProcess m_process;
    QByteArray m_received;
};

// A plain TCP client, made in whichever namespace is named, to an IPv4 or IPv6 address, as any
// program speaking the protocol would be; never blocks once connected.
class Peer : public Loopback::Socket {
public:
    Peer(const QString& name, const char* address, int port)
    {
        sockaddr_storage where{};
        socklen_t length = 0;
        if (std::strchr(address, ':')) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&where);
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(quint16(port));
            inet_pton(AF_INET6, address, &v6->sin6_addr);
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&where);
            v4->sin_family = AF_INET;
            v4->sin_port = htons(quint16(port));
            inet_pton(AF_INET, address, &v4->sin_addr);
            length = sizeof *v4;
        }
        // A socket belongs to the namespace its thread was in when it was made.
        const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int there =
            ::open(qPrintable(QStringLiteral("/run/netns/") + name), O_RDONLY | O_CLOEXEC);
        if (home >= 0 && there >= 0 && ::setns(there, CLONE_NEWNET) == 0) {
            m_fd = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (::setns(home, CLONE_NEWNET) != 0)
                qFatal("cannot return to the test's own network namespace");
        }
        if (home >= 0)
            ::close(home);
        if (there >= 0)
            ::close(there);
        if (m_fd < 0 || (::connect(m_fd, reinterpret_cast<sockaddr*>(&where), length) != 0 &&
                         errno != EINPROGRESS)) {
            m_error = errno;
            close();
            return;
        }
        pollfd done{m_fd, POLLOUT, 0};
        socklen_t errorLength = sizeof m_error;
        if (::poll(&done, 1, 5000) != 1) {
            m_error = ETIMEDOUT;
            close();
        } else if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &m_error, &errorLength) != 0 ||
                   m_error != 0) {
            close();
        }
    }
    // Why it did not connect.
    QString connectError() const { return QString::fromLocal8Bit(std::strerror(m_error)); }
    bool send(const QByteArray& bytes)
    {
        return m_fd >= 0 && ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) ==
                                ssize_t(bytes.size());
    }
    // Everything received so far.
    QByteArray received()
    {
        if (m_fd >= 0 && !m_ended) {
            const Loopback::ReadState state = Loopback::readWaiting(
                m_fd, [this](QByteArrayView bytes) { m_received.append(bytes); });
            m_ended = state != Loopback::ReadState::Waiting;
            m_reset = state == Loopback::ReadState::Reset;
        }
        return m_received;
    }
    // The server ended the connection, in order or by a reset, as the last received() found.
    bool ended() const { return m_ended; }
    bool endedByReset() const { return m_reset; }

private:
    int m_error = 0;
    QByteArray m_received;
    bool m_ended = false;
    bool m_reset = false;
};

// The address family of this process's connection to the port, or AF_UNSPEC if there is none.
inline int familyOfConnectionTo(int port)
{
    const QStringList descriptors = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files);
    for (const QString& name : descriptors) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(name.toInt(), reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        const int peerPort = peer.ss_family == AF_INET6
                                 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port)
                                 : ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port);
        if (peerPort == port)
            return peer.ss_family;
    }
    return AF_UNSPEC;
}

// Seconds since the clock started, for the figures a case prints.
inline QString seconds(const QElapsedTimer& clock)
{
    return QString::number(clock.elapsed() / 1000.0, 'f', 1) + QStringLiteral(" s");
}

} // namespace Lan
