#pragma once

// The open-files limit for harnesses that hold many connections: raised as far as they need and
// the system lets them, or lowered to starve a server on purpose.

#include <sys/resource.h>

namespace Kit {

// Raises the limit towards wanted descriptors: as root the hard limit goes up to wanted (never
// past the system's most), and the soft limit then to the hard one. The soft limit now.
rlim_t raiseDescriptorLimit(rlim_t wanted = 100'000);

// The soft limit now, and the hard one.
rlimit descriptorLimit();

// Lowers the soft limit, so that a process runs short of descriptors early; whether it took.
bool setSoftDescriptorLimit(rlim_t soft);

} // namespace Kit
