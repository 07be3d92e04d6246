#pragma once

// The DNS-SD service a chat server announces and a client looks for, and its TXT keys.
namespace ServiceType {
inline constexpr const char* Name = "_quillmoor._tcp";
inline constexpr const char* VersionKey = "version";
inline constexpr const char* ClientsKey = "clients";
inline constexpr const char* TlsPortKey = "tls";
inline constexpr const char* KeyCodeKey = "key";
} // namespace ServiceType
