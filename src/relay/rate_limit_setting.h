// The per-source rate limit's setting, TOLVANE_RATE_LIMIT: "off", "on" (the
// default rate and burst), "N/s" or "N/s,B". Read the same way by the
// server, its control request and the Windows service; platform-free.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/text_writer.h"

namespace tolvane {

struct RateLimit {
    bool on = false;
    std::uint32_t perSecond = 0;  // tokens added a second
    std::uint32_t burst = 0;      // the most a bucket holds
};

// "on": 20 a second with room for 40 at once. A person changes a note a few
// times an hour; a client that joins again whenever someone new joins sends
// one join per newcomer: 40 newcomers at once, and 20 a second after them, so
// that a whole table of 255 may fill within 11 s. Not more: each token spent
// is a relay to every member, and 40 of them at once take some 15 ms of a
// full table, which the receive queue holds while a flood goes on.
inline constexpr RateLimit kDefaultRateLimit{true, 20, 40};
inline constexpr std::uint32_t kMaxRatePerSecond = 100000;
inline constexpr std::uint32_t kMaxRateBurst = 100000;

// Reads `text` into `limit`: 0, or -1 (and `limit` untouched) when it is
// none of the forms. N and B are decimal digits alone (leading zeros
// allowed), from 1 to 100000; "N/s" alone has the burst of "on", or N when
// that is larger.
int ReadRateLimit(std::string_view text, RateLimit& limit);

// The form ReadRateLimit reads back: "off" or "N/s,B".
void AppendRateLimit(TextWriter& out, const RateLimit& limit);

}  // namespace tolvane
