#include "support/bench_run.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

namespace Kit {

BenchRun::BenchRun(QStringList arguments)
    : m_arguments(std::move(arguments)), m_taken(size_t(m_arguments.size()), false)
{
}

BenchRun::BenchRun() : BenchRun(QCoreApplication::arguments().mid(1)) {}

bool BenchRun::flag(const QString& name)
{
    const qsizetype at = m_arguments.indexOf(QStringLiteral("--") + name);
    if (at >= 0)
        m_taken[size_t(at)] = true;
    return at >= 0;
}

qsizetype BenchRun::valueOf(const QString& name)
{
    const QString option = QStringLiteral("--") + name;
    for (qsizetype i = 0; i < m_arguments.size(); ++i) {
        if (m_arguments[i].startsWith(option + QLatin1Char('='))) {
            m_taken[size_t(i)] = true;
            m_arguments[i] = m_arguments[i].mid(option.size() + 1);
            return i;
        }
        if (m_arguments[i] == option && i + 1 < m_arguments.size()) {
            m_taken[size_t(i)] = m_taken[size_t(i + 1)] = true;
            return i + 1;
        }
    }
    return -1;
}

QString BenchRun::text(const QString& name, const QString& otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at] : otherwise;
}

int BenchRun::number(const QString& name, int otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at].toInt() : otherwise;
}

QStringList BenchRun::list(const QString& name, const QStringList& otherwise)
{
    const qsizetype at = valueOf(name);
    return at >= 0 ? m_arguments[at].split(QLatin1Char(',')) : otherwise;
}

QStringList BenchRun::words() const
{
    QStringList words;
    for (qsizetype i = 0; i < m_arguments.size(); ++i)
        if (!m_taken[size_t(i)])
            words << m_arguments[i];
    return words;
}

std::vector<int> BenchRun::sizes(std::vector<int> otherwise) const
{
    const QStringList given = words();
    if (given.isEmpty())
        return otherwise;
    std::vector<int> sizes;
    for (const QString& word : given)
        sizes.push_back(word.toInt());
    return sizes;
}

bool BenchRun::understood() const
{
    const QStringList given = words();
    return std::all_of(given.begin(), given.end(), [](const QString& word) {
        bool number = false;
        return !word.startsWith(QLatin1String("--")) && word.toInt(&number) > 0 && number;
    });
}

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
