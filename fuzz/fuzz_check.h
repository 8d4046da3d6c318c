// A failed property stops the fuzz target at once, with the reason.
#pragma once

#include <cstdio>
#include <cstdlib>

// Prints the file, line and text of the condition to stderr, then aborts. Unlike assert it does
// not depend on NDEBUG, and the do-while makes a use one statement, even under an if without
// braces.
#define FUZZ_CHECK(condition)                                                                   \
    do {                                                                                        \
        if (!(condition)) {                                                                     \
            (void)std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

