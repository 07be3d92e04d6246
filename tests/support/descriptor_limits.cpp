#include "support/descriptor_limits.h"

#include "net/descriptor_limit.h"

#include <algorithm>
#include <cstdio>

namespace Kit {
namespace {

// The most descriptors the kernel lets any process hold.
rlim_t systemMost()
{
    long most = 1 << 20;
    if (std::FILE* nrOpen = std::fopen("/proc/sys/fs/nr_open", "r")) {
        if (std::fscanf(nrOpen, "%ld", &most) != 1)
            most = 1 << 20;
        std::fclose(nrOpen);
    }
    return rlim_t(most);
}

} // namespace

rlimit descriptorLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::perror("getrlimit");
    return limit;
}

rlim_t raiseDescriptorLimit(rlim_t wanted)
{
    wanted = std::min(wanted, systemMost());
    if (descriptorLimit().rlim_max < wanted) {
        // Only root may raise the hard limit; anyone else keeps the hard limit there is.
        const rlimit raised{wanted, wanted};
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    raiseOpenFileLimit();
    return descriptorLimit().rlim_cur;
}

bool setSoftDescriptorLimit(rlim_t soft)
{
    rlimit limit = descriptorLimit();
    limit.rlim_cur = std::min(soft, limit.rlim_max);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

} // namespace Kit
