#pragma once

// harness_server (the headless chat server in a process of its own) started beside the test
// program, steered a line at a time over its standard input and watched from outside through
// /proc. It names its port on its first line.

#include <QByteArray>
#include <QByteArrayView>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <unistd.h>

class HarnessServer {
public:
    struct Ticks {
        int count = 0;
        double median = 0;
        double p99 = 0;
        double max = 0;
    };

    explicit HarnessServer(const QStringList& arguments = {})
    {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QCoreApplication::applicationDirPath() + QStringLiteral("/harness_server"),
                        arguments);
        if (!m_process.waitForStarted(10000))
            return;
        const QByteArray first = readLine();
        if (first.startsWith("listening "))
            m_port = first.mid(10).trimmed().toInt();
    }
    ~HarnessServer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    HarnessServer(const HarnessServer&) = delete;
    HarnessServer& operator=(const HarnessServer&) = delete;

    // -1 when the server did not start listening.
    int port() const { return m_port; }
    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

    // Sends a command without waiting for an answer.
    void write(const QByteArray& command)
    {
        m_process.write(command + '\n');
        m_process.waitForBytesWritten(5000);
    }
    // The first line of the answer.
    QByteArray ask(const QByteArray& command)
    {
        write(command);
        return readLine();
    }
    // Lines of the answer to a command that ends its answer with "end" (log, entries).
    QList<QByteArray> askUntilEnd(const QByteArray& command)
    {
        write(command);
        QList<QByteArray> lines;
        for (QByteArray line = readLine(); line != "end" && !line.isNull(); line = readLine())
            lines.append(line);
        return lines;
    }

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
    int transcriptEntries() { return ask("transcript").split(' ').value(1).toInt(); }
    qint64 transcriptCharacters() { return ask("transcript").split(' ').value(2).toLongLong(); }

    // Closes every slot as "Close" does; the exit code once the process ended by itself, -1
    // when it did not end cleanly.
    int close(int timeoutMs = 30000)
    {
        write("close");
        if (!m_process.waitForFinished(timeoutMs))
            return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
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
    qint64 residentKiB() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine())
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').first().toLongLong();
        return -1;
    }
    // User plus system time, in clock ticks.
    qint64 cpuTicks() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid()));
        if (!stat.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray text = stat.readAll();
        // The command name may hold blanks; the fields after it are plain numbers.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
    }

private:
    // One line of the reply, without its line end; a null array when the server went quiet.
    QByteArray readLine()
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(QuietMs))
                return {};
        QByteArray line = m_process.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return line;
    }

    // How long the server may stay silent before a reply is given up for lost.
    static constexpr int QuietMs = 30000;
    QProcess m_process;
    int m_port = -1;
};
