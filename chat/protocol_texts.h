#pragma once

#include <QLatin1StringView>

// Every text that crosses the wire or that a peer's client relies on, in one place.
namespace Protocol {
inline constexpr QLatin1StringView WelcomeText{"Welcome to the Quillmoor, enter your handle"};
inline constexpr QLatin1StringView JustJoined{" just joined"};
inline constexpr QLatin1StringView ChatSeparator{":: "};
inline constexpr QLatin1StringView JustLeft{" just left"};
inline constexpr QLatin1StringView UnknownHandle{"unknown"};
inline constexpr QLatin1StringView LineEnd{"\r\n"};
// Each sent as one line to a connection that is turned away, before it is closed.
inline constexpr QLatin1StringView TooManyFromAddress{"Too many connections from your address"};
inline constexpr QLatin1StringView ServerFull{"The server is full, try again later"};
} // namespace Protocol
