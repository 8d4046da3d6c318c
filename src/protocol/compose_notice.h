// The exact text of a notice the server sends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/command.h"
#include "protocol/text_writer.h"

namespace tolvane {

// With a name and a note of at most 63 characters and a one-digit command,
// a notice is at most this long.
inline constexpr std::size_t kMaxNoticeLength = 242;

// Room for any notice, whatever its command, and its terminating NUL.
inline constexpr std::size_t kNoticeCapacity = 256;

// Writes the notice into `out` (NUL-terminated) and returns its length, or
// -1 when it would not fit `capacity` bytes with its NUL.
int ComposeNotice(char* out, std::size_t capacity, Command command, Ipv4Address recipient,
                  std::string_view name, Ipv4Address subject, std::uint16_t packetId,
                  std::string_view note);

}  // namespace tolvane
