// The kernel's word on which addresses on the link answer address
// resolution, read at most once per interval and kept in a fixed table, so
// that a relay can pass over a member whose host is gone: a notice to such a
// host waits in the kernel for seconds, in the socket's send buffer, and
// with enough of them every send waits behind them.
#pragma once

#include <cstdint>

#include "net/ipv4_address.h"

namespace tolvane {

enum class NeighbourKind : std::uint8_t {
    Unknown,    // no entry, or the platform keeps no table we can read
    Resolving,  // its address resolution is under way
    Resolved,   // it answered
    Failed,     // resolution failed, or has gone unanswered for long
};

struct NeighbourEntry {
    Ipv4Address address;
    NeighbourKind kind;
};

// The most entries kept; the kernel's own table holds 1024 by default.
inline constexpr int kNeighbourCapacity = 1024;

// How often the table is read again, at the most.
inline constexpr std::int64_t kNeighbourRefreshMilliseconds = 100;

// Bytes of sent datagrams the system still holds, past which the send buffer
// is taken to be filling with notices that wait for address resolution:
// some 25 notices, where a relay to hosts that answer leaves next to none
// by the time the next one begins.
inline constexpr long kSendQueuePressureBytes = 32768;

// Reads the table again when the last reading is older than the interval at
// `now` (milliseconds of the monotonic clock), or at once when the send
// buffer is filling. Returns whether it is: a relay then passes over every
// member whose resolution is still under way, since those notices would wait
// in the buffer too.
bool RefreshNeighbours(std::int64_t now);

// What the last reading said of `address`.
NeighbourKind NeighbourOf(Ipv4Address address);

}  // namespace tolvane

namespace tolvane {

// Drops the last reading, as at start-up: the next refresh reads anew.
void ForgetNeighbours();

}  // namespace tolvane
