// Where the log is read from: the service's folder (every kept file, oldest
// first, "current" last), files named on the command line, or standard
// input ("-"); each read whole, through one fixed buffer, into the block
// reader, and the last one followed as `tail -F` does, if asked.
#pragma once

#include <string>
#include <vector>

#include "log_tool/block_reader.h"

namespace tolvane {

#ifdef _WIN32
inline constexpr const char* kServiceLogFolder = "C:\\ProgramData\\Tolvane\\log";
#else
inline constexpr const char* kServiceLogFolder = "/var/log/tolvane-server";
#endif

// The files of a log folder in the order they were written: the closed ones
// ("@" and a TAI64N label, then ".s", or ".u" for one a killed writer left)
// by name, then "current"; or, the Windows service's, server.N.log from the
// highest N down, then server.log. Returns -1, with the reason on standard error,
// when the folder cannot be read.
int ListLogFolder(const std::string& folder, std::vector<std::string>& files);

// Reads each source into `reader`, oldest first. What is wrong with one (it
// cannot be read, or holds no line of the server's) is said on standard
// error, and the rest are still read. `folder`: the sources are a log
// folder's files, the first of which may begin within a block. With
// `following`, the last source is left open for FollowSource, its
// descriptor there. Returns 0, or -1 when one could not be read whole.
int ReadSources(BlockReader& reader, const std::vector<std::string>& sources, bool folder, int* following);

// After ReadSources: keeps reading the last source from where it stopped,
// and once it is rotated away (another file under its name), what came
// into it last, then the new one from its start. `idle` is called whenever
// nothing new has come for a moment. Returns only on a failure to read.
using IdleCall = void (*)(BlockReader& reader);
int FollowSource(BlockReader& reader, const std::string& source, int descriptor, IdleCall idle);

}  // namespace tolvane
