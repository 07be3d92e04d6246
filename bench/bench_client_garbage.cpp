// What a server that streams garbage costs the client window connected to it: a loopback
// server on a thread of its own writes random text as fast as the client takes it, and the
// window, offscreen, shows what it can. Prints the window thread's share of a core, the
// process's resident memory and how much the client took in.
//   bench_client_garbage [SECONDS]    (5 unless given)
#include "client/frm_client.h"
#include "net/socket_control.h"
#include "support/process_figures.h"

#include <QApplication>
#include <QTimer>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// Listens on loopback, port 0; the port chosen, or 0 on failure.
int listenOnLoopback(int& fd)
{
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd, 1) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        return 0;
    return ntohs(address.sin_port);
}

// Random printable ASCII with a CR LF now and then, as chat text would be, but never ending.
std::string garbage()
{
    std::mt19937 random(7);
    std::string text(64 * 1024, ' ');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = char(' ' + random() % 95);
    for (std::size_t i = 80; i + 1 < text.size(); i += 80 + random() % 400) {
        text[i] = '\r';
        text[i + 1] = '\n';
    }
    return text;
}
} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;

    int listener = -1;
    const int port = listenOnLoopback(listener);
    if (port == 0) {
        std::perror("bench_client_garbage: listen");
        return 1;
    }
    std::atomic<bool> stop{false};
    std::atomic<long long> written{0};
    std::thread server([&] {
        const int peer = accept(listener, nullptr, nullptr);
        if (peer < 0)
            return;
        timeval timeout{0, 200000}; // a paused client must not hold the thread past the end
        setsockopt(peer, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        const std::string text = garbage();
        while (!stop) {
            const ssize_t sent = send(peer, text.data(), text.size(), MSG_NOSIGNAL);
            if (sent > 0)
                written += sent;
            else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                break;
        }
        close(peer);
    });

    frmClient client(QStringLiteral("127.0.0.1"), quint16(port), &SocketControl::Make);
    client.show();
    const double cpuBefore = threadCpuSeconds();
    long long peakRss = 0;
    QTimer sample;
    QObject::connect(&sample, &QTimer::timeout, &app,
                     [&] { peakRss = std::max(peakRss, Kit::residentBytes()); });
    sample.start(100);
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const double cpu = threadCpuSeconds() - cpuBefore;
    stop = true;
    client.cmdClose_Click();
    server.join();
    close(listener);

    std::printf("window thread: %.0f %% of a core over %d s\n", 100 * cpu / seconds, seconds);
    std::printf("resident memory: %.0f MiB at most, %.0f MiB at the end\n",
                double(peakRss) / 1048576, double(Kit::residentBytes()) / 1048576);
    std::printf("taken in: %.1f MiB (%.2f MiB/s)\n", double(written) / 1048576,
                double(written) / 1048576 / seconds);
    return 0;
}
