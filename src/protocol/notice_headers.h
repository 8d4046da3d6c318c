// The protocol tag, the header names the parser knows, and the values parsed
// from one datagram.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view ProtocolTag = "TOLVANE/1.0";

// A header's place in the name table.
enum class HeaderIndex : int {
    Command = 0,
    To = 1,
    From = 2,
    ReceivedPacketId = 3,
    PacketId = 4,
    Absence = 5,
};

inline constexpr std::size_t kHeaderCount = 6;

inline constexpr std::array<std::string_view, kHeaderCount> kHeaderNames = {
    "Command", "To", "From", "Received-Packet-Id", "Packet-Id", "Absence",
};

// Written in every notice a server composes, but not one of the names above:
// the parser only notes that such a line was there (see ParsedNotice).
inline constexpr std::string_view kFromAddressName = "From-Address";

// What the parser looks at of a header line, and what it keeps of a value.
inline constexpr std::size_t kMaxLineLength = 127;
inline constexpr std::size_t kMaxValueLength = 63;

// The HeaderIndex of `name` (exact, case-sensitive), or -1.
int FindHeader(std::string_view name);

// One 128-byte, NUL-terminated field per header; empty when the header did not occur.
struct HeaderValues {
    std::array<std::array<char, 128>, kHeaderCount> field{};

    // A view of the field itself, valid while these values are.
    [[nodiscard]] std::string_view Get(HeaderIndex index) const {
        // cppcheck-suppress returnDanglingLifetime
        return field[static_cast<std::size_t>(index)].data();
    }
};

}  // namespace tolvane
