#pragma once

// harness_server (the server window in a process of its own), started beside the test program
// and steered a line at a time over its standard input; it names its port on its first line.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QString>
#include <QStringList>

class HarnessProcess {
public:
    // quietMs: how long the server may stay silent before a reply is given up for lost.
    explicit HarnessProcess(const QStringList& arguments, int quietMs) : m_quietMs(quietMs)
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
    ~HarnessProcess()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    HarnessProcess(const HarnessProcess&) = delete;
    HarnessProcess& operator=(const HarnessProcess&) = delete;

    // -1 when the server did not start listening.
    int port() const { return m_port; }
    QProcess& process() { return m_process; }
    qint64 pid() const { return m_process.processId(); }

    void write(const QByteArray& command) { m_process.write(command + '\n'); }

    // One line of the reply, without its line end; a null array when the server went quiet.
    QByteArray readLine()
    {
        while (!m_process.canReadLine())
            if (!m_process.waitForReadyRead(m_quietMs))
                return {};
        QByteArray line = m_process.readLine();
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return line;
    }

private:
    QProcess m_process;
    int m_quietMs;
    int m_port = -1;
};
