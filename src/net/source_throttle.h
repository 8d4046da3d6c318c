// At most one log line per source a second, for datagrams the server turns
// away: a flood from a host (or from many) then costs the log a line a
// second each, not a line a datagram. A fixed table of the sources lately
// named, nothing allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "net/ipv4_address.h"

namespace tolvane {

// Sources whose last line is less than a second old, at most: with every
// entry that young, a new source gets no line until one is a second old, so
// all sources together get at most this many lines a second.
inline constexpr std::size_t kThrottledSources = 256;
inline constexpr std::int64_t kThrottleMilliseconds = 1000;

struct SourceThrottle {
    struct Entry {
        Ipv4Address source = 0;
        std::int64_t lastLine = 0;  // monotonic milliseconds
        std::uint64_t heldBack = 0;  // datagrams since that line, unnamed
        bool inUse = false;
    };
    std::array<Entry, kThrottledSources> entries{};
    // Datagrams that got no line since no entry was free for their source.
    std::uint64_t unnamed = 0;
};

// Whether a datagram from `source` at `now` may have its line. When it may,
// `heldBack` is how many from that source got none since its last line;
// when not, it is counted against the source (or as unnamed).
bool ThrottleAllowsLine(SourceThrottle& throttle, Ipv4Address source, std::int64_t now, std::uint64_t& heldBack);

}  // namespace tolvane
