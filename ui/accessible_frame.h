#pragma once

class QWidget;

// Makes a top-level window read as an application's window does: role frame rather than a
// bare filler, and a name change when its caption changes, so a screen reader says the new one.
namespace AccessibleFrame {
void Present(QWidget* window);
}
