#include "relay/send_allowance.h"

#include "net/clock.h"
#include "relay/source_buckets.h"

namespace tolvane {

// Each notice takes a token of the address's bucket, as a datagram from it
// does; with the rate limit off, every notice may go.
int NoticesAllowed(Ipv4Address address, int wanted) {
    return TakeTokens(address, wanted < 0 ? 0 : wanted, MonotonicMilliseconds());
}

}  // namespace tolvane
