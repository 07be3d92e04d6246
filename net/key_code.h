#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <optional>

// What identifies a server's key: the SHA-256 of its SubjectPublicKeyInfo, so a certificate
// renewed on the same key keeps it. Clients keep the whole hash; people compare the code, its
// first 80 bits in base32, short enough to read out across a room.

// The SHA-256 of a public key's SubjectPublicKeyInfo, as DER.
QByteArray PublicKeyHash(const QByteArray& spkiDer);

// "k7q2-m4xa-b3rt-zp5e": RFC 4648 base32, lowercase, in four groups of four. Empty unless given
// a SHA-256 (32 bytes).
QString KeyCode(const QByteArray& sha256);

// "sha256:" and the hash in lowercase hex, as the list of known servers keeps it.
QString PinText(const QByteArray& sha256);

// The hash back from PinText's form; "sha256:" in any case and hex digits in either case are
// taken. Nothing for any other text.
std::optional<QByteArray> ParsePinText(QStringView text);
