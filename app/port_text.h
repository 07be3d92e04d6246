#pragma once

#include <QLatin1StringView>
#include <QString>
#include <QtGlobal>
#include <optional>

// What the user is told when a port text breaks the rule below.
inline constexpr QLatin1StringView PortRuleMessage{"Port must be a whole number from 1 to 32767."};

// The port typed into the start window: surrounding blanks and decimal digits only, 1 to 32767.
std::optional<qint16> parsePortText(const QString& text);
