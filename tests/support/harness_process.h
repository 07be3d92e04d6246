#pragma once

// harness_server (the headless chat server in a process of its own) started beside the test
// program, steered a line at a time over its standard input and watched from outside through
// /proc. It names its port on its first line.

#include "support/process_figures.h"
#include "support/steered_process.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <unistd.h>

class HarnessServer : public SteeredProcess {
public:
    struct Ticks {
        int count = 0;
        double median = 0;
        double p99 = 0;
        double max = 0;
    };

    // program: where harness_server stands, absolute or from this program's folder.
    explicit HarnessServer(const QStringList& arguments = {},
                           const QString& program = QStringLiteral("harness_server"))
        : SteeredProcess(program, arguments)
    {
        if (started())
            m_port = awaitListeningPort();
    }

    // -1 when the server did not start listening.
    int port() const { return m_port; }

    // The tick intervals since the last call.
    Ticks ticks()
    {
        const QList<QByteArray> words = ask("ticks").split(' ');
        Ticks ticks;
        if (words.size() == 5 && words[0] == "ticks") {
            ticks.count = words[1].toInt();
            ticks.median = words[2].toDouble();
            ticks.p99 = words[3].toDouble();
            ticks.max = words[4].toDouble();
        }
        return ticks;
    }
    // The server log, newest first, a line an entry.
    QString log() { return QString::fromUtf8(askUntilEnd("log").join('\n')); }
    // The transcript's entries, newest first.
    QList<QByteArray> entries()
    {
        QList<QByteArray> lines = askUntilEnd("entries");
        lines.removeAll(QByteArray());
        return lines;
    }
    // The transcript as the server holds it: newest first, each entry ending in CR LF.
    QString transcript()
    {
        QString text;
        for (const QByteArray& entry : entries())
            text += QString::fromUtf8(entry) + QLatin1String("\r\n");
        return text;
    }
    int transcriptEntries() { return ask("transcript").split(' ').value(1).toInt(); }
    qint64 transcriptCharacters() { return ask("transcript").split(' ').value(2).toLongLong(); }

    // Closes every slot as "Close" does; the exit code once the process ended by itself, -1
    // when it did not end cleanly.
    int close(int timeoutMs = 30000)
    {
        send("close");
        if (!process().waitForFinished(timeoutMs))
            return -1;
        return process().exitStatus() == QProcess::NormalExit ? process().exitCode() : -1;
    }

    // Open descriptors, less the wake-up descriptors of the toolkit's pooled threads, which come
    // and go with those threads whatever the connections do.
    int descriptors() const
    {
        const QString folder = QStringLiteral("/proc/%1/fd/").arg(pid());
        int count = 0;
        for (const QString& name : QDir(folder).entryList(QDir::NoDotAndDotDot | QDir::System)) {
            char target[64] = {};
            const ssize_t length =
                ::readlink(QFile::encodeName(folder + name).constData(), target, sizeof target - 1);
            count += length < 0 || QByteArrayView(target, length) != "anon_inode:[eventfd]";
        }
        return count;
    }
    qint64 residentKiB() const { return Kit::residentBytes(pid_t(pid())) / 1024; }
    // User plus system time, in clock ticks.
    qint64 cpuTicks() const { return Kit::cpuTicks(pid_t(pid())); }

private:
    int m_port = -1;
};
