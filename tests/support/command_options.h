#pragma once

// The one shape of the kit's command lines (benchmarks, steered helpers): options
// ("--NAME=VALUE", "--NAME VALUE", a flag "--NAME") and words (phases or sizes to run, or
// anything the program reads in order). Ask for the options first; what no option took is a
// word.

#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <vector>

namespace Kit {

class CommandOptions {
public:
    // arguments: the command line without the program's name.
    explicit CommandOptions(QStringList arguments);
    // The command line of this process.
    CommandOptions();

    bool flag(const QString& name);
    QString text(const QString& name, const QString& otherwise = {});
    qint64 number(const QString& name, qint64 otherwise);
    // A value of words separated by commas.
    QStringList list(const QString& name, const QStringList& otherwise);

    // What no option took, in order.
    QStringList words() const;
    // The words as whole numbers, or otherwise when there are none.
    std::vector<int> sizes(std::vector<int> otherwise) const;
    // Whether every word is a whole number above 0, and every "--" word an option asked for.
    bool understood() const;

private:
    // Where the value of option name stands, or -1.
    qsizetype valueOf(const QString& name);

    QStringList m_arguments;
    std::vector<bool> m_taken;
};

} // namespace Kit
