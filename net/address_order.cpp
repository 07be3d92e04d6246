/*
 * Splits the resolver's list into two by address family and merges them by turns, keeping the
 * resolver's order within each.
 */
#include "net/address_order.h"

#include <cstring>
#include <netdb.h>

std::vector<sockaddr_storage> connectionOrder(const addrinfo* addresses)
{
    std::vector<sockaddr_storage> preferred;
    std::vector<sockaddr_storage> other;
    sa_family_t first = AF_UNSPEC;
    for (const addrinfo* address = addresses; address; address = address->ai_next) {
        if (!address->ai_addr || address->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage copy{};
        std::memcpy(&copy, address->ai_addr, address->ai_addrlen);
        // Entries skipped above do not count: the first usable address sets the preferred family.
        if (first == AF_UNSPEC)
            first = copy.ss_family;
        (copy.ss_family == first ? preferred : other).push_back(copy);
    }
    std::vector<sockaddr_storage> order;
    order.reserve(preferred.size() + other.size());
    // Runs to the end of the longer list: A1 A2 A3 and B1 give A1 B1 A2 A3.
    for (size_t i = 0; i < preferred.size() || i < other.size(); ++i) {
        if (i < preferred.size())
            order.push_back(preferred[i]);
        if (i < other.size())
            order.push_back(other[i]);
    }
    return order;
}
