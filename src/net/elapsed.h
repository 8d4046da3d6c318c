// How long ago something happened, by the monotonic clock (net/clock.h).
// Every age shown to an operator is computed here, so that no time read
// from a kept image or a slot can overflow it.
#pragma once

#include <cstdint>

namespace tolvane {

// Milliseconds from `then` to `now`; 0 for a `then` that is not before
// `now`, or negative (no reading of the clock is). With 0 <= then < now the
// difference is at most `now`, so it cannot overflow.
constexpr std::int64_t MillisecondsSince(std::int64_t then, std::int64_t now) {
    return then >= 0 && then < now ? now - then : 0;
}

}  // namespace tolvane
