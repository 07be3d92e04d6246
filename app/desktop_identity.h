#pragma once

// Ties the running program to its launcher and icon: the desktop file name lets the desktop
// match every window to io.github.quillmoor.Chat.desktop, and the quill, compiled into the
// program, shows on every window even before the program is installed.
// Call once, right after the QApplication is constructed.
void applyDesktopIdentity();
