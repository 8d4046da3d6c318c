// A client's announcement, as the probe composes it, for the unit tests.
#pragma once

#include <cstddef>
#include <string>

#include "protocol/command.h"
#include "protocol/compose_announcement.h"

namespace tolvane::testing {

// The text without its NUL; empty when it cannot be composed.
inline std::string Announcement(Command command, const std::string& from = "", const std::string& note = "") {
    char out[kMaxAnnouncementLength + 1];
    const int length = ComposeAnnouncement(out, sizeof out, command, from, note);
    return std::string(out, static_cast<std::size_t>(length < 0 ? 0 : length));
}

}  // namespace tolvane::testing
