// The image of the server's state in a memory file that the service manager
// keeps from one run to the next: a header (state_header.h), then the
// Packet-Id counter's pages, then the client table's, exactly as they lie in
// memory, with what each field means in state_tag.h. An image is checked
// before any byte of it is trusted; one that fails a check is refused, and
// the server starts empty. An image an earlier release wrote is checked as
// strictly, by its own layout, and carried over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "service/state_header.h"

namespace tolvane {

// Where this build puts each part of the image.
struct StateLayout {
    std::size_t counterOffset;
    std::size_t counterSize;
    std::size_t tableOffset;
    std::size_t tableSize;
    std::size_t size;
};

StateLayout ThisBuildLayout();

// The header of an image of this build's layout, for a server on `port`.
StateHeader ThisBuildHeader(std::uint16_t port);

// Whether an image of `size` bytes could be of a layout this build reads:
// nothing larger is ever mapped.
bool ReadableImageSize(std::size_t size);

// Whether the numbers written down for this build's layout version (which
// a later build reads it by) are this build's own.
bool ThisBuildLayoutIsWrittenDown();

// What an image is checked against.
struct ImageContext {
    std::int64_t now = 0;             // the monotonic clock's milliseconds: no member was heard later
    std::uint16_t port = 0;           // the port this run serves
    std::uint16_t keptSocketPort = 0;  // the port of the socket the previous run kept; 0 when none
};

// What a check found: on a refusal, why, as one line's text (no newline).
struct ImageVerdict {
    std::array<char, 160> reason{};
    int members = 0;
    std::uint16_t packetId = 0;
    std::uint32_t version = 0;       // the layout version it was read by
    std::uint16_t earlierPort = 0;   // refused since the port changed: the port its members joined at
};

// Puts `reason` in `verdict` and returns -1, for a refusal's return.
int RefuseImage(ImageVerdict& verdict, const char* reason);

// The same from a format and its arguments; a reason past the field is cut.
template <typename... Arguments>
int RefuseImage(ImageVerdict& verdict, const char* format, Arguments... arguments) {
    (void)std::snprintf(verdict.reason.data(), verdict.reason.size(), format, arguments...);
    return -1;
}

// Checks `size` bytes of an image of any layout this build reads: its
// size, magic, version, tag, slot count and size, where its parts are, its
// reserved fields (zero), and each slot's in-use flag (0 or 1); then, for
// each slot in use, the name and the note (a NUL within each field), the
// last-heard time (not negative, not after `context.now`), and that no
// other slot in use holds its address. A free slot's other fields may be
// anything: a slot is written while it is free, so a process killed in the
// middle of a join leaves a half-written one. Last, that its members joined
// at this run's port: the image's own port, or for a layout that has none,
// the kept socket's. Returns 0 with the members, the counter and the
// version, or -1 with the reason.
int CheckStateImage(const unsigned char* image, std::size_t size, const ImageContext& context,
                    ImageVerdict& verdict);

// Writes the members and the counter of an image of an earlier layout,
// checked by CheckStateImage, into the table and the counter, which hold
// nothing yet.
void CarryOverStateImage(const unsigned char* image, const ImageVerdict& verdict);

}  // namespace tolvane
