// The state's memory file (Linux): made, checked and mapped over the pages of
// the Packet-Id counter and the client table, so that every change is in the
// file as it is made.
#pragma once

#include "service/state_image.h"

namespace tolvane {

// Makes a memory file of this build's layout with its header, and maps it
// over the state's pages (both empty). Returns the file's descriptor, or -1
// with errno set; the state then stays in the process alone.
int CreateSharedState();

// Checks the memory file `descriptor` from an earlier run and, when it
// passes, maps it over the state's pages: the table and the counter are then
// the earlier run's. 0 with the verdict's figures, or -1 with its reason.
int AdoptSharedState(int descriptor, ImageVerdict& verdict);

}  // namespace tolvane
