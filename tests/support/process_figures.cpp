/*
 * Gathers memory and processor figures from /proc, mallinfo2 and getrusage, and picks a percentile
 * out of samples. The functions share no state, so they can be called in any order. Both /proc
 * readers report failure through the returned value.
 */
#include "support/process_figures.h"

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <algorithm>
#include <cstdio>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Kit {

long long residentBytes(pid_t pid)
{
    const QByteArray path =
        pid > 0 ? "/proc/" + QByteArray::number(pid) + "/statm" : QByteArray("/proc/self/statm");
    long long pages = 0, resident = 0;
    if (FILE* statm = std::fopen(path.constData(), "r")) {
        if (std::fscanf(statm, "%lld %lld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    // statm counts pages, so the second number is scaled to bytes.
    return resident * sysconf(_SC_PAGESIZE);
}

long long heapInUse()
{
    return static_cast<long long>(mallinfo2().uordblks);
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long long cpuTicks(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name may hold blanks; the fields after it are plain numbers.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list starts at the state, field 3 of stat, so indexes 11 and 12 are fields 14 and 15,
    // utime and stime.
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // Four values at 0.5 give index 2, the third smallest; at 1, index 4 is cut to 3.
    return values[std::min(values.size() - 1, size_t(fraction * double(values.size())))];
}

} // namespace Kit
