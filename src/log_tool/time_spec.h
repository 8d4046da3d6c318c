// The times --since and --until take, in the forms journalctl takes: a date
// and time ("2026-12-24 22:00", "2026-12-24T22:00:00.5", a time alone for
// today, "UTC" after it for UTC rather than local time), "now", "today",
// "yesterday", "tomorrow", "@SECONDS", and a time relative to now ("-1h",
// "+30min", "-1d 12h", "2 hours ago").
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

// The moment `text` names, in nanoseconds since 1970 UTC, with `now` and the
// local time zone for the relative and local forms. Returns -1, with a
// reason for the person who wrote it, when it names none.
int ReadTimeSpec(std::string_view text, std::int64_t now, std::int64_t& out, const char*& why);

}  // namespace tolvane
