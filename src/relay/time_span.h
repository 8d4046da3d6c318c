// A length of time in the forms a systemd unit takes one ("20s", "10min",
// "7d", "1h 30min", "2weeks"): numbers each followed by a unit, added up,
// spaces allowed between them. A bare number is seconds. Platform-free, for
// every program that reads such a setting.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvane {

// The milliseconds `text` gives, or -1 with `why` (a phrase for "it must
// be ...") when it is no time span or one past a century. Every number is
// range-checked before any arithmetic.
int ReadTimeSpan(std::string_view text, std::int64_t& milliseconds, const char*& why);

}  // namespace tolvane
