#pragma once

// The one shape of a system-level benchmark: a command line of options ("--NAME=VALUE",
// "--NAME VALUE", a flag "--NAME") and words (the phases, or the sizes, to run), and phases run
// in the order named, each followed by the time it took. Ask for the options first; what no
// option took is a word.

#include <QString>
#include <QStringList>
#include <functional>
#include <utility>
#include <vector>

namespace Kit {

using Phase = std::pair<QString, std::function<bool()>>;

class BenchRun {
public:
    // arguments: the command line without the program's name.
    explicit BenchRun(QStringList arguments);
    // The command line of this process.
    BenchRun();

    bool flag(const QString& name);
    QString text(const QString& name, const QString& otherwise = {});
    int number(const QString& name, int otherwise);
    // A value of words separated by commas.
    QStringList list(const QString& name, const QStringList& otherwise);

    // What no option took, in order.
    QStringList words() const;
    // The words as whole numbers, or otherwise when there are none.
    std::vector<int> sizes(std::vector<int> otherwise) const;
    // Whether every word is a whole number above 0, and every "--" word an option asked for.
    bool understood() const;

    // The phases the words name, every known one when they name none.
    QStringList phases(const std::vector<Phase>& known) const;

private:
    // Where the value of option name stands, or -1.
    qsizetype valueOf(const QString& name);

    QStringList m_arguments;
    std::vector<bool> m_taken;
};

// Runs the phases chosen from those known, in the order chosen, printing after each the time it
// took; whether all of them succeeded.
bool runPhases(const QStringList& chosen, const std::vector<Phase>& known);

} // namespace Kit
