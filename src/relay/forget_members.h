// Forgetting members whose clients are gone, when the operator asks for it:
// after their notices have bounced for long with nothing heard from them,
// or after they have been silent for long. Off unless set; a forget does what
// tolvane-control's forget does (the member's leave relayed to the rest), and
// says so in the log and on standard error.
#pragma once

#include "log/log_words.h"

#include <cstdint>
#include <string_view>

namespace tolvane {

struct ForgetSettings {
    // Milliseconds; 0 is never.
    std::int64_t unreachable = 0;  // bouncing for this long, nothing heard since the first bounce
    std::int64_t silent = 0;       // no join or change heard for this long
};

extern ForgetSettings Forgetting;

// What a setting may be: from 10 s (short enough for a test) to 10 years.
inline constexpr std::int64_t kLeastForgetMilliseconds = 10000;
inline constexpr std::int64_t kMostForgetMilliseconds = std::int64_t{3650} * 86400000;


// How long the receive loop may wait before the next look for members due:
// -1 (for ever) when forgetting is off.
int ForgetWaitMilliseconds();

// Forgets every member due at `now` (milliseconds of the monotonic clock);
// returns how many.
int ForgetDueMembers(std::int64_t now);

}  // namespace tolvane
