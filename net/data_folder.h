#pragma once

#include <QString>

// Where this user's Quillmoor data lives: $XDG_DATA_HOME/quillmoor, or ~/.local/share/quillmoor
// where XDG_DATA_HOME is not set or not an absolute path, as the XDG base directory rules say.
QString UserDataFolder();
