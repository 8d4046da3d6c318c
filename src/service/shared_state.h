// The state's memory file (Linux): made, checked and mapped over the pages of
// the Packet-Id counter and the client table, so that every change is in the
// file as it is made.
#pragma once

#include <cstdint>

#include "service/state_image.h"

namespace tolvane {

// The seals every state file carries, and must carry to be adopted: its size
// is fixed (no shrink under the mapping, no growth) and no seal can be added
// (none that would stop the next run's writes). Nothing seals its writes.
int StateFileSeals();

// Makes a memory file of this build's layout with its header (for a server
// on `port`), and maps it over the state's pages (both empty). Returns the
// file's descriptor, or -1 with errno set; the state then stays in the
// process alone.
int CreateSharedState(std::uint16_t port);

// Checks the memory file `descriptor` from an earlier run (its seals, then
// its image against `context`) and, when it passes, makes it the state: the
// table and the counter are then the earlier run's. Returns the descriptor
// that holds the state from now on: `descriptor` itself, mapped over the
// state's pages; or, for an image of an earlier layout, a new file of this
// build's (made as CreateSharedState makes one) into which the image's
// members and counter were carried, leaving `descriptor` untouched. -1 with
// the verdict's reason, the state as it was.
int AdoptSharedState(int descriptor, const ImageContext& context, ImageVerdict& verdict);

}  // namespace tolvane
