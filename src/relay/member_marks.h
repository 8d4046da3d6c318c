// What the server has seen of each member's notices not arriving: how many
// bounced since it was last heard from, and when the first and the last did;
// and whether the relay passes it over since its host does not answer
// address resolution. Anything heard from the member clears them. One entry
// per client slot, beside the table.
#pragma once

#include <array>
#include <cstdint>

#include "net/ipv4_address.h"
#include "relay/client_table.h"

namespace tolvane {

// The count and times of undelivered notices live in the slot itself
// (ClientSlot::bounces), kept with the table; what follows is this run's
// alone.
struct MemberMarks {
    // Passed over by the relay, and when one notice is next let through to
    // see whether its host is back.
    bool passedOver = false;
    std::int64_t probeAt = 0;
    // When it was last heard from (monotonic milliseconds; 0: not since the
    // server started): a member just heard from is there, whatever an older
    // failed entry of the kernel's says of its address.
    std::int64_t heardAt = 0;
};

using MemberMarksArray = std::array<MemberMarks, kClientSlots>;
extern MemberMarksArray Marks;

// While a passed-over member's host is not resolved (its entry failed, or
// dropped from the kernel's neighbour table), one notice in this many
// milliseconds goes to it all the same: the answer to the address
// resolution it starts, or the lack of one, says whether it is back.
inline constexpr std::int64_t kProbeEveryMilliseconds = 10000;

// How long a member heard from is sent to even while the kernel still lists
// its address resolution as failed (from before, say, when the address was
// another host's or its host was away): the send makes the kernel ask again.
inline constexpr std::int64_t kTrustHeardMilliseconds = 3000;

// Clears the marks of the slot `index`: the member was heard from, or the
// slot was taken anew.
void ClearMarks(int index);

// A notice to the member in `index` did not arrive, at `now`.
void NoteUndelivered(int index, std::int64_t now);

// The bounce sink (net/endpoint.h): marks the member at `destination`, if
// any, by the monotonic clock's now.
void NoteBounce(Ipv4Address destination);

// Whether the relay passes over the member in `index` at `now`, by what the
// kernel last said of its address (net/neighbours.h): while its resolution
// has failed, or is under way while the send buffer fills (`pressed`); and
// once it has been passed over, until it resolves again or the member is
// heard from, but for one notice each kProbeEveryMilliseconds.
bool PassOver(int index, std::int64_t now, bool pressed);

// A member is unreachable while it has bounces or is passed over.
bool Unreachable(int index);
int CountUnreachable();

}  // namespace tolvane
