// The unit's IP address filters and the kept socket. systemd filters a
// unit's traffic on its cgroup, and a socket keeps the cgroup it was made
// in: the UDP socket kept in the descriptor store keeps the filters of the
// run that made it, whatever the unit says now. Each start, the unit writes
// the filters it gets into its runtime folder (filters-now, by
// packaging/socket-filters); the server keeps beside it the filters its
// socket was made under (filters-of-socket). The folder outlives a restart
// and is emptied by a stop, as the store is.
#pragma once

#include <cstddef>

namespace tolvane {

// Whether the kept socket must be made anew: the filters it was made under
// differ from the unit's now, or are not known while the unit has some.
// `why` (of `size` bytes) then says what changed. False without a runtime
// folder or without filters-now (a server started by hand, or by an older
// unit), since nothing can be told then.
bool KeptSocketFiltersChanged(char* why, std::size_t size);

// The socket was made in this run: its filters are the unit's now.
void NoteSocketFilters();

}  // namespace tolvane
