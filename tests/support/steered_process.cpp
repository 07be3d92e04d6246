/*
 * Talks to a child process through a queue of lines. Output is cut into lines as it arrives and
 * kept in m_lines; blocking readers take from the front, while await lifts a match out of the
 * middle and leaves the rest in order. Nothing ties an answer to its command, so answers must be
 * read in the order the commands went out.
 */
#include "support/steered_process.h"

#include "support/wait_until.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <cstdio>

SteeredProcess::SteeredProcess(const QString& program, const QStringList& arguments)
{
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { takeLines(); });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QDir::isAbsolutePath(program)
                        ? program
                        : QCoreApplication::applicationDirPath() + QLatin1Char('/') + program,
                    arguments);
    m_started = m_process.waitForStarted(10000);
    if (!m_started)
        std::fprintf(stderr, "cannot start %s: %s\n", qPrintable(m_process.program()),
                     qPrintable(m_process.errorString()));
}

SteeredProcess::~SteeredProcess()
{
    if (m_process.state() != QProcess::NotRunning)
        quit();
}

void SteeredProcess::takeLines()
{
    // Half a line stays in the process's buffer until its newline arrives.
    while (m_process.canReadLine()) {
        QByteArray line = m_process.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        if (line.startsWith("error"))
            std::fprintf(stderr, "  %s: %s\n", qPrintable(m_process.program().section('/', -1)),
                         line.constData());
        m_lines.append(line);
    }
}

void SteeredProcess::send(QAnyStringView command)
{
    m_process.write(command.toString().toUtf8() + '\n');
    // The write is only buffered until now; this pushes it out for callers that run no event loop.
    m_process.waitForBytesWritten(5000);
}

QByteArray SteeredProcess::nextLine(int quietMs)
{
    while (m_lines.isEmpty()) {
        // The limit is on silence, not on the whole wait: output that completes no line starts
        // quietMs afresh.
        if (!m_process.waitForReadyRead(quietMs))
            return {};
        takeLines();
    }
    return m_lines.takeFirst();
}

// Lines still queued from earlier commands would be returned first, so read those before asking.
QByteArray SteeredProcess::ask(QAnyStringView command)
{
    send(command);
    return nextLine();
}

QList<QByteArray> SteeredProcess::askUntilEnd(QAnyStringView command)
{
    send(command);
    QList<QByteArray> lines;
    // Null means silence, told apart from an empty line, which belongs to the answer.
    for (QByteArray line = nextLine(); line != "end" && !line.isNull(); line = nextLine())
        lines.append(line);
    return lines;
}

std::optional<QString> SteeredProcess::await(QAnyStringView prefix, int timeoutMs)
{
    const QByteArray wanted = prefix.toString().toUtf8();
    std::optional<QString> found;
    // waitUntil asks once more at the end: a line taken stays the one found.
    Kit::waitUntil(
        [&] {
            if (found)
                return true;
            for (qsizetype i = 0; i < m_lines.size(); ++i) {
                if (m_lines[i].startsWith(wanted)) {
                    found = QString::fromUtf8(m_lines.takeAt(i));
                    return true;
                }
            }
            // Checked after the queue, so a line that came before the process ended is still
            // found.
            return m_process.state() == QProcess::NotRunning;
        },
        timeoutMs);
    return found;
}

int SteeredProcess::awaitListeningPort(int quietMs)
{
    // Lines ahead of the listening line are dropped, not put back.
    for (QByteArray line = nextLine(quietMs); !line.isNull(); line = nextLine(quietMs))
        if (const int port = listeningPortIn(line); port >= 0)
            return port;
    return -1;
}

void SteeredProcess::quit(int timeoutMs)
{
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(timeoutMs))
        m_process.kill();
    // Gives a kill time to take effect.
    m_process.waitForFinished(2000);
}

void endProcess(QProcess& process, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(graceMs))
        process.kill();
    process.waitForFinished(5000);
}

int listeningPortIn(QByteArrayView line)
{
    static constexpr QByteArrayView Steered = "listening ";
    static constexpr QByteArrayView Logged = "Listening on port ";
    // "listening 5000" gives at 10 and port 5000; "x Listening on port 5000 on y" matches at 2,
    // gives at 20, and the split drops what follows the number.
    qsizetype at = -1;
    if (line.startsWith(Steered))
        at = Steered.size();
    else if (const qsizetype logged = line.indexOf(Logged); logged >= 0)
        at = logged + Logged.size();
    if (at < 0)
        return -1;
    bool ok = false;
    // The server log goes on after the port when it names the addresses it listens on.
    const int port = line.toByteArray().mid(at).split(' ').value(0).trimmed().toInt(&ok);
    return ok ? port : -1;
}
