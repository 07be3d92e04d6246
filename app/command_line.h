#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// What this run was asked to do.
struct CommandLine {
    enum class Mode { Windows, Server, Find, Help, Version, Invalid };
    static constexpr qint16 DefaultPort = 1212;

    Mode mode = Mode::Windows;
    qint16 port = DefaultPort; // 0 lets the system choose
    bool announce = true;      // the server announces itself on the network
    QString error;             // why the arguments were refused, for Mode::Invalid
};

// The arguments, the program's name first, as main received them.
CommandLine parseCommandLine(const QStringList& arguments);
QString usageText();
