// The header at the start of the kept state image, written once when the
// file is made and before the file is handed to the service manager. Its
// first 48 bytes are laid out alike in every layout version, so that the
// version can be read before anything else.
#pragma once

#include <array>
#include <cstdint>

namespace tolvane {

struct StateHeader {
    std::array<char, 8> magic;
    std::uint32_t version;
    std::uint32_t slotCount;
    std::uint32_t slotSize;
    std::uint32_t reserved;
    std::uint64_t counterOffset;
    std::uint64_t tableOffset;
    std::uint64_t size;
    // From version 3 on.
    std::uint64_t tag;
    std::uint16_t port;
    std::array<std::uint8_t, 6> unused;
};

inline constexpr std::array<char, 8> kStateMagic = {'T', 'O', 'L', 'V', 'S', 'T', 'A', 'T'};

// This build writes version 4 (release 1.2.0: each member's undelivered
// notices). It reads version 3 (release 1.1.0: the tag and the port) and
// version 2 (release 1.0.1: no tag, no port; the same counter and slots but
// for the marks), and carries such an image over into a file of version 4.
// How to add a field, and so a version: at kWrittenLayouts in
// state_image.cpp.
inline constexpr std::uint32_t kStateLayoutVersion = 4;
inline constexpr std::uint32_t kEarliestReadableVersion = 2;

}  // namespace tolvane
