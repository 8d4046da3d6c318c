// The text of a client's announcement: what a client sends the server.
#pragma once

#include <cstddef>
#include <string_view>

namespace tolvane {

// "TOLVANE/1.0", Command, From (when the name is not empty), Absence (when
// the note is not empty), the empty line; CR LF after each. Writes it into
// `out` with its NUL and returns its length, or -1 when it does not fit.
int ComposeAnnouncement(char* out, std::size_t capacity, int command, std::string_view name,
                        std::string_view note);

}  // namespace tolvane
