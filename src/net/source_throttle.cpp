#include "net/source_throttle.h"

namespace tolvane {

bool ThrottleAllowsLine(SourceThrottle& throttle, Ipv4Address source, std::int64_t now, std::uint64_t& heldBack) {
    SourceThrottle::Entry* free = nullptr;
    SourceThrottle::Entry* oldest = nullptr;
    for (SourceThrottle::Entry& entry : throttle.entries) {
        if (!entry.inUse) {
            if (free == nullptr) {
                free = &entry;
            }
            continue;
        }
        if (entry.source == source) {
            if (now - entry.lastLine < kThrottleMilliseconds) {
                ++entry.heldBack;
                return false;
            }
            heldBack = entry.heldBack;
            entry.lastLine = now;
            entry.heldBack = 0;
            return true;
        }
        if (oldest == nullptr || entry.lastLine < oldest->lastLine) {
            oldest = &entry;
        }
    }
    // A new source takes a free entry, or the oldest once its second is
    // over; what that one held back since its line is then not told.
    SourceThrottle::Entry* taken = free;
    if (taken == nullptr && oldest != nullptr && now - oldest->lastLine >= kThrottleMilliseconds) {
        taken = oldest;
    }
    if (taken == nullptr) {
        ++throttle.unnamed;
        return false;
    }
    *taken = {source, now, 0, true};
    heldBack = 0;
    return true;
}

}  // namespace tolvane
