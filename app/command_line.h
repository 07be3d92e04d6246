#pragma once

#include "chat/server_options.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

// What this run was asked to do.
struct CommandLine {
    enum class Mode { Windows, Server, Find, Help, Version, Invalid };
    static constexpr qint16 DefaultPort = 1212;

    Mode mode = Mode::Windows;
    qint16 port = DefaultPort;   // 0 lets the system choose
    QStringList listenAddresses; // empty: every address
    bool announce = true;        // the server announces itself on the network
    ServerOptions server;        // for the server this run opens, headless or from the start window
    QString error;               // why the arguments were refused, for Mode::Invalid
    // Qt's own options given (without dashes, such as "style"), which QApplication reads from
    // the arguments itself.
    QStringList qtOptions;
};

// The arguments, the program's name first, as main received them.
CommandLine parseCommandLine(const QStringList& arguments);
QString usageText();
