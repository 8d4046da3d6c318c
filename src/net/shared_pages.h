// The state a restart must not lose (the client table, the Packet-Id
// counter) lives in storage of whole memory pages of its own, so that under a
// service manager a shared mapping of a memory file can take the place of
// those pages: every change is then in the file as it is made, and the file
// outlives the process.
#pragma once

#include <cstddef>

namespace tolvane {

// At least the largest page size of the platforms we build for (64 KiB on
// some Linux ports); elsewhere the storage is never mapped.
#ifdef __linux__
inline constexpr std::size_t kSharedPageAlignment = 65536;
#else
inline constexpr std::size_t kSharedPageAlignment = 4096;
#endif

// A region of such storage: where it starts and how many bytes it spans.
struct SharedRegion {
    void* start;
    std::size_t size;
};

}  // namespace tolvane
