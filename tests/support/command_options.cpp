/*
 * Sorts a command line into options and leftover words. Each option lookup marks the arguments it
 * uses in m_taken; words(), sizes() and understood() work on the unmarked rest. Ask for the
 * options first, or their arguments still count as words.
 */
#include "support/command_options.h"

#include <QCoreApplication>
#include <algorithm>

namespace Kit {

// The size is read after the move, which relies on m_arguments being declared before m_taken.
CommandOptions::CommandOptions(QStringList arguments)
    : m_arguments(std::move(arguments)), m_taken(size_t(m_arguments.size()), false)
{
}

CommandOptions::CommandOptions() : CommandOptions(QCoreApplication::arguments().mid(1)) {}

bool CommandOptions::flag(const QString& name)
{
    const qsizetype at = m_arguments.indexOf(QStringLiteral("--") + name);
    // Only the first match is marked, so a flag given twice leaves a word that understood()
    // rejects.
    if (at >= 0)
        m_taken[size_t(at)] = true;
    return at >= 0;
}

qsizetype CommandOptions::valueOf(const QString& name)
{
    const QString option = QStringLiteral("--") + name;
    for (qsizetype i = 0; i < m_arguments.size(); ++i) {
        if (m_arguments[i].startsWith(option + QLatin1Char('='))) {
            m_taken[size_t(i)] = true;
            // "--runs=5" becomes "5" in place, so the index leads to the bare value as in the
            // two-argument form; a second lookup no longer finds the name.
            m_arguments[i] = m_arguments[i].mid(option.size() + 1);
            return i;
        }
        // A name in last place has no value and stays a word.
        if (m_arguments[i] == option && i + 1 < m_arguments.size()) {
            m_taken[size_t(i)] = m_taken[size_t(i + 1)] = true;
            return i + 1;
        }
    }
    return -1;
}

QString CommandOptions::text(const QString& name, const QString& otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at] : otherwise;
}

qint64 CommandOptions::number(const QString& name, qint64 otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at].toLongLong() : otherwise;
}

QStringList CommandOptions::list(const QString& name, const QStringList& otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at].split(QLatin1Char(',')) : otherwise;
}

QStringList CommandOptions::words() const
{
    QStringList words;
    for (qsizetype i = 0; i < m_arguments.size(); ++i)
        if (!m_taken[size_t(i)])
            words << m_arguments[i];
    return words;
}

std::vector<int> CommandOptions::sizes(std::vector<int> otherwise) const
{
    const QStringList given = words();
    if (given.isEmpty())
        return otherwise;
    std::vector<int> sizes;
    // Text that is no number becomes 0 here; understood() tells beforehand.
    for (const QString& word : given)
        sizes.push_back(word.toInt());
    return sizes;
}

bool CommandOptions::understood() const
{
    const QStringList given = words();
    // Having no words at all passes.
    return std::all_of(given.begin(), given.end(), [](const QString& word) {
        bool number = false;
        return !word.startsWith(QLatin1String("--")) && word.toInt(&number) > 0 && number;
    });
}

} // namespace Kit
