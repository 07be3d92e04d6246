#pragma once

// What a process holds and has spent, for the figures benchmarks and load harnesses print: this
// process's own, or another's read from /proc.

#include <sys/types.h>
#include <vector>

namespace Kit {

// Resident memory of a process, this one unless told; 0 when it cannot be read.
long long residentBytes(pid_t pid = 0);
// Bytes the allocator has handed out and not had back.
long long heapInUse();
// User plus system time of this process.
double cpuSeconds();

// User plus system time of another process, in clock ticks; -1 when it cannot be read.
long long cpuTicks(pid_t pid);

// The value below which fraction of the values lie; 0 for none.
double percentile(std::vector<double> values, double fraction);

} // namespace Kit
