/*
 * Turns the cause of a failed connection into one fixed sentence of advice. Causes with advice of
 * their own return from inside the switch; whatever leaves it gets the general sentence at the
 * end.
 */
#include "chat/connect_advice.h"

QString adviceFor(SocketError::Cause cause)
{
    using Cause = SocketError::Cause;
    switch (cause) {
    case Cause::Refused:
        return QStringLiteral("Nothing is listening on that address and port: is the server "
                              "running, and do both sides use the same port?");
    case Cause::TimedOut:
        return QStringLiteral("The host did not answer: a firewall may be dropping the port.");
    case Cause::HostNotFound:
        return QStringLiteral("The name is not known on this network: try the server's address.");
    // Here the lookup itself failed, so the name may still be right; an address needs no lookup.
    case Cause::NameLookupFailed:
        return QStringLiteral("No name server answered, so the name could not be looked up: try "
                              "the server's address.");
    case Cause::Unreachable:
        return QStringLiteral("There is no way to that address from here: check the address and "
                              "that this machine is on the server's network.");
    case Cause::Reset:
        return QStringLiteral("The server ended the connection: press Connect to join again.");
    case Cause::AddressInUse:
        return QStringLiteral("This machine has no free port left to connect from: close some "
                              "connections and press Connect.");
    case Cause::PermissionDenied:
        return QStringLiteral("The system did not allow the connection: a firewall rule on this "
                              "machine may forbid it.");
    // Named rather than left to a default label, so that compilers which warn of unhandled
    // enumerators can report a cause added later.
    case Cause::Other:
        break;
    }
    return QStringLiteral("Check the address and port, then press Connect.");
}
