#include "log/check.h"

#include <cstdio>
#include <cstdlib>

namespace tolvane {

void CheckFailed(const char* file, int line, const char* condition) {
    (void)std::fprintf(stderr, "tolvane: internal check failed at %s:%d: %s\n", file, line, condition);
    std::abort();
}

}  // namespace tolvane
