// The Windows service's log folder: server.log and the rotated files beside
// it, server.1.log the newest of them. It holds whole passes only, so each
// file is read as a file named on the command line is.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

// Appends the folder's files to `files` in the order they were written:
// server.N.log from the highest N down, then server.log. Returns how many
// there were; 0 as well for a folder that cannot be read, which the reading
// of the folder as the Linux writer's then says.
std::size_t ListWindowsLogFolder(const std::string& folder, std::vector<std::string>& files);

}  // namespace tolvane
