#include "shell/rate_limit_environment.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "net/clock.h"
#include "protocol/shown_bytes.h"
#include "relay/limit_datagram.h"
#include "relay/rate_limit_setting.h"
#include "relay/source_buckets.h"

namespace tolvane {

int ReadRateLimitEnvironment() {
    // Where this process's stack lies and when it began: no sender can guess
    // the table's hash from the outside.
    const int here = 0;
    SeedSourceBuckets(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&here) >> 4) ^
                      static_cast<std::uint32_t>(MonotonicMilliseconds()));
    const char* value = std::getenv("TOLVANE_RATE_LIMIT");
    if (value == nullptr) {
        return 0;
    }
    RateLimit limit;
    if (ReadRateLimit(value, limit) != 0) {
        (void)std::fprintf(stderr,
                           "TOLVANE_RATE_LIMIT=%s is not a rate limit; it must be off, on, N/s or N/s,B "
                           "(N and B from 1 to 100000)\n",
                           ShownBytes(value).c_str());
        return -1;
    }
    ApplyRateLimit(limit);
    return 0;
}

}  // namespace tolvane
