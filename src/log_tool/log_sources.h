// Where the log is read from: files named on the command line, or standard
// input ("-"), each read whole, through one fixed buffer, into the block
// reader, and the last one followed as `tail -F` does, if asked. The
// service's folder is read and followed by log_folder.h, with the pieces
// here.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "log_tool/block_reader.h"

namespace tolvane {

// Reads each source into `reader`, oldest first. What is wrong with one (it
// cannot be read, or holds no line of the server's) is said on standard
// error, and the rest are still read. With `following`, the last source is
// left open for FollowSource, its descriptor there. Returns 0, or -1 when
// one could not be read whole.
int ReadSources(BlockReader& reader, const std::vector<std::string>& sources, int* following);

// After ReadSources: keeps reading the last source from where it stopped.
// Replaced (another file under its name): what came into the old file
// last, then the new one from its start; truncated: read again from its
// start; removed: said once, and waited for. `idle` is called whenever
// nothing new has come for a moment. Returns only on a failure to read.
using IdleCall = void (*)(BlockReader& reader);
int FollowSource(BlockReader& reader, const std::string& source, int descriptor, IdleCall idle);

// The pieces the folder's reader shares.

// Reads what `descriptor` holds now into the reader; -1 on a read error.
int Drain(BlockReader& reader, int descriptor);

// "cannot read WHAT: REASON", with a hint for the service's log.
void SayCannotRead(const std::string& what, int error);

// Opens a file to read without waiting on it (a FIFO would hold the reader
// up forever): -1, said on standard error, for one that cannot be opened or
// is no regular file; -2, unsaid, for one that is not there when
// `mayBeMissing` (a rotation under way).
int OpenRegularFile(const std::string& path, bool mayBeMissing = false);

// A new source begins: the reader's counts of it start again.
void BeginSource(BlockReader& reader);

// What the reader passed over in `source`; -1 when that was all of it, or
// when its lines end in CR LF (a log converted for another system), which
// it names. `mayStartWithin`: the source is the first one read of a
// folder, whose first lines may be the end of a block whose start was
// rotated away or not read: those are not counted.
int JudgeSource(const BlockReader& reader, const std::string& source, bool mayStartWithin);

// The moment between two looks at a followed file.
void FollowPause();

// The last bytes read of a followed file, where they were: a file truncated
// and written again no longer holds them there, even once it is as long as
// it was.
struct ReadMark {
    std::array<char, 32> bytes{};
    std::size_t length = 0;
    off_t at = 0;
};
void MarkRead(int descriptor, ReadMark& mark);
bool Rewritten(int descriptor, const ReadMark& mark);

}  // namespace tolvane
