#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// The port typed into the start window: surrounding blanks and decimal digits only, 1 to 32767.
std::optional<qint16> parsePortText(const QString& text);
