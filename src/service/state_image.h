// The image of the server's state in a memory file that the service manager
// keeps from one run to the next: a header, then the Packet-Id counter's
// pages, then the client table's, exactly as they lie in memory. An image is
// checked before any byte of it is trusted; one that fails a check is
// refused, and the server starts empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tolvane {

// The header at the start of the image, written once when the file is made
// and before the file is handed to the service manager.
struct StateHeader {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t slotCount;
    std::uint32_t slotSize;
    std::uint32_t reserved;
    std::uint64_t counterOffset;
    std::uint64_t tableOffset;
    std::uint64_t size;
};

inline constexpr std::array<char, 8> kStateMagic = {'T', 'O', 'L', 'V', 'S', 'T', 'A', 'T'};

// Raised whenever the header or a slot changes its layout; the build fails
// (client_table's static_asserts in state_image.cpp) until it is.
inline constexpr std::uint32_t kStateLayoutVersion = 2;

// Where this build puts each part of the image.
struct StateLayout {
    std::size_t counterOffset;
    std::size_t counterSize;
    std::size_t tableOffset;
    std::size_t tableSize;
    std::size_t size;
};

StateLayout ThisBuildLayout();

// The header of an image of this build's layout.
StateHeader ThisBuildHeader();

// What a check found: on a refusal, why, as one line's text (no newline).
struct ImageVerdict {
    std::array<char, 120> reason{};
    int members = 0;
    std::uint16_t packetId = 0;
};

// Checks `size` bytes of an image: its size, magic, layout version, slot
// count and size, each slot's in-use flag (0 or 1), the name and note of
// each slot in use (a NUL within each field), and that no address is in use
// twice. A free
// slot's name may be anything: it is written while the slot is free, so a
// process killed in the middle of a join leaves a half-written one. Returns
// 0 with the members and the counter, or -1 with the reason.
int CheckStateImage(const unsigned char* image, std::size_t size, ImageVerdict& verdict);

}  // namespace tolvane
