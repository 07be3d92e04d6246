#pragma once

// A network of the test's own, for a test program that resolves names: the process moves into
// a fresh network namespace, where only loopback is up, and a private mount namespace, where the
// hosts file, the resolver configuration and the name service switch are files the test writes.
// No lookup can reach the machine's own name server, and both namespaces go when the process
// ends, however it ends.

#include <QByteArray>
#include <QString>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace OwnNetwork {

inline QString systemError(const char* what)
{
    return QStringLiteral("%1: %2").arg(QLatin1String(what),
                                        QString::fromLocal8Bit(strerror(errno)));
}

// Puts text over the system file at path, for this process only. The file written goes at
// once: the mount keeps it.
inline QString cover(const char* path, const QByteArray& text)
{
    char name[] = "/tmp/quillmoor-own-network-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        return systemError("mkstemp");
    const bool written = ::write(fd, text.constData(), size_t(text.size())) == text.size();
    ::close(fd);
    const bool mounted = written && ::mount(name, path, nullptr, MS_BIND, nullptr) == 0;
    const QString error = mounted ? QString() : systemError(path);
    ::unlink(name);
    return error;
}

// Rewrites a file covered by cover(); the resolver reads its configuration again when it changed.
inline bool rewrite(const char* path, const QByteArray& text)
{
    FILE* file = std::fopen(path, "w");
    if (!file)
        return false;
    const bool written =
        std::fwrite(text.constData(), 1, size_t(text.size()), file) == size_t(text.size());
    return std::fclose(file) == 0 && written;
}

inline QString bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    const QString error = up ? QString() : systemError("bringing up lo");
    if (fd >= 0)
        ::close(fd);
    return error;
}

// Moves the process in; must run before any thread starts, as threads keep the namespaces they
// were started in. Empty when done, else why not.
inline QString enter(const QByteArray& hosts, const QByteArray& resolver)
{
    if (::geteuid() != 0)
        return QStringLiteral("network namespaces need root");
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return systemError("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return systemError("making the mounts private");
    for (const QString& error :
         {cover("/etc/hosts", hosts), cover("/etc/resolv.conf", resolver),
          cover("/etc/nsswitch.conf", "hosts: files dns\n"), bringLoopbackUp()}) {
        if (!error.isEmpty())
            return error;
    }
    return {};
}

} // namespace OwnNetwork
