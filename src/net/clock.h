// The platform's monotonic clock: for how long ago something happened, never
// for what the protocol says.
#pragma once

#include <cstdint>

namespace tolvane {

// Milliseconds of a clock that only goes forward and is shared by every
// process on the machine (so a restarted server reads the same clock).
std::int64_t MonotonicMilliseconds();

// Seconds since 1970 of the wall clock, for a start time shown to operators.
std::int64_t WallClockSeconds();

}  // namespace tolvane
