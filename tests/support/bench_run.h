#pragma once

// The one shape of a system-level benchmark: its command line read as CommandOptions, whose words
// name the phases (or the sizes) to run, and phases run in the order named, each followed by the
// time it took.

#include "support/command_options.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

namespace Kit {

using Phase = std::pair<QString, std::function<bool()>>;

class BenchRun : public CommandOptions {
public:
    using CommandOptions::CommandOptions;

    // The phases the words name, every known one when they name none.
    QStringList phases(const std::vector<Phase>& known) const;
};

// Runs the phases chosen from those known, in the order chosen, printing after each the time it
// took; whether all of them succeeded.
bool runPhases(const QStringList& chosen, const std::vector<Phase>& known);

} // namespace Kit
