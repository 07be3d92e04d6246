#include "support/bench_run.h"

#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace Kit {

QStringList BenchRun::phases(const std::vector<Phase>& known) const
{
    QStringList chosen = words();
    if (chosen.isEmpty())
        for (const Phase& phase : known)
            chosen << phase.first;
    return chosen;
}

bool runPhases(const QStringList& chosen, const std::vector<Phase>& known)
{
    bool ok = true;
    for (const QString& name : chosen) {
        QElapsedTimer clock;
        clock.start();
        const auto phase = std::find_if(known.begin(), known.end(),
                                        [&](const Phase& p) { return p.first == name; });
        if (phase != known.end())
            ok = phase->second() && ok;
        else
            std::printf("unknown phase %s\n", qPrintable(name));
        std::printf("  (%s took %.1f s)\n\n", qPrintable(name), double(clock.elapsed()) / 1e3);
        std::fflush(stdout);
    }
    return ok;
}

} // namespace Kit
