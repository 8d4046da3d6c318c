// A new allow-list for a server that already has members: those outside it
// are forgotten, their leaves relayed to the members that remain.
#pragma once

#include "net/allow_list.h"

namespace tolvane {

// Makes `list` the one the server applies to every datagram from now on,
// then forgets each member outside it, as a forget at the control socket
// does: its slot freed, its leave relayed, and a line on standard error
// (the journal, under the service) naming it. Returns how many it forgot.
int ApplyAllowList(const AllowList& list);

}  // namespace tolvane
