#pragma once

#include <QString>
#include <QStringView>

// What makes a peer's text safe to show beside the server's own and other peers' lines, in a
// window or in a terminal, while every printable character stays as sent.

// C0 controls other than TAB, LF and CR become their Control Pictures (ESC shows as U+241B), DEL
// shows as U+2421, and a C1 control as its seven-bit form with ESC pictured (U+009B as U+241B
// "["), since no pictures exist for C1. Text with none of them comes back as it is.
QString ShowControls(const QString& text);

// What to put after the text so that no embedding, override or isolate it opened is still open
// after it: U+202C for each embedding or override, U+2069 for each isolate, innermost first.
// Empty when the text leaves none open.
QString BidiClosers(QStringView text);
