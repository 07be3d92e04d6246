#pragma once

#include "chat/known_servers.h"

#include <QByteArray>
#include <QString>

// Whether the client may talk to a server: by the key it shows over TLS, against the key the
// server showed the first time, and whether plain text is still allowed with it at all. A server
// is known by the name the user gave it and its chat port, as the list of known servers has it.
class ServerTrust {
public:
    enum class Verdict {
        Pinned,        // first contact: its key is remembered from now on
        Known,         // the key remembered for it
        Replaced,      // another key than the one remembered: never talked to
        NotRemembered, // first contact, but the list could not keep its key
    };
    struct Judgement {
        Verdict verdict = Verdict::Replaced;
        QString errorLine; // "Error: ...", for Replaced and NotRemembered
    };

    explicit ServerTrust(KnownServers known);

    Judgement Judge(const QString& name, quint16 port, const QByteArray& sha256);
    // A server whose name has a line (on any port) has used encryption, and a list that cannot
    // be read may hold one: either way, nothing goes to it in plain text.
    bool MayUsePlainText(const QString& name) const;
    // Why a server that may not be spoken to in plain text is not spoken to at all.
    QString NoTlsAnswerLine(const QString& name, quint16 tlsPort) const;

private:
    KnownServers m_known;
};
