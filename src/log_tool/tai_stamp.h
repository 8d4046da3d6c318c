// The log writer's stamp at the start of every line: "@", a TAI64N label in
// 24 hexadecimal digits (seconds, then nanoseconds), and a space. Labels sort
// as text in time order, whatever the time zone or a change of summer time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvane {

inline constexpr std::size_t kStampLength = 25;  // "@" and 24 digits, without the space

// TAI is ahead of UTC by 37 s since the leap second at the end of 2016, the
// last one announced: labels of earlier years read 1 s or more off.
inline constexpr std::int64_t kTaiAheadOfUtc = 37;

// True when `line` opens with a stamp and its space: `stamp` is the label
// ("@" included) and `body` the rest. Otherwise `body` is the whole line.
bool SplitStamp(std::string_view line, std::string_view& stamp, std::string_view& body);

// The moment a label names, in nanoseconds since 1970 UTC; -1 for a text
// that is not a label, or one outside the years 1970 to 2262.
int StampNanoseconds(std::string_view stamp, std::int64_t& nanoseconds);

}  // namespace tolvane
