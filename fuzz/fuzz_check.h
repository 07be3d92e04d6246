#pragma once

#include <cstdio>
#include <cstdlib>

// An abort is what libFuzzer reports and saves the input for, as for any crash.
[[noreturn]] inline void failFuzzCheck(const char* file, int line, const char* what)
{
    std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
    std::abort();
}

#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition))                                                                          \
            failFuzzCheck(__FILE__, __LINE__, #condition);                                         \
    } while (false)
