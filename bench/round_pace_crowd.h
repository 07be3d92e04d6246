#pragma once

#include "support/steered_process.h"

#include <QElapsedTimer>
#include <QString>
#include <algorithm>
#include <optional>

// bench_round_pace_clients, with its commands, as the benchmarks of big rooms steer it.
class RoundPaceCrowd : public SteeredProcess {
public:
    RoundPaceCrowd() : SteeredProcess(QStringLiteral("bench_round_pace_clients")) {}

    // The next line that is no error (those are shown as they come), or nothing in time.
    std::optional<QString> answer(int timeoutMs)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = timeoutMs - int(clock.elapsed());
            const std::optional<QString> line = await(QString(), std::max(left, 0));
            if (!line || !line->startsWith(QLatin1String("error")))
                return line;
        }
    }
};
