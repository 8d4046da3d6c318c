// How many notices the server may send to one address now. The one point
// where a limit on what a single address receives applies to a welcome.
#pragma once

#include "net/ipv4_address.h"

namespace tolvane {

// Of `wanted` notices (0 or more) for `address`, how many may go out now,
// from 0 to `wanted`. Asking takes nothing: the caller sends that many.
int NoticesAllowed(Ipv4Address address, int wanted);

}  // namespace tolvane
