// The text of a client's announcement: what a client sends the server.
#pragma once

#include <cstddef>
#include <string_view>

#include "protocol/command.h"
#include "protocol/notice_headers.h"

namespace tolvane {

// The longest announcement a client of ours sends: a one-digit command, and a
// name and a note at the parser's limit.
inline constexpr std::size_t kMaxAnnouncementLength =
    ProtocolTag.size() + std::string_view("\r\nCommand: 4\r\nFrom: ").size() + kMaxValueLength +
    std::string_view("\r\nAbsence: ").size() + kMaxValueLength + std::string_view("\r\n\r\n").size();

// "TOLVANE/1.0", Command, From (when the name is not empty), Absence (when
// the note is not empty), the empty line; CR LF after each. Writes it into
// `out` with its NUL and returns its length, or -1 when it does not fit.
int ComposeAnnouncement(char* out, std::size_t capacity, Command command, std::string_view name,
                        std::string_view note);

}  // namespace tolvane
