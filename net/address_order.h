#pragma once

#include <sys/socket.h>
#include <vector>

struct addrinfo;

// The order in which a host's addresses are tried: the families take turns, starting with the
// family of the resolver's first address, which is the one the system prefers. One family that
// does not answer then costs a single attempt's head start, not the whole connect.
std::vector<sockaddr_storage> connectionOrder(const addrinfo* addresses);
