// The service's log folder: "current" and the files closed beside it ("@"
// and the TAI64N label of their closing, then ".s", or ".u" for one a killed
// writer left), read in the order they were written, and followed as it
// grows: every file closed since the last look is read, in order, whatever
// the number, and a truncated, replaced or removed "current" is noticed as
// `tail -F` notices it. Names are taken a bounded batch at a time, so memory
// stays the same however many files the folder holds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_tool/block_reader.h"
#include "log_tool/log_sources.h"

namespace tolvane {

#ifdef _WIN32
inline constexpr const char* kServiceLogFolder = "C:\\ProgramData\\Tolvane\\log";
#else
inline constexpr const char* kServiceLogFolder = "/var/log/tolvane-server";
#endif

inline constexpr std::size_t kClosedNameLength = 27;
using ClosedName = std::array<char, kClosedNameLength>;

// The names of a folder a scan saw.
struct FolderCount {
    bool current = false;
    std::uint64_t closed = 0;  // closed files, whether taken or not
    std::uint64_t others = 0;  // entries that are neither
};

// At most `most` of the folder's closed files, oldest first: with `newest`
// the newest ones, otherwise the oldest of those whose names sort after
// `after` and that may hold a moment from `since` on (a file closed before
// `since` holds nothing after it). -1, said on standard error, when the
// folder cannot be read.
struct ClosedFilter {
    ClosedName after{};  // all zeros: every one
    bool hasSince = false;
    std::int64_t since = 0;
    bool newest = false;
};
int ScanClosedFiles(const std::string& folder, const ClosedFilter& filter, std::size_t most,
                    std::vector<ClosedName>& names, FolderCount& count);

// A name just before `name`: reading from it on takes `name` too.
ClosedName JustBefore(const ClosedName& name);

// What a reading of the folder has read, and holds open.
struct FolderReading {
    std::string folder;
    ClosedFilter filter;  // filter.after moves on with every file read
    std::size_t batch = 65536;  // names of 27 bytes: under 2 MB
    int held = -1;  // "current", open, read as far as it was written
    std::uint64_t heldDevice = 0, heldInode = 0;
    ReadMark heldMark;
    // Files read to their end as they left "current": not read again when
    // they show under a closed name.
    std::array<std::array<std::uint64_t, 2>, 8> consumed{};
    std::size_t consumedNext = 0;
    bool firstSource = true;  // the first file read may begin within a block
    int missingPauses = 0;
    FolderCount count;  // what the first look saw
    bool looked = false;
};

// Reads every file not read yet, oldest first, "current" last and left open
// in `reading`. Returns 0, or -1 when a file could not be read or is not a
// file of the log (each said; the rest still read). `fatal` is set when the
// folder itself cannot be read, or "current" is no regular file.
int CatchUpFolder(BlockReader& reader, FolderReading& reading, bool& fatal);

// The end of the reading: "current" ends, and is judged.
int EndFolder(BlockReader& reader, FolderReading& reading);

// After CatchUpFolder: the folder as it grows, across rotations, truncation
// and removal. `idle` is called whenever nothing new has come for a
// moment. Returns only on a failure.
int FollowFolder(BlockReader& reader, FolderReading& reading, IdleCall idle);

}  // namespace tolvane
